// Burst extraction: cuts a full-aperture burst-mode SLC into its bursts.
//
// Set-up, once per call: per range sample the FM rate ka, the Doppler
// centroid dc1 and the aperture length na; the extent of the first burst at
// or after line 0 (the stretch of lines its signal spreads over); the block,
// output and transform lengths shared by all bursts; the interpolation
// kernel table; one zero-phase low-pass spectrum per range sample, of the
// burst's Doppler bandwidth ka*nb*T; two FFT plans.
//
// Per burst: read the block of lines that covers its extent plus 128 lines
// of filter margin, deramp every column around the burst centre, filter it
// in the frequency domain, resample it with a 9-tap kernel onto the output
// grid shared by all bursts, reramp and write it as prefix_NN.slc.
//
// Positions are in lines of the input image, line 0 its first line; one line
// lasts T = 1/prf seconds. The log "extract_burst.txt" in the working
// directory receives the parameter echo and every progress line.
#include "burst_timing.hpp"
#include "fatal.hpp"
#include "fft_plan.hpp"
#include "image_io.hpp"
#include "kernel_table.hpp"
#include "kernels.hpp"
#include "varnolt.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace {

constexpr const char *log_name = "extract_burst.txt";
using varnolt::burst_filter::filter_half;
using varnolt::burst_filter::filter_length;
using varnolt::burst_filter::kaiser_beta;
using varnolt::burst_filter::sample_scale;
constexpr float offset_limit = 50.0f;
constexpr int last_burst_index = 99999;
constexpr int name_size = 512; // burst file names are at most 511 characters
// Range columns filtered together: the block rows are visited in runs of
// this many neighbouring samples.
constexpr int tile_columns = 32;

using varnolt::mul;

// Deramping (sign -1) and reramping (sign +1) phasors exp(j*phi) along the
// range samples of one time tT [s] from the burst centre, with
// phi = sign*pi*ka*(tT)^2: the product formed in double precision from the
// single-precision ka and tT, rounded to single; cosine and sine in double
// precision, stored single. The phases are formed first and the phasors
// then made in one run; a sample whose phase equals the previous one's
// shares its phasor.
class ChirpRow {
  public:
    explicit ChirpRow(int n) : phi_(static_cast<size_t>(n)) {}

    // out[i] for the samples i < n with keep(i).
    template <class Keep> void make(double signed_pi, const float *ka, float tT, fcomplex *out, Keep keep)
    {
        const double t = tT;
        const int n = static_cast<int>(phi_.size());
        for (int i = 0; i < n; ++i)
            phi_[i] = static_cast<float>(signed_pi * static_cast<double>(ka[i]) * t * t);
        float last = NAN;
        fcomplex ph{1.0f, 0.0f};
        for (int i = 0; i < n; ++i) {
            if (!keep(i))
                continue;
            if (!(phi_[i] == last)) {
                last = phi_[i];
                ph = varnolt::unit_phasor(static_cast<double>(last));
            }
            out[i] = ph;
        }
    }

  private:
    std::vector<float> phi_;
};

// o[k] = sum of src[t][k]*w[t] over the taps t < ntap, added in
// increasing t from zero, for k < n. Groups of eight neighbouring k run side
// by side.
void sum_taps(float *o, const float *const *src, const float *w, int ntap, int64_t n)
{
    int64_t k = 0;
    if (ntap == varnolt::kernel_taps) {
        for (; k + 8 <= n; k += 8) {
            float a[8] = {};
            for (int t = 0; t < varnolt::kernel_taps; ++t) {
                const float *x = src[t] + k;
                const float wt = w[t];
                for (int l = 0; l < 8; ++l)
                    a[l] += x[l] * wt;
            }
            for (int l = 0; l < 8; ++l)
                o[k + l] = a[l];
        }
    }
    for (; k < n; ++k) {
        float a = 0.0f;
        for (int t = 0; t < ntap; ++t)
            a += src[t][k] * w[t];
        o[k] = a;
    }
}

bool positive_finite(float x) { return x > 0.0f && std::isfinite(x); }

// The bursts k = k0, k0 + 1, ... of the image and their data blocks:
// burst k's extent starts at start(k); its block holds the input lines
// line(k) .. line(k) + nblock - 1.
struct BurstGrid {
    int k0;
    float cycle;     // nb + nbg [lines]
    float bstartmin; // start of the first burst's extent over all range samples [lines]
    int nblock;
    int naz;

    float start(int k) const { return static_cast<float>(k - k0) * cycle + bstartmin; }
    int64_t line(int k) const { return static_cast<int64_t>(roundfi(start(k))) - filter_half; }

