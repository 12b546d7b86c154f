// Burst-mode azimuth filtering: every range column of a burst-mode SLC is
// filtered in azimuth so that only the part of the spectrum shared with a
// second acquisition remains (the common part of the bursts, inside both
// Doppler bands). A column is cut into blocks of one burst cycle plus a
// filter margin; each block is deramped about its reference line, filtered
// in the frequency domain with the sum of the band-pass filters of the
// common bursts, and reramped.
//
// Columns are independent: the image is held in memory, strips of columns
// are filtered in parallel (each thread with its own column design and
// transform buffers, all running the same plans), and the image is read
// and written on the calling thread. A column's result depends on its
// samples and its FM rate and Doppler values alone, so the output is the
// same bits on any number of threads.
#include "arrays.hpp"
#include "fatal.hpp"
#include "fft_plan.hpp"
#include "image_io.hpp"
#include "kernels.hpp"
#include "mbf_design.hpp"
#include "varnolt.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <omp.h>
#include <sys/mman.h>
#include <vector>

namespace {

using namespace varnolt;
using namespace varnolt::mbf_design;

using burst_filter::sample_scale;
constexpr int first_block = -10000;
constexpr int last_block = 9999;

int64_t ceil_div(int64_t a, int64_t b) { return a >= 0 ? (a + b - 1) / b : -((-a) / b); }

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// ---------------------------------------------------------------------
// The column loop: every column of an image in memory filtered on its own.

// Columns gathered from (and scattered to) the rows in one pass over the
// image: up to 64 samples, 512 contiguous bytes of every row. Strips are
// narrower when the image is, so that every thread gets several and all
// threads' strips together stay a quarter of the image at most.
constexpr int max_strip_columns = 64;
constexpr int strips_per_thread = 4;

// Rows ahead whose strip is requested from memory while the current one is
// copied: the rows lie far apart, so the hardware does not fetch them ahead.
constexpr int prefetch_rows = 8;

inline void prefetch_strip(const fcomplex *p, int n, int for_write)
{
    const char *b = reinterpret_cast<const char *>(p);
    const char *e = reinterpret_cast<const char *>(p + n);
    for (; b < e; b += 64) {
        if (for_write)
            __builtin_prefetch(b, 1);
        else
            __builtin_prefetch(b, 0);
    }
}

// The progress counter of the columns, printed on the calling thread only:
// "processing: %6d of %6d\r" for every 100th column and the last, which is
// followed by a newline.
class ColumnProgress {
  public:
    explicit ColumnProgress(int nrg) : nrg_(nrg) {}
    // Prints the counters of columns up to end - 1 not printed yet.
    void through(int end)
    {
        for (; next_ < end; ++next_) {
            const int i = next_;
            if ((i + 1) % 100 == 0 || i + 1 == nrg_)
                std::fprintf(stderr, "processing: %6d of %6d\r", i + 1, nrg_);
            if (i + 1 == nrg_)
                std::fprintf(stderr, "\n");
        }
    }

