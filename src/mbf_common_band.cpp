// Burst-mode azimuth filtering in the mode that keeps the band common to
// both calls of a pair. Per column and block, the column is first cut to
// the intersection of the two Doppler bands with one fixed band-pass in its
// azimuth spectrum (where the centroids differ), then deramped about the
// block's common burst, filtered with the comb of the common-burst bands
// of every burst that reaches the intersection, and reramped. Nothing in a
// column's filter depends on which centroid is dc1, so the two calls of a
// pair keep the same frequencies.
//
// The columns run through the column loop of mbf, on every thread, with
// the same bits on any number of threads.
#include "fft_plan.hpp"
#include "kernels.hpp"
#include "mbf_columns.hpp"
#include "mbf_design.hpp"
#include "varnolt.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace varnolt::mbf_design {

namespace {

// Nearest integer of a block boundary q*cycle, halves upwards.
int64_t boundary(int64_t q, double cycle)
{
    return static_cast<int64_t>(std::floor(static_cast<double>(q) * cycle + 0.5));
}

class CommonBandFilter {
  public:
    struct Scratch {
        FftBuffer G;      // spectrum of the cut, divided by nfft
        FftBuffer H;      // spectrum of the comb
        FftBuffer c, r;   // deramping and reramping phasors of block 0
        FftBuffer cq, rq; // the same of a block whose boundary is off the whole cycle
        FftBuffer block;  // block vector
        float proto[filter_length] = {};
        float gain[filter_length] = {};
        // The design the vectors hold: that of every column with this FM
        // rate and intersection (the design depends on nothing else).
        bool designed = false;
        float ka = 0;
        CommonLayout lay{};
        explicit Scratch(int nfft) : G(nfft), H(nfft), c(nfft), r(nfft), cq(nfft), rq(nfft), block(nfft) {}
    };

    CommonBandFilter(const BurstSetup &s, const SampleBands &bands, int naz, float prf, float tc)
        : s_(with_nfft(s)), bands_(bands), naz_(naz), prf_(prf), tc_(tc), plan_in_(s_.nfft),
          forward_(s_.nfft, plan_in_.data(), FFTW_FORWARD, FFTW_ESTIMATE),
          inverse_(s_.nfft, plan_in_.data(), FFTW_BACKWARD, FFTW_ESTIMATE)
    {
        kaiser2(kaiser_beta, filter_length, comb_window_ + filter_half);
        kaiser2(cut_beta, filter_length, cut_window_ + filter_half);
    }

    Scratch scratch() const { return Scratch(s_.nfft); }

    void column(Scratch &w, int i, const fcomplex *col, fcomplex *out) const
    {
        const SampleBand b = bands_[i];
        CommonLayout lay;
        common_layout(s_, tc_, prf_, b, &lay); // checked for every sample before the loop
        if (!w.designed || !same_bits(b.ka, w.ka) || !same_bits(lay.lo, w.lay.lo) || !same_bits(lay.hi, w.lay.hi) ||
            lay.cut != w.lay.cut) {
            w.lay = lay;
            w.ka = b.ka;
            design(w);
            w.designed = true;
        }
        filter(w, col, out);
    }

  private:
    static BurstSetup with_nfft(BurstSetup s)
    {
        s.nfft = common_nfft(s);
        return s;
    }

    // Column design: the comb H of nbands common-burst bands at j*shift in
    // the spectrum deramped about tc, the phasors of block 0 and, where
    // the centroids differ, the cut G: pass band from lo + margin to
    // hi - margin, stop band outside lo .. hi.
    void design(Scratch &w) const
    {
        const int nfft = s_.nfft;
        const CommonLayout &lay = w.lay;
        fcomplex *H = w.H.data();
        std::fill(H, H + nfft, fcomplex{0.0f, 0.0f});
        const float bwc = w.ka * (s_.nbc * s_.T);
        lowpass_prototype(bwc / prf_, comb_window_, w.proto, w.gain);
        for (int j = 0; j < lay.nbands; ++j)
            add_band(H, nfft, static_cast<float>(j * lay.shift / prf_), w.proto, w.gain);
        forward_.execute(H);
        deramp_phasors(s_, w.ka, lay.L0 - filter_half, tc_, w.c.data(), w.r.data());
        if (!lay.cut)
            return;
        fcomplex *G = w.G.data();
        std::fill(G, G + nfft, fcomplex{0.0f, 0.0f});
        const double width = static_cast<double>(lay.hi) - lay.lo - lay.margin;
        const double centre = (static_cast<double>(lay.lo) + lay.hi) / 2.0;
        lowpass_prototype(static_cast<float>(width / prf_), cut_window_, w.proto, w.gain);
        add_band(G, nfft, static_cast<float>(centre / prf_), w.proto, w.gain);
        // nfft is a power of two: the division is exact.
        const float inv_nfft = 1.0f / static_cast<float>(nfft);
        for (int j = 0; j < nfft; ++j)
            G[j] = fcomplex{G[j].re * inv_nfft, G[j].im * inv_nfft};
        forward_.execute(G);
    }

