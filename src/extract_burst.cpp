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
//
// Threads: the range columns of a burst are independent from the deramp to
// the reramp. Each burst's columns are cut into tiles that the OpenMP team
// shares (one parallel region per burst, per-thread transform buffers, the
// shared plans run on them); reading the block, the log and writing the
// burst stay on the calling thread. Every sample is computed the same way
// whichever thread makes it.
#include "arrays.hpp"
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
#include <omp.h>
#include <optional>
#include <vector>

namespace {

using namespace varnolt;
using burst_filter::filter_half;
using burst_filter::filter_length;
using burst_filter::kaiser_beta;
using burst_filter::sample_scale;

constexpr const char *log_name = "extract_burst.txt";
constexpr float offset_limit = 50.0f;
constexpr int last_burst_index = 99999;
constexpr int name_size = 512; // burst file names are at most 511 characters

// Range columns filtered together: the block rows are visited in runs of
// this many neighbouring samples. A narrow image gets narrower tiles, so
// that every thread has some (at least 8 columns each).
constexpr int max_tile_columns = 32;
constexpr int min_tile_columns = 8;
constexpr int tiles_per_thread = 4;

int tile_width(int nrg, int team)
{
    const int64_t want = (static_cast<int64_t>(nrg) + tiles_per_thread * team - 1) / (tiles_per_thread * team);
    return static_cast<int>(std::clamp<int64_t>(want, min_tile_columns, max_tile_columns));
}

// Deramping (sign -1) and reramping (sign +1) phasors exp(j*phi) along the
// range samples i0 .. i1 - 1 of one time tT [s] from the burst centre, with
// phi = sign*pi*ka*(tT)^2: the product formed in double precision from the
// single-precision ka and tT, rounded to single; cosine and sine in double
// precision, stored single. The phases are formed first and the phasors
// then made in one run; a sample whose phase equals the previous one's
// shares its phasor.
class ChirpRow {
  public:
    explicit ChirpRow(int n) : phi_(n) {}

    // out[i - i0] for the samples i0 <= i < i1 (at most n of them) with
    // keep(i).
    template <class Keep>
    void make(double signed_pi, const float *ka, float tT, int i0, int i1, fcomplex *out, Keep keep)
    {
        const double t = tT;
        float *phi = phi_.data();
        for (int i = i0; i < i1; ++i)
            phi[i - i0] = static_cast<float>(signed_pi * static_cast<double>(ka[i]) * t * t);
        float last = NAN;
        fcomplex ph{1.0f, 0.0f};
        for (int i = i0; i < i1; ++i) {
            if (!keep(i))
                continue;
            if (!(phi[i - i0] == last)) {
                last = phi[i - i0];
                ph = unit_phasor(static_cast<double>(last));
            }
            out[i - i0] = ph;
        }
    }