  private:
    int nrg_;
    int next_ = 0;
};

// Filters every column of image (naz rows of nrg samples) in place with f,
// which provides
//   Scratch scratch() const: the working storage of one thread;
//   void column(Scratch &, int i, const fcomplex *in, fcomplex *out) const:
//     column i from its naz input samples, divided by the sample scale, to
//     its naz output samples.
// A thread takes one strip of columns at a time, gathers it from the rows,
// filters its columns and scatters the results back; no two threads touch
// the same column. Which thread filters a column, and in which order, does
// not change its result as long as f.column depends on its arguments only.
template <class Filter> void filter_columns(fcomplex *const *image, int nrg, int naz, const Filter &f)
{
    const int team = std::max(1, omp_get_max_threads());
    const int strip = std::clamp(nrg / (strips_per_thread * team), 1, max_strip_columns);
    const int nstrips = (nrg + strip - 1) / strip;
    struct ThreadWork {
        Array1d<fcomplex> columns; // the strip, column k at k*naz
        Array1d<fcomplex> out;     // one filtered column
        typename Filter::Scratch scratch;
    };
    std::vector<ThreadWork> work;
    work.reserve(static_cast<size_t>(team));
    for (int t = 0; t < team; ++t)
        work.push_back(ThreadWork{Array1d<fcomplex>(checked_product(strip, naz)), Array1d<fcomplex>(naz), f.scratch()});
    std::unique_ptr<std::atomic<bool>[]> done(new std::atomic<bool>[static_cast<size_t>(nstrips)]);
    for (int s = 0; s < nstrips; ++s)
        done[s].store(false, std::memory_order_relaxed);
    ColumnProgress progress(nrg);
    int printed = 0; // strips whose counters are printed

    auto run_strip = [&](ThreadWork &w, int s) {
        const int s0 = s * strip, ns = std::min(strip, nrg - s0);
        fcomplex *cols = w.columns.data();
        for (int l = 0; l < naz; ++l) {
            const fcomplex *row = image[l] + s0;
            if (l + prefetch_rows < naz)
                prefetch_strip(image[l + prefetch_rows] + s0, ns, 0);
            for (int k = 0; k < ns; ++k)
                cols[static_cast<int64_t>(k) * naz + l] = fcomplex{row[k].re / sample_scale, row[k].im / sample_scale};
        }
        for (int k = 0; k < ns; ++k) {
            fcomplex *col = cols + static_cast<int64_t>(k) * naz;
            f.column(w.scratch, s0 + k, col, w.out.data());
            std::copy(w.out.data(), w.out.data() + naz, col);
        }
        for (int l = 0; l < naz; ++l) {
            fcomplex *row = image[l] + s0;
            if (l + prefetch_rows < naz)
                prefetch_strip(image[l + prefetch_rows] + s0, ns, 1);
            for (int k = 0; k < ns; ++k)
                row[k] = cols[static_cast<int64_t>(k) * naz + l];
        }
    };

#pragma omp parallel num_threads(team)
    {
        const int t = omp_get_thread_num();
#pragma omp for schedule(dynamic, 1) nowait
        for (int s = 0; s < nstrips; ++s) {
            run_strip(work[t], s);
            done[s].store(true, std::memory_order_release);
            if (t == 0) {
                while (printed < nstrips && done[printed].load(std::memory_order_acquire))
                    ++printed;
                progress.through(std::min(nrg, printed * strip));
            }
        }
    }
    progress.through(nrg);
}

// ---------------------------------------------------------------------
// The burst-mode filter of one column.

// The per-range-sample quantities, one array each.
class SampleBands {
  public:
    explicit SampleBands(int nrg)
        : ka_(nrg), dc1_(nrg), dc2_(nrg), fcmin_(nrg), fcmax_(nrg), lmin_(nrg), lmax_(nrg), nsub_(nrg)
    {
    }
    SampleBand operator[](int i) const
    {
        return SampleBand{ka_[i], dc1_[i], dc2_[i], fcmin_[i], fcmax_[i], lmin_[i], lmax_[i], nsub_[i]};
    }
    void set(int i, const SampleBand &b)
    {
        ka_[i] = b.ka;
        dc1_[i] = b.dc1;
        dc2_[i] = b.dc2;
        fcmin_[i] = b.fcmin;
        fcmax_[i] = b.fcmax;
        lmin_[i] = b.lmin;
        lmax_[i] = b.lmax;
        nsub_[i] = b.nsub;
    }

  private:
    Array1d<float> ka_, dc1_, dc2_, fcmin_, fcmax_, lmin_, lmax_;
    Array1d<int> nsub_;
};

// Filters columns block by block with the sum of the band-pass filters of
// the common bursts. nfft is the same for every column, so the plans are
// made once, on buffers of the alignment every thread's buffers have; each
// column's design goes into its thread's scratch.
class BurstFilter {
  public:
    struct Scratch {
        FftBuffer H;                     // filter sum, then its spectrum
        FftBuffer c;                     // deramping phasors
        FftBuffer r;                     // reramping phasors
        FftBuffer block;                 // block vector
        float proto[filter_length] = {}; // low-pass prototype of the column's bands
        float gain[filter_length] = {};  // window times bandwidth
        // The design the vectors hold: that of every column with these
        // FM rate and Doppler values (the design depends on nothing else).
        bool designed = false;
        float ka = 0, dc1 = 0, dc2 = 0;
        ColumnLayout lay{};
        explicit Scratch(int nfft) : H(nfft), c(nfft), r(nfft), block(nfft) {}
    };

    BurstFilter(const BurstSetup &s, const SampleBands &bands, int naz, float prf)
        : s_(s), bands_(bands), naz_(naz), prf_(prf), zeros_(s.nfft), plan_in_(s.nfft),
          filter_(s.nfft, plan_in_.data(), FFTW_FORWARD, FFTW_ESTIMATE),
          forward_(s.nfft, plan_in_.data(), FFTW_FORWARD, FFTW_ESTIMATE),
          inverse_(s.nfft, plan_in_.data(), FFTW_BACKWARD, FFTW_ESTIMATE)
    {
        kaiser2(kaiser_beta, filter_length, window_ + filter_half);
        std::fill(zeros_.data(), zeros_.data() + s.nfft, fcomplex{0.0f, 0.0f});
    }