    // The phasors of a block whose first line lies e lines off the whole
    // cycle from block 0: its common burst is e lines nearer, which moves
    // the deramped spectrum by ka*e*T; the phasors of block 0 times the
    // ramp that moves it back (its constant phase cancels in the reramp).
    void off_cycle_phasors(Scratch &w, double e, int n) const
    {
        const double phi = -2.0 * M_PI * static_cast<double>(w.ka) * s_.T * s_.T * e;
        constexpr int step = 64;
        fcomplex fine[step];
        for (int k = 0; k < step; ++k)
            fine[k] = unit_phasor(phi * k);
        for (int p0 = 0; p0 < n; p0 += step) {
            const fcomplex coarse = unit_phasor(phi * p0);
            const int pn = std::min(step, n - p0);
            for (int k = 0; k < pn; ++k)
                w.cq[p0 + k] = mul(w.c[p0 + k], mul(coarse, fine[k]));
        }
        for (int j = 0; j + filter_half < n; ++j)
            w.rq[j] = conj(w.cq[j + filter_half]);
    }

    // Filters one column block by block. col holds the column's samples
    // already divided by the sample scale; out receives the filtered column.
    void filter(Scratch &w, const fcomplex *col, fcomplex *out) const
    {
        const int nfft = s_.nfft;
        const int64_t naz = naz_;
        const double cycle = s_.cycle;
        const CommonLayout &lay = w.lay;
        const int margin = lay.cut ? 2 * filter_half : filter_half; // input lines before the block's first
        fcomplex *blk = w.block.data();
        const float inv_nfft = 1.0f / static_cast<float>(nfft);
        std::fill(out, out + naz, fcomplex{0.0f, 0.0f});

        // From the last block that ends before line 0 to the one holding the
        // last line.
        int64_t q = static_cast<int64_t>(std::floor(-static_cast<double>(lay.L0) / cycle)) - 1;
        for (;; ++q) {
            const int64_t first = lay.L0 + boundary(q, cycle), end = lay.L0 + boundary(q + 1, cycle);
            if (first >= naz)
                break;
            if (end <= 0)
                continue;
            const int n = static_cast<int>(end - first); // output lines of the block
            const int ncomb = n + 2 * filter_half;       // comb input positions
            // Block positions 0 .. n + 2*margin - 1 hold lines first - margin ..,
            // zero outside the image; the rest zero.
            const int64_t is = first - margin;
            const int p0 = static_cast<int>(std::clamp<int64_t>(-is, 0, n + 2 * margin));
            const int p1 = static_cast<int>(std::clamp<int64_t>(naz - is, p0, n + 2 * margin));
            std::fill(blk, blk + p0, fcomplex{0.0f, 0.0f});
            std::copy(col + is + p0, col + is + p1, blk + p0);
            std::fill(blk + p1, blk + nfft, fcomplex{0.0f, 0.0f});
            if (lay.cut) {
                // The cut's taps are rotated like the comb's, so position p
                // now holds the cut value of line first - 128 + p.
                forward_.execute(blk);
                multiply(blk, w.G.data(), nfft);
                inverse_.execute(blk);
                std::fill(blk + ncomb, blk + nfft, fcomplex{0.0f, 0.0f});
            }
            const double e = static_cast<double>(first - lay.L0) - static_cast<double>(q) * cycle;
            const fcomplex *c = w.c.data(), *r = w.r.data();
            if (e != 0.0) {
                off_cycle_phasors(w, e, ncomb);
                c = w.cq.data();
                r = w.rq.data();
            }
            multiply(blk, c, ncomb);
            forward_.execute(blk);
            multiply(blk, w.H.data(), nfft);
            inverse_.execute(blk);
            const int j0 = static_cast<int>(std::max<int64_t>(first, 0) - first);
            const int j1 = static_cast<int>(std::min<int64_t>(end, naz) - first) - 1;
            multiply_scaled_into(out + first + j0, blk + j0, r + j0, j1 - j0 + 1, sample_scale, inv_nfft);
        }
    }

    const BurstSetup s_;
    const SampleBands &bands_;
    const int naz_;
    const float prf_;
    const float tc_;
    float comb_window_[filter_length]; // Kaiser window of the comb's bands
    float cut_window_[filter_length];  // Kaiser window of the cut
    FftBuffer plan_in_;                // the array the plans are made on
    const FftPlan forward_, inverse_;
};

} // namespace

void filter_common_band(fcomplex *const *image, int nrg, int naz, const BurstSetup &s, const SampleBands &bands,
                        float prf, float tc)
{
    const CommonBandFilter filter(s, bands, naz, prf, tc);
    filter_columns(image, nrg, naz, filter);
}

} // namespace varnolt::mbf_design
