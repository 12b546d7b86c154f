// Set-up of the burst-mode azimuth filter: the scalars formed once per call
// from the burst timing, the per-range-sample FM rate, Doppler centroids and
// admissible band, and the layout of one column's block 0.
//
// Units: lines for positions and durations along azimuth, seconds for T,
// Hz for frequencies and bandwidths, Hz/s for the FM rate.
#pragma once

#include "burst_timing.hpp"
#include "kernels.hpp"
#include "varnolt.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace varnolt::mbf_design {

using burst_filter::filter_half;
using burst_filter::filter_length;
using burst_filter::kaiser_beta;
constexpr double sync_limit = 0.8; // the common burst must exceed 20 % of the burst

// Burst cycles longer than this leave no 32-bit transform length.
constexpr double max_cycle_lines = static_cast<double>((1 << 30) - 512);
// Reference lines beyond this are outside any image the line counts address.
constexpr float max_line = 1.0e9f;

struct BurstSetup {
    float bsl;   // first burst start at or after line 0 [lines]
    float T;     // line duration 1/prf [s]
    float B;     // processed azimuth bandwidth prf*prf_frac [Hz]
    float cycle; // burst cycle nb + nbg [lines]
    int ncyc;    // burst cycle rounded to whole lines
    float sbsl;  // start of the first common burst [lines]
    float nbc;   // common burst length nb - |nboff| [lines]
    float t0;    // centre line of the first common burst
    int nfft;    // transform length of every column, next_pow2(ncyc + 512)
};

enum class SetupStatus { ok, cycle_not_positive, cycle_under_half_a_line, cycle_too_long, no_burst_start };

// Normalises the burst start and forms the scalars. On a status other than
// ok the set-up is incomplete.
inline SetupStatus burst_setup(float prf, float prf_frac, float nb, float nbg, float nboff, float bsl, BurstSetup *s)
{
    s->cycle = nb + nbg;
    if (!(s->cycle > 0.0f))
        return SetupStatus::cycle_not_positive;
    // A cycle that rounds to no whole line leaves blocks without output lines.
    if (!(static_cast<double>(s->cycle) + 0.5 >= 1.0))
        return SetupStatus::cycle_under_half_a_line;
    if (!(static_cast<double>(s->cycle) + 0.5 < max_cycle_lines))
        return SetupStatus::cycle_too_long;
    int k;
    if (!first_burst_start(bsl, s->cycle, &k, &s->bsl))
        return SetupStatus::no_burst_start;
    s->T = 1.0f / prf;
    s->B = prf * prf_frac;
    s->ncyc = static_cast<int>(static_cast<double>(s->cycle) + 0.5);
    s->sbsl = nboff < 0.0f ? s->bsl - nboff : s->bsl;
    s->nbc = nb - std::fabs(nboff);
    s->t0 = static_cast<float>(static_cast<double>(s->sbsl) + (static_cast<double>(s->nbc) - 1.0) / 2.0);
    s->nfft = static_cast<int>(next_pow2(static_cast<int64_t>(s->ncyc) + 512));
    return SetupStatus::ok;
}

// True when the bursts of the two acquisitions overlap too little.
inline bool sync_too_small(float nb, float nboff)
{
    return std::fabs(static_cast<double>(nboff)) >= sync_limit * static_cast<double>(nb);
}

// The quantities of one range sample.
struct SampleBand {
    float ka;           // FM rate with its sign reversed [Hz/s]
    float dc1, dc2;     // Doppler centroids of the two acquisitions [Hz]
    float fcmin, fcmax; // admissible centre frequencies of the common-burst band [Hz]
    float lmin, lmax;   // lines whose frequency at t0 is fcmin, fcmax
    int nsub;           // burst cycles spanned by the admissible band
};

// FM rate and Doppler centroids at range sample i.
inline void sample_rates(const float *kacoeff, const float *dopcoeff1, const float *dopcoeff2, int i, SampleBand *b)
{
    float x = static_cast<float>(i);
    b->ka = -poly_from_c3(kacoeff, x);
    b->dc1 = poly_from_c0(dopcoeff1, x);
    b->dc2 = poly_from_c0(dopcoeff2, x);
}

inline bool fm_rate_usable(const SampleBand &b) { return b.ka > 0.0f && std::isfinite(b.ka); }

// Admissible band: the centre frequencies for which the common-burst band
// lies inside the azimuth band of both acquisitions.
inline void admissible_band(const BurstSetup &s, SampleBand *b)
{
    float w = (s.B - b->ka * (s.nbc * s.T)) / 2.0f;
    b->fcmin = -w + b->dc1;
    b->fcmax = w + b->dc1;
    float d = b->dc2 - b->dc1;
    if (d > 0.0f)
        b->fcmin = b->fcmin + d;
    else
        b->fcmax = b->fcmax + d;
}

// The band shift between consecutive common bursts exceeds the admissible band.
inline bool doppler_too_different(const BurstSetup &s, const SampleBand &b)
{
    return b.ka * (s.cycle * s.T) > b.fcmax - b.fcmin;
}