    Scratch scratch() const { return Scratch(s_.nfft); }

    void column(Scratch &w, int i, const fcomplex *col, fcomplex *out) const
    {
        const SampleBand b = bands_[i];
        if (!w.designed || !same_bits(b.ka, w.ka) || !same_bits(b.dc1, w.dc1) || !same_bits(b.dc2, w.dc2)) {
            design(b, w);
            w.designed = true;
            w.ka = b.ka;
            w.dc1 = b.dc1;
            w.dc2 = b.dc2;
        }
        filter(w, col, out);
    }

  private:
    // Column design: the spectrum H of the sum of band-pass filters, the
    // deramping phasors c about m = t0 for the lines bs .. bs + nfft - 1,
    // and the reramping phasors r = conj(c) rotated left by 128 positions.
    void design(const SampleBand &b, Scratch &w) const
    {
        const int nfft = s_.nfft;
        w.lay = column_layout(s_, b);
        fcomplex *sum = w.H.data();
        std::fill(sum, sum + nfft, fcomplex{0.0f, 0.0f});
        const float m = s_.t0;
        const float bwc = b.ka * (s_.nbc * s_.T);
        const bool upper = b.dc1 > b.dc2;
        const int k_first = upper ? 1 : 0;
        const int k_last = upper ? b.nsub : b.nsub - 1;
        lowpass_prototype(bwc / prf_, window_, w.proto, w.gain);
        for (int k = k_first; k <= k_last; ++k) {
            const float fc = band_centre(s_, b, m, k) / prf_;
            for (int i = -filter_half; i <= filter_half; ++i) {
                const fcomplex t = band_tap(fc, i, w.proto[i + filter_half], w.gain[i + filter_half]);
                fcomplex &e = sum[tap_index(i, nfft)];
                e.re = e.re + t.re;
                e.im = e.im + t.im;
            }
        }
        filter_.execute(sum);

        const float x = deramp_origin(s_, w.lay.bs, m);
        for (int j = 0; j < nfft; ++j)
            w.c[j] = unit_phasor(static_cast<double>(deramp_phase(s_, b.ka, x, j)));
        for (int j = 0; j < nfft; ++j)
            w.r[j] = conj(w.c[(j + filter_half) % nfft]);
    }

    // Filters one column block by block. col holds the column's samples
    // already divided by the sample scale; out receives the filtered column
    // (lines no block covers stay zero).
    void filter(Scratch &w, const fcomplex *col, fcomplex *out) const
    {
        const int nfft = s_.nfft;
        const int naz = naz_;
        const int64_t ncyc = s_.ncyc;
        const ColumnLayout &lay = w.lay;
        fcomplex *blk = w.block.data();
        const fcomplex *c = w.c.data(), *H = w.H.data(), *r = w.r.data();
        // nfft is a power of two, so multiplying by its reciprocal divides
        // by it exactly.
        const float inv_nfft = 1.0f / static_cast<float>(nfft);
        std::fill(out, out + naz, fcomplex{0.0f, 0.0f});

        // Blocks whose input ends before line 0 are skipped; start at the
        // first one that reaches it.
        int64_t q = std::max<int64_t>(first_block, ceil_div(-lay.be, ncyc));
        for (; q <= last_block; ++q) {
            const int64_t is = lay.bs + q * ncyc, ie = lay.be + q * ncyc;
            if (ie < 0)
                continue;
            if (is >= naz)
                break;
            // A block whose output lines all lie outside the image changes
            // nothing.
            const int64_t os = lay.Ls + q * ncyc, oe = lay.Le + q * ncyc;
            if (oe < 0 || os >= naz)
                continue;
            // Block positions p0 .. p1 hold image lines, the others zero.
            const int p0 = static_cast<int>(std::max<int64_t>(is, 0) - is);
            const int p1 = static_cast<int>(std::min<int64_t>(ie, naz - 1) - is);
            // Output lines inside the image, at block positions j0 .. j1;
            // only they are reramped, the other positions are never read.
            const int j0 = static_cast<int>(std::max<int64_t>(os, 0) - os);
            const int j1 = static_cast<int>(std::min<int64_t>(oe, naz - 1) - os);
            // The block filled while deramped, the output scaled while
            // reramped.
            const fcomplex *zeros = zeros_.data();
            multiply_into(blk, zeros, c, p0);
            multiply_into(blk + p0, col + is + p0, c + p0, p1 - p0 + 1);
            multiply_into(blk + p1 + 1, zeros, c + p1 + 1, nfft - p1 - 1);
            forward_.execute(blk);
            multiply(blk, H, nfft);
            inverse_.execute(blk);
            multiply_scaled_into(out + os + j0, blk + j0, r + j0, j1 - j0 + 1, sample_scale, inv_nfft);
        }
    }