    // Calls extract(k, line(k)) for every burst whose block lies wholly in
    // the image: bursts whose block would start before line 0 are skipped,
    // the walk ends at the first block that runs past the last line.
    // Returns the number of bursts extracted.
    template <class F> int walk(F &&extract) const
    {
        int count = 0;
        for (int k = k0; k <= last_burst_index; ++k) {
            int64_t l = line(k);
            if (l < 0)
                continue;
            if (l + nblock > naz)
                break;
            extract(k, l);
            ++count;
        }
        return count;
    }
};

// Name of burst file n; false when it does not fit the name buffer.
bool burst_name(char (&name)[name_size], const char *prefix, int n)
{
    int len = std::snprintf(name, name_size, "%s_%02d.slc", prefix, n);
    return len >= 0 && len < name_size;
}

} // namespace

extern "C" void extract_burst(const char *inputfile, const char *prefix, int nrg, int naz, float prf, float prf_frac,
                              float nb, float nbg, float bsl, const float *kacoeff, const float *dopcoeff1,
                              float az_ratio, float offset, int byteorder, int64_t imageoffset, int64_t lineoffset)
{
    using namespace varnolt;

    if (inputfile == nullptr || prefix == nullptr || kacoeff == nullptr || dopcoeff1 == nullptr)
        fail("Error: extract_burst: input file, prefix and coefficient arrays must be given\n");
    // The log is created before the input is opened: it must not be the input.
    if (same_file(log_name, inputfile))
        fail_same_file(log_name, inputfile);
    FILE *logf = openfile(log_name, "w");
    FILE *in = openfile(inputfile, "rb");

    std::fprintf(logf, "\n\ninput parameters:\n");
    std::fprintf(logf, "input file: %s\n", inputfile);
    std::fprintf(logf, "prefix of output files: %s\n", prefix);
    std::fprintf(logf, "nrg: %d\n", nrg);
    std::fprintf(logf, "prf: %f\n", prf);
    std::fprintf(logf, "prf_frac: %f\n", prf_frac);
    std::fprintf(logf, "nb: %f\n", nb);
    std::fprintf(logf, "nbg: %f\n", nbg);
    std::fprintf(logf, "bsl: %f\n", bsl);
    std::fprintf(logf, "kacoeff: %f, %f, %f, %f\n", kacoeff[0], kacoeff[1], kacoeff[2], kacoeff[3]);
    std::fprintf(logf, "dopcoeff1: %f, %f, %f, %f\n", dopcoeff1[0], dopcoeff1[1], dopcoeff1[2], dopcoeff1[3]);
    std::fprintf(logf, "az_ratio: %f\n", az_ratio);
    std::fprintf(logf, "offset: %f\n\n", offset);

    // A NaN offset places no grid: it is refused with the too-big ones.
    if (!(std::fabs(offset) <= offset_limit))
        fail("offset too big!\n");
    if (filter_length % 2 == 0)
        fail("filter length must be odd!\n");
    if (kernel_taps % 2 == 0)
        fail("resample kernal length must be odd!\n");
    if (kernel_taps <= 6)
        fail("resample kernal length too small!\n");
    if (kernel_div % 2 != 0)
        fail("m must be even!\n");
    if (kernel_div <= 999)
        fail("m too small!\n");

    // Sizes and rates without which the lengths below have no meaning.
    if (nrg < 1)
        fail("Error: nrg (samples per line) must be at least 1\n");
    if (naz < 1)
        fail("Error: naz (lines of the input image) must be at least 1\n");
    if (!positive_finite(prf) || !std::isfinite(1.0f / prf))
        fail("Error: prf must be a positive number\n");
    if (!positive_finite(prf_frac))
        fail("Error: prf_frac must be a positive number\n");
    if (!positive_finite(nb))
        fail("Error: nb (burst length) must be a positive number\n");
    if (!positive_finite(az_ratio))
        fail("Error: az_ratio must be a positive number\n");

    const float T = 1.0f / prf; // line duration [s]
    std::fprintf(logf, "file width: %d, file length: %d\n\n", nrg, naz);

    float *ka = array1d_float(nrg);     // FM rate, sign reversed [Hz/s]
    float *dc1 = array1d_float(nrg);    // Doppler centroid [Hz]
    float *na = array1d_float(nrg);     // aperture length [lines]
    float *bstart = array1d_float(nrg); // first line of the first burst's extent
    float *bend = array1d_float(nrg);   // last line of the first burst's extent
    int *jfirst = array1d_int(nrg);     // first output line computed at the sample
    int *jlast = array1d_int(nrg);      // last output line computed at the sample
    const KernelTable kernel;
    const float *P = kernel.P();

    for (int i = 0; i < nrg; ++i) {
        float x = static_cast<float>(i);
        ka[i] = -poly_from_c3(kacoeff, x);
        if (!positive_finite(ka[i]))
            failf("Error: the FM rate polynomial kacoeff must be negative over the whole line "
                  "(it is not at range sample %d)\n",
                  i);
        dc1[i] = poly_from_c0(dopcoeff1, x);
        na[i] = ((prf * prf_frac) / ka[i]) / T;
    }

    // Output line rate over the burst's Doppler bandwidth, reported only.
    float rmin = 1.0e10f, rmax = -1.0f;
    for (int i = 0; i < nrg; ++i) {
        float r = static_cast<float>((1.0 / static_cast<double>(az_ratio * T)) / static_cast<double>(ka[i] * (nb * T)));
        if (r > rmax)
            rmax = r;
        if (r < rmin)
            rmin = r;
    }
    std::fprintf(logf, "azimuth oversampling ratio of output burst, minimum: %6.2f, maximum: %6.2f\n\n", rmin, rmax);

    // First burst at or after line 0.
    const float cycle = nb + nbg;
    int k0 = 0;
    float bsl0 = 0.0f;
    if (!(cycle > 0.0f) || !std::isfinite(cycle) || !first_burst_start(bsl, cycle, &k0, &bsl0) || !std::isfinite(bsl0))
        fail("Error: no burst starts at or after line 0 (the burst cycle nb + nbg must be positive and bsl "
             "finite and within 100000 cycles before the image)\n");

    // Extent of the first burst: na - nb - 1 lines, centred dc1/ka/T lines
    // after the burst centre.
    const float mid = static_cast<float>(static_cast<double>(bsl0) + (static_cast<double>(nb) - 1.0) / 2.0);
    for (int i = 0; i < nrg; ++i) {
        float c = dc1[i] / ka[i] / T;
        double h = (static_cast<double>(na[i]) - static_cast<double>(nb) - 1.0) / 2.0;
        bstart[i] = static_cast<float>(static_cast<double>(mid) + static_cast<double>(c) - h);
        bend[i] = static_cast<float>(static_cast<double>(mid) + static_cast<double>(c) + h);
        if (!std::isfinite(bstart[i]) || !std::isfinite(bend[i]))
            failf("Error: the extent of the first burst is not finite at range sample %d "
                  "(check prf_frac, kacoeff and dopcoeff1)\n",
                  i);
    }
    float bstartmin = bstart[0], bendmax = bend[0];
    for (int i = 1; i < nrg; ++i) {
        bstartmin = std::min(bstartmin, bstart[i]);
        bendmax = std::max(bendmax, bend[i]);
    }

    // Lengths shared by all bursts.
    const int nblock = roundfi(bendmax - bstartmin + 256.0f);
    const int nazout = roundfi((bendmax - bstartmin) / az_ratio);
    const int64_t nfft64 = next_pow2(static_cast<int64_t>(nblock) + filter_length - 1);
    if (nfft64 > INT_MAX)
        failf("Error: the burst extent is too long: an fft length of %lld does not fit\n",
              static_cast<long long>(nfft64));
    const int nfft = static_cast<int>(nfft64);
    std::fprintf(logf, "for all the output bursts:\n");
    std::fprintf(logf, "input data block length: %d\n", nblock);
    std::fprintf(logf, "output burst length: %d\n", nazout);
    std::fprintf(logf, "fft length: %d\n\n", nfft);

    for (int i = 0; i < nrg; ++i) {
        jfirst[i] = roundfi((bstart[i] - bstartmin) / az_ratio);
        int64_t last = static_cast<int64_t>(roundfi((bend[i] - bendmax) / az_ratio)) + nazout - 1;
        jlast[i] = static_cast<int>(std::clamp<int64_t>(last, INT_MIN, INT_MAX));
    }

    fcomplex **block = array2d_fcomplex(nblock, nrg);
    fcomplex **outb = array2d_fcomplex(nazout, nrg);
    fcomplex **deramp = array2d_fcomplex(nblock, nrg);
    fcomplex **H = array2d_fcomplex(nrg, nfft);
    fcomplex *work = array1d_fcomplex(nfft);
    // The deramped samples of one tile of range columns, a row per column.
    fcomplex **tile = array2d_fcomplex(tile_columns, nblock);
    // Time [s] for which each deramp table row was made; NaN: not yet made.
    float *row_time = array1d_float(nblock);
    std::fill(row_time, row_time + nblock, NAN);
    // Reramp phasors of one output line, and the scratch of the phasor runs.
    fcomplex *reramp = array1d_fcomplex(nrg);
    ChirpRow chirp(nrg);

    std::fprintf(logf, "calculating filter...\n\n");
    FftPlan forward(nfft, work, FFTW_FORWARD, FFTW_ESTIMATE);
    FftPlan backward(nfft, work, FFTW_BACKWARD, FFTW_ESTIMATE);

    // Zero-phase low-pass filter of the burst's Doppler bandwidth per range
    // sample, transformed. Equal bandwidths give equal spectra.
    const size_t row_bytes = sizeof(fcomplex) * static_cast<size_t>(nfft);
    for (int i = 0; i < nrg; ++i) {
        float bw = ka[i] * nb * T / prf;
        if (i > 0 && bw == ka[i - 1] * nb * T / prf) {
            std::memcpy(H[i], H[i - 1], row_bytes);
            continue;
        }
        bandpass_filter(bw, 0.0f, filter_length, nfft, filter_half, kaiser_beta, H[i]);
        std::memcpy(work, H[i], row_bytes);
        forward.execute();
        std::memcpy(H[i], work, row_bytes);
    }

    const BurstGrid grid{k0, cycle, bstartmin, nblock, naz};

    // Every burst file name must fit its buffer and none may be the input.
    char name[name_size];
    int nbursts = grid.walk([](int, int64_t) {});
    for (int n = 1; n <= nbursts; ++n) {
        if (!burst_name(name, prefix, n))
            fail("Error: prefix too long: burst file names are limited to 511 characters\n");
        if (same_file(name, in))
            fail_same_file(name, inputfile);
    }

    const InputForm form{byteorder, imageoffset, lineoffset};
    LineReader reader(in, nrg, form);
    const float inv_nfft = 1.0f / static_cast<float>(nfft);
    const int64_t block_samples = checked_product(nblock, nrg);
    const int64_t out_bytes = checked_product(checked_product(nazout, nrg), sizeof(fcomplex));

    // The first extracted burst: its index (any sign: bsl may lie cycles
    // after line 0, which gives a negative k0) and its output line 0, the
    // anchor of the common output grid. Empty before a burst is extracted.
    std::optional<int> first;
    float out_first = 0.0f;
    long long prev_off = 0;

    int written = grid.walk([&](int k, int64_t line_k) {
        const float bsl_k = static_cast<float>(k - k0) * cycle + bsl0;
        const float mid_k = static_cast<float>(static_cast<double>(bsl_k) + (static_cast<double>(nb) - 1.0) / 2.0);
        const float start_k = grid.start(k);

        // Output grid: output line j lies at out_k + j*az_ratio.
        float out_k;
        long long off_k;
        if (!first) {
            first = k;
            out_k = static_cast<float>(roundfi(start_k)) + offset;
            out_first = out_k;
            off_k = 0;
            std::fprintf(logf, "line number of first line of original SLC is 0.\n");
            std::fprintf(logf, "line number of first line of first output burst in original SLC (1.0/prf): %f\n",
                         out_k);
            std::fprintf(logf, "bsl of first output burst: %f\n\n", bsl_k);
        } else {
            float u = start_k + offset;
            float lines = (u - out_first) / az_ratio;
            int off = roundfi(lines);
            out_k = u + (static_cast<float>(off) - lines) * az_ratio;
            off_k = off;
        }
        const int n = k - *first + 1;
        std::fprintf(logf, "extracting burst %3d\n", n);
        std::fprintf(logf, "offset from first burst: %5lld, offset from last burst: %5lld (az_ratio/prf)\n\n", off_k,
                     off_k - prev_off);
        prev_off = off_k;

        reader.seek_line(line_k);
        for (int j = 0; j < nblock; ++j)
            reader.read_line(block[j]);
        if (byteorder != 0)
            reverse_bytes(block[0], block_samples);
        // Deramp: every sample divided by the sample scale and multiplied by
        // the deramp table's phasor of its block line j at its time from the
        // burst centre. A table row made for the same time in an earlier
        // burst (whole-line burst cycles) already holds the phasors.
        for (int j = 0; j < nblock; ++j) {
            const float tT = (static_cast<float>(line_k + j) - mid_k) * T;
            fcomplex *d = deramp[j];
            if (!(tT == row_time[j])) {
                row_time[j] = tT;
                chirp.make(-M_PI, ka, tT, d, [](int) { return true; });
            }
            divide_multiply(block[j], d, nrg, sample_scale);
        }

        // Filter every range column, a tile of neighbouring columns at a
        // time: the block rows give short contiguous runs to the tile's
        // columns, which are transformed one by one; the filtered samples go
        // back into the block.
        for (int i0 = 0; i0 < nrg; i0 += tile_columns) {
            const int i1 = std::min(nrg, i0 + tile_columns);
            for (int j = 0; j < nblock; ++j) {
                // the rows lie far apart: ask for the run of a later row early
                if (j + 6 < nblock)
                    for (int i = i0; i < i1; i += 8)
                        __builtin_prefetch(block[j + 6] + i);
                const fcomplex *b = block[j];
                for (int i = i0; i < i1; ++i)
                    tile[i - i0][j] = b[i];
            }
            for (int i = i0; i < i1; ++i) {
                std::memcpy(work, tile[i - i0], sizeof(fcomplex) * static_cast<size_t>(nblock));
                std::fill(work + nblock, work + nfft, fcomplex{0.0f, 0.0f});
                forward.execute();
                multiply(work, H[i], nfft);
                backward.execute();
                // times the sample scale, over nfft (a power of two, so
                // the product with its inverse is the same quotient)
                for (int j = 0; j < nblock; ++j)
                    block[j][i] = fcomplex{work[j].re * sample_scale * inv_nfft, work[j].im * sample_scale * inv_nfft};
            }
        }

        // Resample onto the output grid and reramp. The taps and their
        // weights depend on the output line only; taps outside the block
        // are left out and the weights are not renormalised. Each output
        // line sums its taps in increasing order, line by line over all
        // range samples, and keeps only the samples within jfirst..jlast.
        for (int j = 0; j < nazout; ++j) {
            const float pos = static_cast<float>(j) * az_ratio + out_k; // [input lines]
            const float p = pos - static_cast<float>(line_k);           // [block lines]
            const int64_t r = roundfi(p);
            const float *src[kernel_taps];
            float w[kernel_taps];
            int ntap = 0;
            for (int d = -kernel_half; d <= kernel_half; ++d) {
                int64_t q = r + d;
                if (q < 0 || q >= nblock)
                    continue;
                int x = roundfi(static_cast<float>(kernel_div) * (static_cast<float>(q) - p));
                if (x < -kernel_extent || x > kernel_extent)
                    continue;
                src[ntap] = &block[q][0].re;
                w[ntap] = P[x];
                ++ntap;
            }
            sum_taps(&outb[j][0].re, src, w, ntap, 2 * static_cast<int64_t>(nrg));

            // The reramp phase is the deramp phase with the opposite sign;
            // an output line at the time of a block line takes the
            // conjugate of that line's deramp phasors.
            const float tT = (pos - mid_k) * T; // time from the burst centre [s]
            auto inside = [&](int i) { return j >= jfirst[i] && j <= jlast[i]; };
            fcomplex *o = outb[j];
            if (r >= 0 && r < nblock && row_time[r] == tT) {
                const fcomplex *d = deramp[r];
                for (int i = 0; i < nrg; ++i)
                    o[i] = inside(i) ? mul(o[i], fcomplex{d[i].re, -d[i].im}) : fcomplex{0.0f, 0.0f};
            } else {
                chirp.make(M_PI, ka, tT, reramp, inside);
                for (int i = 0; i < nrg; ++i)
                    o[i] = inside(i) ? mul(o[i], reramp[i]) : fcomplex{0.0f, 0.0f};
            }
        }

        burst_name(name, prefix, n);
        FILE *fp = openfile(name, "wb");
        writedata(outb[0], out_bytes, fp);
        close_output(fp);
    });

    std::fprintf(logf, "total number of bursts extracted: %3d\n\n", written);

    forward.destroy();
    backward.destroy();
    free_array1d_float(ka);
    free_array1d_float(dc1);
    free_array1d_float(na);
    free_array1d_float(bstart);
    free_array1d_float(bend);
    free_array1d_int(jfirst);
    free_array1d_int(jlast);
    free_array2d_fcomplex(block);
    free_array2d_fcomplex(outb);
    free_array2d_fcomplex(deramp);
    free_array2d_fcomplex(tile);
    free_array1d_float(row_time);
    free_array1d_fcomplex(reramp);
    free_array2d_fcomplex(H);
    free_array1d_fcomplex(work);
    std::fclose(in);
    close_output(logf);
}