  private:
    Array1d<float> phi_;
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

// The parameters of one call.
struct Call {
    const char *inputfile, *prefix;
    int nrg, naz;
    float prf, prf_frac, nb, nbg, bsl;
    const float *kacoeff, *dopcoeff1;
    float az_ratio, offset;
    InputForm form;
};

struct Files {
    FILE *logf, *in;
};

// The log is created before the input is opened: it must not be the input.
Files open_files(const Call &c)
{
    if (same_file(log_name, c.inputfile))
        fail_same_file(log_name, c.inputfile);
    Files f;
    f.logf = openfile(log_name, "w");
    f.in = openfile(c.inputfile, "rb");
    return f;
}

void echo_parameters(FILE *logf, const Call &c)
{
    std::fprintf(logf, "\n\ninput parameters:\n");
    std::fprintf(logf, "input file: %s\n", c.inputfile);
    std::fprintf(logf, "prefix of output files: %s\n", c.prefix);
    std::fprintf(logf, "nrg: %d\n", c.nrg);
    std::fprintf(logf, "prf: %f\n", c.prf);
    std::fprintf(logf, "prf_frac: %f\n", c.prf_frac);
    std::fprintf(logf, "nb: %f\n", c.nb);
    std::fprintf(logf, "nbg: %f\n", c.nbg);
    std::fprintf(logf, "bsl: %f\n", c.bsl);
    std::fprintf(logf, "kacoeff: %f, %f, %f, %f\n", c.kacoeff[0], c.kacoeff[1], c.kacoeff[2], c.kacoeff[3]);
    std::fprintf(logf, "dopcoeff1: %f, %f, %f, %f\n", c.dopcoeff1[0], c.dopcoeff1[1], c.dopcoeff1[2], c.dopcoeff1[3]);
    std::fprintf(logf, "az_ratio: %f\n", c.az_ratio);
    std::fprintf(logf, "offset: %f\n\n", c.offset);
}

void refuse_parameters(const Call &c)
{
    // A NaN offset places no grid: it is refused with the too-big ones.
    if (!(std::fabs(c.offset) <= offset_limit))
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
    if (c.nrg < 1)
        fail("Error: nrg (samples per line) must be at least 1\n");
    if (c.naz < 1)
        fail("Error: naz (lines of the input image) must be at least 1\n");
    if (!positive_finite(c.prf) || !std::isfinite(1.0f / c.prf))
        fail("Error: prf must be a positive number\n");
    if (!positive_finite(c.prf_frac))
        fail("Error: prf_frac must be a positive number\n");
    if (!positive_finite(c.nb))
        fail("Error: nb (burst length) must be a positive number\n");
    if (!positive_finite(c.az_ratio))
        fail("Error: az_ratio must be a positive number\n");
}

// What all bursts share: the FM rate and the output lines computed at each
// range sample, the first burst and the lengths of block, output and
// transform.
struct Layout {
    float T;                    // line duration [s]
    Array1d<float> ka;          // FM rate, sign reversed [Hz/s]
    Array1d<int> jfirst, jlast; // first and last output line computed at the sample
    int k0;                     // index of the first burst at or after line 0
    float bsl0;                 // its start [lines]
    float cycle;                // nb + nbg [lines]
    float bstartmin;            // start of its extent over all range samples [lines]
    int nblock, nazout, nfft;
};

// Forms the layout, logging its figures and refusing a call whose bursts
// have no extent.
Layout lay_out(FILE *logf, const Call &c)
{
    const int nrg = c.nrg;
    Layout lay;
    lay.T = 1.0f / c.prf;
    const float T = lay.T;
    std::fprintf(logf, "file width: %d, file length: %d\n\n", nrg, c.naz);

    lay.ka = Array1d<float>(nrg);
    Array1d<float> dc1(nrg);    // Doppler centroid [Hz]
    Array1d<float> na(nrg);     // aperture length [lines]
    Array1d<float> bstart(nrg); // first line of the first burst's extent
    Array1d<float> bend(nrg);   // last line of the first burst's extent
    lay.jfirst = Array1d<int>(nrg);
    lay.jlast = Array1d<int>(nrg);
    float *ka = lay.ka.data();

    for (int i = 0; i < nrg; ++i) {
        float x = static_cast<float>(i);
        ka[i] = -poly_from_c3(c.kacoeff, x);
        if (!positive_finite(ka[i]))
            failf("Error: the FM rate polynomial kacoeff must be negative over the whole line "
                  "(it is not at range sample %d)\n",
                  i);
        dc1[i] = poly_from_c0(c.dopcoeff1, x);
        na[i] = ((c.prf * c.prf_frac) / ka[i]) / T;
    }

    // Output line rate over the burst's Doppler bandwidth, reported only.
    float rmin = 1.0e10f, rmax = -1.0f;
    for (int i = 0; i < nrg; ++i) {
        float r =
            static_cast<float>((1.0 / static_cast<double>(c.az_ratio * T)) / static_cast<double>(ka[i] * (c.nb * T)));
        if (r > rmax)
            rmax = r;
        if (r < rmin)
            rmin = r;
    }
    std::fprintf(logf, "azimuth oversampling ratio of output burst, minimum: %6.2f, maximum: %6.2f\n\n", rmin, rmax);

    // First burst at or after line 0.
    lay.cycle = c.nb + c.nbg;
    lay.k0 = 0;
    lay.bsl0 = 0.0f;
    if (!(lay.cycle > 0.0f) || !std::isfinite(lay.cycle) || !first_burst_start(c.bsl, lay.cycle, &lay.k0, &lay.bsl0) ||
        !std::isfinite(lay.bsl0))
        fail("Error: no burst starts at or after line 0 (the burst cycle nb + nbg must be positive and bsl "
             "finite and within 100000 cycles before the image)\n");

    // Extent of the first burst: na - nb - 1 lines, centred dc1/ka/T lines
    // after the burst centre.
    const float mid = static_cast<float>(static_cast<double>(lay.bsl0) + (static_cast<double>(c.nb) - 1.0) / 2.0);
    for (int i = 0; i < nrg; ++i) {
        float ctr = dc1[i] / ka[i] / T;
        double h = (static_cast<double>(na[i]) - static_cast<double>(c.nb) - 1.0) / 2.0;
        bstart[i] = static_cast<float>(static_cast<double>(mid) + static_cast<double>(ctr) - h);
        bend[i] = static_cast<float>(static_cast<double>(mid) + static_cast<double>(ctr) + h);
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
    lay.bstartmin = bstartmin;

    // Lengths shared by all bursts.
    lay.nblock = roundfi(bendmax - bstartmin + 256.0f);
    lay.nazout = roundfi((bendmax - bstartmin) / c.az_ratio);
    const int64_t nfft64 = next_pow2(static_cast<int64_t>(lay.nblock) + filter_length - 1);
    if (nfft64 > INT_MAX)
        failf("Error: the burst extent is too long: an fft length of %lld does not fit\n",
              static_cast<long long>(nfft64));
    lay.nfft = static_cast<int>(nfft64);
    std::fprintf(logf, "for all the output bursts:\n");
    std::fprintf(logf, "input data block length: %d\n", lay.nblock);
    std::fprintf(logf, "output burst length: %d\n", lay.nazout);
    std::fprintf(logf, "fft length: %d\n\n", lay.nfft);

    for (int i = 0; i < nrg; ++i) {
        lay.jfirst[i] = roundfi((bstart[i] - bstartmin) / c.az_ratio);
        int64_t last = static_cast<int64_t>(roundfi((bend[i] - bendmax) / c.az_ratio)) + lay.nazout - 1;
        lay.jlast[i] = static_cast<int>(std::clamp<int64_t>(last, INT_MIN, INT_MAX));
    }
    return lay;
}

// One output line of a burst: its taps in the filtered block (rows q[t],
// weights w[t], t < ntap) and its reramp.
struct OutputLine {
    int ntap;
    int q[kernel_taps];
    float w[kernel_taps];
    float tT;  // time from the burst centre [s]
    int reuse; // the reramp is the conjugate of deramp row r
    int64_t r;
};

// A thread's buffers for the tiles it takes.
struct TileScratch {
    FftBuffer work;          // one column, nfft
    Array1d<fcomplex> cols;  // the tile's deramped columns, nblock each, then filtered
    Array1d<fcomplex> rows;  // the filtered tile, nblock rows of the tile's width
    Array1d<fcomplex> phase; // reramp phasors of one output line
    ChirpRow chirp;

    TileScratch(int nfft, int nblock, int width)
        : work(nfft), cols(checked_product(width, nblock)), rows(checked_product(width, nblock)), phase(width),
          chirp(width)
    {
    }
};

// The storage and plans of the bursts: the block, the output burst, the
// deramp table, the filter spectra, the kernel table, each thread's tile
// buffers and the two plans (made on the first thread's buffer, run on
// every thread's). Released in the opposite order, plans first.
class BurstExtractor {
  public:
    BurstExtractor(const Call &c, const Layout &lay, FILE *logf, int team)
        : c_(c), lay_(lay), logf_(logf), team_(std::max(1, team)), tile_(tile_width(c.nrg, team_)),
          block_(lay.nblock, c.nrg), outb_(lay.nazout, c.nrg), deramp_(lay.nblock, c.nrg), H_(c.nrg, lay.nfft),
          row_time_(lay.nblock), row_tT_(lay.nblock), fresh_(lay.nblock), lines_(static_cast<size_t>(lay.nazout))
    {
        // Time [s] for which each deramp table row was made; NaN: not yet made.
        std::fill(row_time_.data(), row_time_.data() + lay.nblock, NAN);
        scratch_.reserve(static_cast<size_t>(team_));
        for (int t = 0; t < team_; ++t)
            scratch_.emplace_back(lay.nfft, lay.nblock, tile_);
        std::fprintf(logf_, "calculating filter...\n\n");
        forward_.emplace(lay.nfft, scratch_[0].work.data(), FFTW_FORWARD, FFTW_ESTIMATE);
        backward_.emplace(lay.nfft, scratch_[0].work.data(), FFTW_BACKWARD, FFTW_ESTIMATE);
        design_filters();
    }

    // Every burst file name must fit its buffer and none may be the input.
    void refuse_names(FILE *in) const
    {
        char name[name_size];
        const int nbursts = grid().walk([](int, int64_t) {});
        for (int n = 1; n <= nbursts; ++n) {
            if (!burst_name(name, c_.prefix, n))
                fail("Error: prefix too long: burst file names are limited to 511 characters\n");
            if (same_file(name, in))
                fail_same_file(name, c_.inputfile);
        }
    }

    // Extracts and writes every burst; returns how many.
    int run(FILE *in)
    {
        LineReader reader(in, c_.nrg, c_.form);
        const int64_t block_samples = checked_product(lay_.nblock, c_.nrg);
        const int64_t out_bytes = checked_product(checked_product(lay_.nazout, c_.nrg), sizeof(fcomplex));

        // The first extracted burst: its index (any sign: bsl may lie cycles
        // after line 0, which gives a negative k0) and its output line 0, the
        // anchor of the common output grid. Empty before a burst is extracted.
        std::optional<int> first;
        float out_first = 0.0f;
        long long prev_off = 0;
        const BurstGrid g = grid();

        return g.walk([&](int k, int64_t line_k) {
            const float bsl_k = static_cast<float>(k - lay_.k0) * lay_.cycle + lay_.bsl0;
            const float mid_k =
                static_cast<float>(static_cast<double>(bsl_k) + (static_cast<double>(c_.nb) - 1.0) / 2.0);
            const float start_k = g.start(k);

            // Output grid: output line j lies at out_k + j*az_ratio.
            float out_k;
            long long off_k;
            if (!first) {
                first = k;
                out_k = static_cast<float>(roundfi(start_k)) + c_.offset;
                out_first = out_k;
                off_k = 0;
                std::fprintf(logf_, "line number of first line of original SLC is 0.\n");
                std::fprintf(logf_, "line number of first line of first output burst in original SLC (1.0/prf): %f\n",
                             out_k);
                std::fprintf(logf_, "bsl of first output burst: %f\n\n", bsl_k);
            } else {
                float u = start_k + c_.offset;
                float lines = (u - out_first) / c_.az_ratio;
                int off = roundfi(lines);
                out_k = u + (static_cast<float>(off) - lines) * c_.az_ratio;
                off_k = off;
            }
            const int n = k - *first + 1;
            std::fprintf(logf_, "extracting burst %3d\n", n);
            std::fprintf(logf_, "offset from first burst: %5lld, offset from last burst: %5lld (az_ratio/prf)\n\n",
                         off_k, off_k - prev_off);
            prev_off = off_k;

            reader.seek_line(line_k);
            // Lines without gaps between them (the block's rows lie one
            // after the other in memory too) are read in one call: a call
            // per line costs the page cache about twice the time.
            if (c_.form.lineoffset == 8 * static_cast<int64_t>(c_.nrg))
                readdata(block_[0], 8 * block_samples, in);
            else
                for (int j = 0; j < lay_.nblock; ++j)
                    reader.read_line(block_[j]);
            if (c_.form.byteorder != 0)
                reverse_bytes(block_[0], block_samples);

            prepare(line_k, mid_k, out_k);
#pragma omp parallel num_threads(team_) if (team_ > 1)
            {
                TileScratch &s = scratch_[static_cast<size_t>(omp_get_thread_num())];
#pragma omp for schedule(dynamic, 1)
                for (int i0 = 0; i0 < c_.nrg; i0 += tile_)
                    extract_tile(i0, std::min(c_.nrg, i0 + tile_), s);
            }

            char name[name_size];
            burst_name(name, c_.prefix, n);
            FILE *fp = openfile(name, "wb");
            writedata(outb_[0], out_bytes, fp);
            close_output(fp);
        });
    }

  private:
    BurstGrid grid() const { return BurstGrid{lay_.k0, lay_.cycle, lay_.bstartmin, lay_.nblock, c_.naz}; }

    // Zero-phase low-pass filter of the burst's Doppler bandwidth per range
    // sample, transformed. Equal bandwidths give equal spectra: a sample
    // whose bandwidth equals the previous sample's takes its spectrum.
    void design_filters()
    {
        const int nrg = c_.nrg, nfft = lay_.nfft;
        const float *ka = lay_.ka.data();
        const float T = lay_.T;
        Array1d<float> bw(nrg);
        for (int i = 0; i < nrg; ++i)
            bw[i] = ka[i] * c_.nb * T / c_.prf;
        const size_t row_bytes = sizeof(fcomplex) * static_cast<size_t>(nfft);
#pragma omp parallel num_threads(team_) if (team_ > 1)
        {
            fcomplex *work = scratch_[static_cast<size_t>(omp_get_thread_num())].work.data();
#pragma omp for schedule(dynamic, 16)
            for (int i = 0; i < nrg; ++i) {
                if (i > 0 && bw[i] == bw[i - 1])
                    continue;
                bandpass_filter(bw[i], 0.0f, filter_length, nfft, filter_half, kaiser_beta, work);
                forward_->execute(work);
                std::memcpy(H_[i], work, row_bytes);
            }
        }
        for (int i = 1; i < nrg; ++i)
            if (bw[i] == bw[i - 1])
                std::memcpy(H_[i], H_[i - 1], row_bytes);
    }

    // Before the tiles of a burst: the block rows whose deramp phasors are
    // made for this burst (a row made for the same time in an earlier burst,
    // with whole-line burst cycles, already holds them), and the taps and
    // reramp of every output line.
    void prepare(int64_t line_k, float mid_k, float out_k)
    {
        const float T = lay_.T;
        for (int j = 0; j < lay_.nblock; ++j) {
            const float tT = (static_cast<float>(line_k + j) - mid_k) * T;
            row_tT_[j] = tT;
            fresh_[j] = !(tT == row_time_[j]);
            if (fresh_[j])
                row_time_[j] = tT;
        }
        // The taps and their weights depend on the output line only; taps
        // outside the block are left out and the weights are not
        // renormalised.
        const float *P = kernel_.P();
        for (int j = 0; j < lay_.nazout; ++j) {
            OutputLine &L = lines_[static_cast<size_t>(j)];
            const float pos = static_cast<float>(j) * c_.az_ratio + out_k; // [input lines]
            const float p = pos - static_cast<float>(line_k);              // [block lines]
            L.r = roundfi(p);
            L.ntap = 0;
            for (int d = -kernel_half; d <= kernel_half; ++d) {
                int64_t q = L.r + d;
                if (q < 0 || q >= lay_.nblock)
                    continue;
                int x = roundfi(static_cast<float>(kernel_div) * (static_cast<float>(q) - p));
                if (x < -kernel_extent || x > kernel_extent)
                    continue;
                L.q[L.ntap] = static_cast<int>(q);
                L.w[L.ntap] = P[x];
                ++L.ntap;
            }
            // The reramp phase is the deramp phase with the opposite sign;
            // an output line at the time of a block line takes the
            // conjugate of that line's deramp phasors.
            L.tT = (pos - mid_k) * T;
            L.reuse = L.r >= 0 && L.r < lay_.nblock && row_time_[L.r] == L.tT;
        }
    }

    // Range samples i0 .. i1 - 1 of the burst, from the block to the output
    // burst.
    void extract_tile(int i0, int i1, TileScratch &s)
    {
        const int w = i1 - i0, nblock = lay_.nblock, nfft = lay_.nfft;
        const float *ka = lay_.ka.data();
        auto all = [](int) { return true; };

        // Deramp: every sample divided by the sample scale and multiplied by
        // the deramp table's phasor of its block line j at its time from the
        // burst centre; the tile's runs of the block rows become columns.
        for (int j = 0; j < nblock; ++j) {
            fcomplex *d = deramp_[j] + i0;
            if (fresh_[j])
                s.chirp.make(-M_PI, ka, row_tT_[j], i0, i1, d, all);
            // the rows lie far apart: ask for the run of a later row early
            if (j + 6 < nblock)
                for (int i = i0; i < i1; i += 8)
                    __builtin_prefetch(block_[j + 6] + i);
            fcomplex *b = block_[j] + i0;
            divide_multiply(b, d, w, sample_scale);
            for (int i = 0; i < w; ++i)
                s.cols[static_cast<int64_t>(i) * nblock + j] = b[i];
        }

        // Filter every column: transformed, times its spectrum, back, times
        // the sample scale over nfft (a power of two, so the product with
        // its inverse is the same quotient).
        const float inv_nfft = 1.0f / static_cast<float>(nfft);
        fcomplex *work = s.work.data();
        for (int i = 0; i < w; ++i) {
            std::memcpy(work, s.cols.data() + static_cast<int64_t>(i) * nblock,
                        sizeof(fcomplex) * static_cast<size_t>(nblock));
            std::fill(work + nblock, work + nfft, fcomplex{0.0f, 0.0f});
            forward_->execute(work);
            multiply(work, H_[i0 + i], nfft);
            backward_->execute(work);
            for (int j = 0; j < nblock; ++j)
                s.rows[static_cast<int64_t>(j) * w + i] =
                    fcomplex{work[j].re * sample_scale * inv_nfft, work[j].im * sample_scale * inv_nfft};
        }

        // Resample onto the output grid and reramp. Each output line sums
        // its taps in increasing order and keeps only the samples within
        // jfirst..jlast.
        for (int j = 0; j < lay_.nazout; ++j) {
            const OutputLine &L = lines_[static_cast<size_t>(j)];
            const float *src[kernel_taps];
            for (int t = 0; t < L.ntap; ++t)
                src[t] = &s.rows[static_cast<int64_t>(L.q[t]) * w].re;
            fcomplex *o = outb_[j] + i0;
            sum_taps(&o[0].re, src, L.w, L.ntap, 2 * static_cast<int64_t>(w));

            auto inside = [&](int i) { return j >= lay_.jfirst[i] && j <= lay_.jlast[i]; };
            const fcomplex *ph = s.phase.data();
            if (L.reuse) {
                ph = deramp_[L.r] + i0;
                for (int i = 0; i < w; ++i)
                    o[i] = inside(i0 + i) ? mul(o[i], conj(ph[i])) : fcomplex{0.0f, 0.0f};
            } else {
                s.chirp.make(M_PI, ka, L.tT, i0, i1, s.phase.data(), inside);
                for (int i = 0; i < w; ++i)
                    o[i] = inside(i0 + i) ? mul(o[i], ph[i]) : fcomplex{0.0f, 0.0f};
            }
        }
    }

    const Call &c_;
    const Layout &lay_;
    FILE *logf_;
    const int team_, tile_;
    const KernelTable kernel_;
    Array2d<fcomplex> block_, outb_, deramp_, H_;
    Array1d<float> row_time_, row_tT_;
    Array1d<int> fresh_;
    std::vector<OutputLine> lines_;
    std::vector<TileScratch> scratch_;
    std::optional<FftPlan> forward_, backward_;
};

} // namespace

extern "C" void extract_burst(const char *inputfile, const char *prefix, int nrg, int naz, float prf, float prf_frac,
                              float nb, float nbg, float bsl, const float *kacoeff, const float *dopcoeff1,
                              float az_ratio, float offset, int byteorder, int64_t imageoffset, int64_t lineoffset)
{
    if (inputfile == nullptr || prefix == nullptr || kacoeff == nullptr || dopcoeff1 == nullptr)
        fail("Error: extract_burst: input file, prefix and coefficient arrays must be given\n");
    const Call c{
        inputfile, prefix, nrg,     naz,       prf,      prf_frac, nb,
        nbg,       bsl,    kacoeff, dopcoeff1, az_ratio, offset,   InputForm{byteorder, imageoffset, lineoffset}};
    const Files files = open_files(c);
    echo_parameters(files.logf, c);
    refuse_parameters(c);
    const Layout lay = lay_out(files.logf, c);
    BurstExtractor work(c, lay, files.logf, omp_get_max_threads());
    work.refuse_names(files.in);
    const int written = work.run(files.in);
    std::fprintf(files.logf, "total number of bursts extracted: %3d\n\n", written);
    std::fclose(files.in);
    close_output(files.logf);
}