    const BurstSetup s_;
    const SampleBands &bands_;
    const int naz_;
    const float prf_;
    float window_[filter_length]; // Kaiser window of every band-pass filter
    FftBuffer zeros_;             // nfft zeros: block positions outside the image
    FftBuffer plan_in_;           // the array the plans are made on
    const FftPlan filter_, forward_, inverse_;
};

// ---------------------------------------------------------------------
// The call.

// Parameters without a defined result are refused before any file is
// touched.
void refuse_parameters(const char *inputfile, const char *outputfile, int nrg, int naz, float prf, float prf_frac,
                       float nb, float nbg, float nboff, float bsl, const float *kacoeff, const float *dopcoeff1,
                       const float *dopcoeff2)
{
    if (inputfile == nullptr || outputfile == nullptr || kacoeff == nullptr || dopcoeff1 == nullptr ||
        dopcoeff2 == nullptr)
        fail("Error: missing file name or polynomial coefficients\n");
    if (nrg < 1 || naz < 1)
        fail("Error: samples per line and number of lines must be at least 1\n");
    bool finite = std::isfinite(prf) && std::isfinite(prf_frac) && std::isfinite(nb) && std::isfinite(nbg) &&
                  std::isfinite(nboff) && std::isfinite(bsl);
    for (int k = 0; k < 4; ++k)
        finite = finite && std::isfinite(kacoeff[k]) && std::isfinite(dopcoeff1[k]) && std::isfinite(dopcoeff2[k]);
    if (!finite)
        fail("Error: burst timing parameters and polynomial coefficients must be finite numbers\n");
    if (!(prf > 0.0f))
        fail("Error: prf must be positive\n");
}

struct Timing {
    float prf, prf_frac, nb, nbg, nboff, bsl;
    const float *kacoeff, *dopcoeff1, *dopcoeff2;
};

void echo_parameters(const char *inputfile, const char *outputfile, int nrg, const Timing &p, const InputForm &form)
{
    std::printf("\n\ninput parameters:\n");
    std::printf("input file: %s\n", inputfile);
    std::printf("output file: %s\n", outputfile);
    std::printf("nrg: %d\n", nrg);
    std::printf("prf: %f\n", p.prf);
    std::printf("prf_frac: %f\n", p.prf_frac);
    std::printf("nb: %f\n", p.nb);
    std::printf("nbg: %f\n", p.nbg);
    std::printf("nboff: %f\n", p.nboff);
    std::printf("bsl: %f\n", p.bsl);
    const float *k = p.kacoeff, *d1 = p.dopcoeff1, *d2 = p.dopcoeff2;
    std::printf("kacoeff: %f, %f, %f, %f\n", k[0], k[1], k[2], k[3]);
    std::printf("dopcoeff1: %f, %f, %f, %f\n", d1[0], d1[1], d1[2], d1[3]);
    std::printf("dopcoeff2: %f, %f, %f, %f\n", d2[0], d2[1], d2[2], d2[3]);
    echo_input_form(stdout, form);
}

// The burst timing scalars, with the refusals of timings without a result.
BurstSetup burst_timing(const Timing &p)
{
    BurstSetup s;
    switch (burst_setup(p.prf, p.prf_frac, p.nb, p.nbg, p.nboff, p.bsl, &s)) {
    case SetupStatus::ok: break;
    case SetupStatus::cycle_not_positive: fail("Error: burst cycle (burst length + burst gap) must be positive\n");
    case SetupStatus::cycle_under_half_a_line:
        fail("Error: burst cycle (burst length + burst gap) must be at least half a line\n");
    case SetupStatus::cycle_too_long: fail("Error: burst cycle too long\n");
    case SetupStatus::no_burst_start:
        fail("Error: no burst start at or after line 0 within 100000 burst cycles of the burst start line\n");
    }
    return s;
}

// The storage of one call: the per-range-sample quantities and the image.
class BurstImage {
  public:
    BurstImage(int nrg, int naz) : nrg_(nrg), naz_(naz), bands_(nrg), image_(naz, nrg) {}