inline void band_lines(const BurstSetup &s, SampleBand *b)
{
    b->lmin = s.t0 + (b->fcmin / b->ka) / s.T;
    b->lmax = s.t0 + (b->fcmax / b->ka) / s.T;
}

// Burst cycles of the admissible band, as a double before the truncation.
inline double band_cycles(const BurstSetup &s, const SampleBand &b)
{
    float num = std::fabs(b.fcmax - b.fcmin);
    float den = b.ka * (s.cycle * s.T);
    return std::ceil(static_cast<double>(num) / static_cast<double>(den));
}

// Everything of a sample is finite, its lines are addressable and its
// band spans no more cycles than the transform has bins.
inline bool band_usable(const BurstSetup &s, const SampleBand &b)
{
    if (!std::isfinite(b.dc1) || !std::isfinite(b.dc2) || !std::isfinite(b.fcmin) || !std::isfinite(b.fcmax))
        return false;
    if (!(std::fabs(b.lmin) < max_line) || !(std::fabs(b.lmax) < max_line))
        return false;
    double n = band_cycles(s, b);
    return n >= 1.0 && n <= static_cast<double>(s.nfft);
}

// Lines of a column's block 0: output lines Ls..Le, input lines bs..be.
struct ColumnLayout {
    int64_t Ls, Le, bs, be;
};

inline ColumnLayout column_layout(const BurstSetup &s, const SampleBand &b)
{
    ColumnLayout c;
    c.Ls = b.dc1 > b.dc2 ? static_cast<int64_t>(roundfi(b.lmax)) + 1 : static_cast<int64_t>(roundfi(b.lmin));
    c.Le = c.Ls + s.ncyc - 1;
    c.bs = c.Ls - filter_half;
    c.be = c.Le + filter_half;
    return c;
}

// Centre frequency [Hz] of the k-th band of the filter sum, deramped about m.
inline float band_centre(const BurstSetup &s, const SampleBand &b, float m, int k)
{
    float kc = static_cast<float>(k) * s.cycle;
    if (b.dc1 > b.dc2)
        return b.ka * ((m - (s.t0 + kc)) * s.T);
    return b.ka * ((m - (s.t0 - kc)) * s.T);
}

// Band-pass taps of the filter sum, formed as bandpass_filter forms them
// (bandwidth bw and centre fc in cycles per line, 257 taps, Kaiser window w
// of kaiser2(1.0, 257) at index i + 128). All bands of a column share the
// bandwidth, so the low-pass prototype h(i) and the gain g(i) = w(i)*bw are
// formed once per column and only the modulation once per band.
inline void lowpass_prototype(float bw, const float *w, float *h, float *g)
{
    for (int i = -filter_half; i <= filter_half; ++i) {
        float hi = 1.0f;
        if (i != 0) {
            double u = static_cast<double>(bw) * M_PI * i;
            hi = static_cast<float>(std::sin(u) / u);
        }
        h[i + filter_half] = hi;
        g[i + filter_half] = w[i + filter_half] * bw;
    }
}

// Tap i (-128 .. 128) of the band centred on fc: (cos, sin) of the
// modulation times (h, 0) as cmul forms the product, then scaled by g.
inline fcomplex band_tap(float fc, int i, float h, float g)
{
    const double phase = ((static_cast<double>(fc) + static_cast<double>(fc)) * M_PI) * i;
    fcomplex t = mul(unit_phasor(phase), fcomplex{h, 0.0f});
    t.re *= g;
    t.im *= g;
    return t;
}

// Index of tap i in an nfft buffer rotated so that tap +128 lies at 0:
// taps -128 .. 127 at nfft-256 .. nfft-1.
inline int tap_index(int i, int nfft) { return i == filter_half ? 0 : nfft - 2 * filter_half + (i + filter_half); }

// Adds the taps of the band centred on fc (cycles per line), of the
// prototype h and gain g, to the rotated nfft buffer sum.
inline void add_band(fcomplex *sum, int nfft, float fc, const float *h, const float *g)
{
    for (int i = -filter_half; i <= filter_half; ++i) {
        const fcomplex t = band_tap(fc, i, h[i + filter_half], g[i + filter_half]);
        fcomplex &e = sum[tap_index(i, nfft)];
        e.re = e.re + t.re;
        e.im = e.im + t.im;
    }
}

// Deramping origin: x = bs + (nfft - 1)/2 - m, so that position j of a
// block lies at t_j = j - (nfft - 1)/2 + x lines from m.
inline float deramp_origin(const BurstSetup &s, int64_t bs, float m)
{
    double half = static_cast<double>(s.nfft - 1) / 2.0;
    return static_cast<float>(static_cast<double>(bs) + half - static_cast<double>(m));
}

// Deramping phase [rad] at block position j: -pi*ka*(t_j*T)^2.
inline float deramp_phase(const BurstSetup &s, float ka, float x, int j)
{
    double half = static_cast<double>(s.nfft - 1) / 2.0;
    float t = static_cast<float>(static_cast<double>(j) - half + static_cast<double>(x));
    float tT = t * s.T;
    return static_cast<float>(-M_PI * static_cast<double>(ka) * static_cast<double>(tT) * static_cast<double>(tT));
}

