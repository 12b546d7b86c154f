// Burst-mode azimuth filtering: every range column of a burst-mode SLC is
// filtered in azimuth so that only the part of the spectrum shared with a
// second acquisition remains (the common part of the bursts, inside both
// Doppler bands). A column is cut into blocks of one burst cycle plus a
// filter margin; each block is deramped about its reference line, filtered
// in the frequency domain with the sum of the band-pass filters of the
// common bursts, and reramped.
//
// The call of both modes is here: mbf, whose filter is below, and
// mbf_common_band, whose filter is in mbf_common_band.cpp. Columns are
// independent: the image is held in memory, strips of columns are
// filtered in parallel by the column loop of mbf_columns.hpp (each thread
// with its own column design and transform buffers, all running the same
// plans), and the image is read and written on the calling thread. A
// column's result depends on its samples and its FM rate and Doppler
// values alone, so the output is the same bits on any number of threads.
#include "arrays.hpp"
#include "fatal.hpp"
#include "fft_plan.hpp"
#include "image_io.hpp"
#include "kernels.hpp"
#include "mbf_columns.hpp"
#include "mbf_design.hpp"
#include "varnolt.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

// ---------------------------------------------------------------------
// The burst-mode filter of one column.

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
        for (int k = k_first; k <= k_last; ++k)
            add_band(sum, nfft, band_centre(s_, b, m, k) / prf_, w.proto, w.gain);
        filter_.execute(sum);
        deramp_phasors(s_, b.ka, w.lay.bs, m, w.c.data(), w.r.data());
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
    // with both checks; in the common-band mode (tc its common burst
    // centre) also the check that the column's layout is usable.
    void design_bands(const BurstSetup &s, const Timing &p, Band band, float tc)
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
            CommonLayout lay;
            if (!band_usable(s, b) || (band == Band::common && !common_layout(s, tc, p.prf, b, &lay)))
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

// One call in either mode: the files opened, the echo, the refusals, the
// storage and then the loop over the columns.
int filter_image(const char *inputfile, const char *outputfile, int nrg, int naz, const Timing &timing,
                 const InputForm &form, Band band)
{
    refuse_parameters(inputfile, outputfile, nrg, naz, timing.prf, timing.prf_frac, timing.nb, timing.nbg, timing.nboff,
                      timing.bsl, timing.kacoeff, timing.dopcoeff1, timing.dopcoeff2);
    FILE *in = openfile(inputfile, "rb");
    refuse_same_file(outputfile, inputfile);
    FILE *out = openfile(outputfile, "wb");

    echo_parameters(inputfile, outputfile, nrg, timing, form);
    if (band == Band::common)
        std::printf("band: common to both Doppler bands\n");
    check_input_form(form);
    std::printf("file width: %d, file length: %d\n\n", nrg, naz);
    {
        BurstImage work(nrg, naz);
        const BurstSetup s = burst_timing(timing);
        const float tc = pair_centre(s, timing.bsl, timing.nboff);
        work.design_bands(s, timing, band, tc);
        std::printf("reading data...\n");
        work.read(in, form);
        if (form.byteorder != 0) {
            std::printf("swapping bytes...\n");
            work.reverse_all_bytes();
        }
        std::printf("filtering image...\n");
        if (band == Band::bursts) {
            const BurstFilter filter(s, work.bands(), naz, timing.prf);
            filter_columns(work.rows(), nrg, naz, filter);
        } else {
            filter_common_band(work.rows(), nrg, naz, s, work.bands(), timing.prf, tc);
        }
        std::printf("writing filtering result...\n");
        work.write(out);
    }
    std::fclose(in);
    close_output(out);
    return 0;
}

} // namespace

extern "C" int mbf(const char *inputfile, const char *outputfile, int nrg, int naz, float prf, float prf_frac, float nb,
                   float nbg, float nboff, float bsl, const float *kacoeff, const float *dopcoeff1,
                   const float *dopcoeff2, int byteorder, int64_t imageoffset, int64_t lineoffset)
{
    const Timing timing{prf, prf_frac, nb, nbg, nboff, bsl, kacoeff, dopcoeff1, dopcoeff2};
    return filter_image(inputfile, outputfile, nrg, naz, timing, InputForm{byteorder, imageoffset, lineoffset},
                        Band::bursts);
}

extern "C" int mbf_common_band(const char *inputfile, const char *outputfile, int nrg, int naz, float prf,
                               float prf_frac, float nb, float nbg, float nboff, float bsl, const float *kacoeff,
                               const float *dopcoeff1, const float *dopcoeff2, int byteorder, int64_t imageoffset,
                               int64_t lineoffset)
{
    const Timing timing{prf, prf_frac, nb, nbg, nboff, bsl, kacoeff, dopcoeff1, dopcoeff2};
    return filter_image(inputfile, outputfile, nrg, naz, timing, InputForm{byteorder, imageoffset, lineoffset},
                        Band::common);
}