    // The per-range-sample FM rate, Doppler centroids and admissible band,
    // with both checks.
    void design_bands(const BurstSetup &s, const Timing &p)
    {
        for (int i = 0; i < nrg_; ++i) {
            SampleBand b;
            sample_rates(p.kacoeff, p.dopcoeff1, p.dopcoeff2, i, &b);
            if (i == 0 && sync_too_small(p.nb, p.nboff))
                fail("burst synchronization is too small!\n\n");
            if (!fm_rate_usable(b))
                failf("Error: the azimuth FM rate polynomial must be negative over the whole line (range sample %d)\n",
                      i);
            admissible_band(s, &b);
            if (doppler_too_different(s, b))
                fail("Doppler centroid frequency difference too large!\n\n");
            band_lines(s, &b);
            if (!band_usable(s, b))
                failf("Error: Doppler centroids give no usable filter band at range sample %d\n", i);
            b.nsub = static_cast<int>(band_cycles(s, b));
            bands_.set(i, b);
        }
    }

    void read(FILE *in, const InputForm &form)
    {
        map_pages();
        LineReader reader(in, nrg_, form);
        reader.seek_line(0);
        for (int j = 0; j < naz_; ++j)
            reader.read_line(image_[j]);
    }

    // The memory of a fresh image is mapped page by page as it is first
    // written, which took longer than the reading itself. Asked for in
    // huge pages where the system grants them (fewer faults, and fewer
    // translation misses when columns are gathered across the rows), and
    // touched by all threads before the serial read.
    void map_pages()
    {
        char *base = reinterpret_cast<char *>(image_[0]);
        const int64_t bytes = checked_product(checked_product(sizeof(fcomplex), nrg_), naz_);
        const uintptr_t page = 4096;
        const uintptr_t first = (reinterpret_cast<uintptr_t>(base) + page - 1) & ~(page - 1);
        const uintptr_t end = (reinterpret_cast<uintptr_t>(base) + static_cast<uintptr_t>(bytes)) & ~(page - 1);
#ifdef MADV_HUGEPAGE
        if (end > first)
            madvise(reinterpret_cast<void *>(first), end - first, MADV_HUGEPAGE);
#endif
#pragma omp parallel for schedule(static)
        for (int64_t p = 0; p < bytes; p += static_cast<int64_t>(page))
            base[p] = 0;
    }

    void reverse_all_bytes()
    {
        for (int j = 0; j < naz_; ++j)
            reverse_bytes(image_[j], nrg_);
    }

    // The rows are contiguous: one write of the whole image.
    void write(FILE *out) const
    {
        writedata(image_[0], checked_product(checked_product(sizeof(fcomplex), nrg_), naz_), out);
    }

    const SampleBands &bands() const { return bands_; }
    fcomplex *const *rows() const { return image_.rows(); }

  private:
    const int nrg_, naz_;
    SampleBands bands_;
    Array2d<fcomplex> image_;
};

} // namespace

extern "C" int mbf(const char *inputfile, const char *outputfile, int nrg, int naz, float prf, float prf_frac, float nb,
                   float nbg, float nboff, float bsl, const float *kacoeff, const float *dopcoeff1,
                   const float *dopcoeff2, int byteorder, int64_t imageoffset, int64_t lineoffset)
{
    refuse_parameters(inputfile, outputfile, nrg, naz, prf, prf_frac, nb, nbg, nboff, bsl, kacoeff, dopcoeff1,
                      dopcoeff2);
    FILE *in = openfile(inputfile, "rb");
    refuse_same_file(outputfile, inputfile);
    FILE *out = openfile(outputfile, "wb");

    const Timing timing{prf, prf_frac, nb, nbg, nboff, bsl, kacoeff, dopcoeff1, dopcoeff2};
    const InputForm form{byteorder, imageoffset, lineoffset};
    echo_parameters(inputfile, outputfile, nrg, timing, form);
    check_input_form(form);
    std::printf("file width: %d, file length: %d\n\n", nrg, naz);
    {
        BurstImage work(nrg, naz);
        const BurstSetup s = burst_timing(timing);
        work.design_bands(s, timing);
        std::printf("reading data...\n");
        work.read(in, form);
        if (byteorder != 0) {
            std::printf("swapping bytes...\n");
            work.reverse_all_bytes();
        }
        std::printf("filtering image...\n");
        {
            const BurstFilter filter(s, work.bands(), naz, prf);
            filter_columns(work.rows(), nrg, naz, filter);
        }
        std::printf("writing filtering result...\n");
        work.write(out);
    }
    std::fclose(in);
    close_output(out);
    return 0;
}