// The deramping phasors c about m for the lines bs .. bs + nfft - 1, and
// the reramping phasors r = conj(c) rotated left by 128 positions.
inline void deramp_phasors(const BurstSetup &s, float ka, int64_t bs, float m, fcomplex *c, fcomplex *r)
{
    const float x = deramp_origin(s, bs, m);
    for (int j = 0; j < s.nfft; ++j)
        c[j] = unit_phasor(static_cast<double>(deramp_phase(s, ka, x, j)));
    for (int j = 0; j < s.nfft; ++j)
        r[j] = conj(c[(j + filter_half) % s.nfft]);
}

// ---------------------------------------------------------------------
// The common-band mode. Both calls of a pair must keep the same
// frequencies, so everything a column's filter depends on is formed from
// values the two calls share: the FM rate, the burst timing, the common
// burst's position and the intersection of the two Doppler bands, which
// does not depend on which centroid is dc1.

// The cut of the intersection in the azimuth spectrum: a 257-tap band-pass
// with a Kaiser window for 40 dB of stop-band attenuation,
// beta = 0.5842 (A - 21)^0.4 + 0.07886 (A - 21); its transition from pass
// band to stop band is (A - 7.95) / (14.36 (N - 1)) of the prf wide.
constexpr float cut_beta = 3.395f;
constexpr float cut_transition = 0.008720f;

// Transform length of the common-band mode: a block of up to ceil(cycle)
// output lines with 256 lines of margin on each side (128 for the comb,
// 128 more for the cut before it).
inline int common_nfft(const BurstSetup &s)
{
    return static_cast<int>(next_pow2(static_cast<int64_t>(std::ceil(static_cast<double>(s.cycle))) + 4 * filter_half));
}

// Centre line of the first common burst at or after line 0. Formed from
// the caller's burst start and offset rather than from the normalised
// start, which the two calls of a pair (bsl and nboff; bsl - nboff and
// -nboff) normalise a whole cycle apart: the common burst starts at
// bsl + max(-nboff, 0) in both, exactly when bsl - nboff is.
inline float pair_centre(const BurstSetup &s, float bsl, float nboff)
{
    const double cycle = s.cycle;
    double start = static_cast<double>(bsl) + (nboff < 0.0f ? -static_cast<double>(nboff) : 0.0);
    start -= std::floor(start / cycle) * cycle;
    if (start >= cycle)
        start -= cycle;
    return static_cast<float>(start + (static_cast<double>(s.nbc) - 1.0) / 2.0);
}

// The common-band filter of one column.
struct CommonLayout {
    float lo, hi;  // intersection of the two Doppler bands [Hz]
    bool cut;      // the bands differ: the intersection is cut in the spectrum
    int64_t L0;    // first output line of block 0
    int nbands;    // bands of the comb
    double shift;  // band shift between consecutive common bursts [Hz]
    double margin; // how far the cut's pass band sits inside the intersection [Hz]
};

// Block q of a column covers the output lines L0 + round(q*cycle) ..
// L0 + round((q + 1)*cycle) - 1 and is deramped about the centre line of
// common burst q, tc + q*cycle, so that common burst q - j lies at
// j*shift in the deramped spectrum, whole cycle or not. At the block's
// first line, burst q has the Doppler frequency ka*(L0 - tc + e)*T with
// |e| <= 1/2: L0 puts that at or below the lowest centre a band reaching
// the intersection can have, lo - bwc/2, and nbands reaches the highest,
// hi + bwc/2, at every line of the block. False when the layout is not
// addressable or the cut would leave nothing.
inline bool common_layout(const BurstSetup &s, float tc, float prf, const SampleBand &b, CommonLayout *c)
{
    const float half = s.B / 2.0f;
    c->lo = std::max(b.dc1, b.dc2) - half;
    c->hi = std::min(b.dc1, b.dc2) + half;
    c->cut = b.dc1 != b.dc2;
    const double ka = b.ka, T = s.T, line = ka * T;
    const double bwc = ka * (static_cast<double>(s.nbc) * T);
    c->shift = ka * (static_cast<double>(s.cycle) * T);
    c->margin = c->cut ? static_cast<double>(cut_transition) * prf : 0.0;
    const double la = tc + (c->lo - bwc / 2.0) / line;
    if (!(std::fabs(la) < max_line) || !(c->hi - c->lo > 2.0 * c->margin))
        return false;
    c->L0 = static_cast<int64_t>(std::floor(la - 0.5));
    const double lowest = line * (static_cast<double>(c->L0) - tc) - 0.5 * line;
    const double n = std::floor((c->hi + bwc / 2.0 - lowest) / c->shift) + 1.0;
    if (!(n >= 1.0 && n <= common_nfft(s)))
        return false;
    c->nbands = static_cast<int>(n);
    return true;
}

} // namespace varnolt::mbf_design
