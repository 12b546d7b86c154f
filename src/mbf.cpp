// Burst-mode azimuth filtering: every range column of a burst-mode SLC is
// filtered in azimuth so that only the part of the spectrum shared with a
// second acquisition remains (the common part of the bursts, inside both
// Doppler bands). A column is cut into blocks of one burst cycle plus a
// filter margin; each block is deramped about its reference line, filtered
// in the frequency domain with the sum of the band-pass filters of the
// common bursts, and reramped.
#include "fatal.hpp"
#include "fft_plan.hpp"
#include "image_io.hpp"
#include "kernels.hpp"
#include "mbf_design.hpp"
#include "varnolt.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

using namespace varnolt;
using namespace varnolt::mbf_design;

using burst_filter::sample_scale;
constexpr int first_block = -10000;
constexpr int last_block = 9999;
// Columns gathered from (and scattered to) the rows in one pass over the
// image: up to 256 samples, 2 KiB contiguous bytes of every row, and at most
// an eighth of the line, so that the two strip buffers stay a quarter of the
// image at most.
constexpr int strip_columns = 64;
// Blocks shorter than this are multiplied on the calling thread alone: for
// them the start and end of a parallel loop cost more than the products.
// Every element is computed the same way on any number of threads.
constexpr int parallel_min_nfft = 1 << 15;

using varnolt::mul;

// The element-wise product of a block with c, H or r, shared among the
// threads (long blocks).
void parallel_product(fcomplex *a, const fcomplex *b, int lo, int hi)
{
#pragma omp parallel for schedule(static)
    for (int j = lo; j < hi; ++j)
        a[j] = mul(a[j], b[j]);
}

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

int64_t ceil_div(int64_t a, int64_t b) { return a >= 0 ? (a + b - 1) / b : -((-a) / b); }

// Transform vectors and plans of the column filter. nfft is the same for
// every column, so one set serves the whole image: FFTW_ESTIMATE picks a
// plan from the length and the vectors' alignment alone, so the plans made
// once on these vectors are the ones each column would make.
struct ColumnWork {
    int nfft = 0;
    fcomplex *H = nullptr;       // filter sum, then its spectrum
    float window[filter_length]; // Kaiser window of every band-pass filter
    float proto[filter_length];  // low-pass prototype of the column's bands
    float gain[filter_length];   // window times bandwidth
    fcomplex *c = nullptr;       // deramping phasors
    fcomplex *r = nullptr;       // reramping phasors
    fcomplex *block = nullptr;   // block vector
    fcomplex *zeros = nullptr;   // nfft zeros: block positions outside the image
    std::unique_ptr<FftPlan> filter, forward, inverse;

    explicit ColumnWork(int n) : nfft(n)
    {
        H = array1d_fcomplex(n);
        kaiser2(kaiser_beta, filter_length, window + filter_half);
        c = array1d_fcomplex(n);
        r = array1d_fcomplex(n);
        block = array1d_fcomplex(n);
        zeros = array1d_fcomplex(n);
        std::fill(zeros, zeros + n, fcomplex{0.0f, 0.0f});
        filter = std::make_unique<FftPlan>(n, H, FFTW_FORWARD, FFTW_ESTIMATE);
        forward = std::make_unique<FftPlan>(n, block, FFTW_FORWARD, FFTW_ESTIMATE);
        inverse = std::make_unique<FftPlan>(n, block, FFTW_BACKWARD, FFTW_ESTIMATE);
    }
    ~ColumnWork()
    {
        forward.reset();
        inverse.reset();
        filter.reset();
        free_array1d_fcomplex(H);
        free_array1d_fcomplex(c);
        free_array1d_fcomplex(r);
        free_array1d_fcomplex(block);
        free_array1d_fcomplex(zeros);
    }
    ColumnWork(const ColumnWork &) = delete;
    ColumnWork &operator=(const ColumnWork &) = delete;
};

// Column design: the spectrum H of the sum of band-pass filters, the
// deramping phasors c about m = t0 for the lines bs .. bs + nfft - 1, and
// the reramping phasors r = conj(c) rotated left by 128 positions.
void design_column(const BurstSetup &s, const SampleBand &b, const ColumnLayout &lay, float prf, ColumnWork &w)
{
    const int nfft = w.nfft;
    fcomplex *sum = w.H;
    std::fill(sum, sum + nfft, fcomplex{0.0f, 0.0f});
    const float m = s.t0;
    const float bwc = b.ka * (s.nbc * s.T);
    const bool upper = b.dc1 > b.dc2;
    const int k_first = upper ? 1 : 0;
    const int k_last = upper ? b.nsub : b.nsub - 1;
    lowpass_prototype(bwc / prf, w.window, w.proto, w.gain);
    for (int k = k_first; k <= k_last; ++k) {
        const float fc = band_centre(s, b, m, k) / prf;
        for (int i = -filter_half; i <= filter_half; ++i) {
            const fcomplex t = band_tap(fc, i, w.proto[i + filter_half], w.gain[i + filter_half]);
            fcomplex &e = sum[tap_index(i, nfft)];
            e.re = e.re + t.re;
            e.im = e.im + t.im;
        }
    }
    w.filter->execute();

    const float x = deramp_origin(s, lay.bs, m);
    for (int j = 0; j < nfft; ++j) {
        w.c[j] = unit_phasor(static_cast<double>(deramp_phase(s, b.ka, x, j)));
    }
    for (int j = 0; j < nfft; ++j) {
        const fcomplex &v = w.c[(j + filter_half) % nfft];
        w.r[j] = fcomplex{v.re, -v.im};
    }
}

// Filters one column block by block. col holds the column's samples already
// divided by the sample scale; out receives the filtered column (lines no
// block covers stay zero).
void filter_column(const fcomplex *col, fcomplex *out, int naz, const BurstSetup &s, const ColumnLayout &lay,
                   ColumnWork &w)
{
    const int nfft = w.nfft;
    const int64_t ncyc = s.ncyc;
    fcomplex *blk = w.block;
    const fcomplex *c = w.c, *H = w.H, *r = w.r;
    // nfft is a power of two, so multiplying by its reciprocal divides by it exactly.
    const float inv_nfft = 1.0f / static_cast<float>(nfft);
    const bool parallel = nfft >= parallel_min_nfft;
    std::fill(out, out + naz, fcomplex{0.0f, 0.0f});

    // Blocks whose input ends before line 0 are skipped; start at the first
    // one that reaches it.
    int64_t q = std::max<int64_t>(first_block, ceil_div(-lay.be, ncyc));
    for (; q <= last_block; ++q) {
        const int64_t is = lay.bs + q * ncyc, ie = lay.be + q * ncyc;
        if (ie < 0)
            continue;
        if (is >= naz)
            break;
        // A block whose output lines all lie outside the image changes nothing.
        const int64_t os = lay.Ls + q * ncyc, oe = lay.Le + q * ncyc;
        if (oe < 0 || os >= naz)
            continue;
        // Block positions p0 .. p1 hold image lines, the others zero.
        const int p0 = static_cast<int>(std::max<int64_t>(is, 0) - is);
        const int p1 = static_cast<int>(std::min<int64_t>(ie, naz - 1) - is);
        // Output lines inside the image, at block positions j0 .. j1; only
        // they are reramped, the other positions are never read.
        const int j0 = static_cast<int>(std::max<int64_t>(os, 0) - os);
        const int j1 = static_cast<int>(std::min<int64_t>(oe, naz - 1) - os);
        if (parallel) {
            std::fill(blk, blk + p0, fcomplex{0.0f, 0.0f});
            std::copy(col + is + p0, col + is + p1 + 1, blk + p0);
            std::fill(blk + p1 + 1, blk + nfft, fcomplex{0.0f, 0.0f});
            parallel_product(blk, c, 0, nfft); // deramp
            w.forward->execute();
            parallel_product(blk, H, 0, nfft); // filter
            w.inverse->execute();
            parallel_product(blk, r, j0, j1 + 1); // reramp
            for (int j = j0; j <= j1; ++j)
                out[os + j] = fcomplex{(blk[j].re * sample_scale) * inv_nfft, (blk[j].im * sample_scale) * inv_nfft};
        } else {
            // The same products, the block filled while deramped and the
            // output scaled while reramped.
            multiply_into(blk, w.zeros, c, p0);
            multiply_into(blk + p0, col + is + p0, c + p0, p1 - p0 + 1);
            multiply_into(blk + p1 + 1, w.zeros, c + p1 + 1, nfft - p1 - 1);
            w.forward->execute();
            multiply(blk, H, nfft);
            w.inverse->execute();
            multiply_scaled_into(out + os + j0, blk + j0, r + j0, j1 - j0 + 1, sample_scale, inv_nfft);
        }
    }
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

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

    const InputForm form{byteorder, imageoffset, lineoffset};
    std::printf("\n\ninput parameters:\n");
    std::printf("input file: %s\n", inputfile);
    std::printf("output file: %s\n", outputfile);
    std::printf("nrg: %d\n", nrg);
    std::printf("prf: %f\n", prf);
    std::printf("prf_frac: %f\n", prf_frac);
    std::printf("nb: %f\n", nb);
    std::printf("nbg: %f\n", nbg);
    std::printf("nboff: %f\n", nboff);
    std::printf("bsl: %f\n", bsl);
    std::printf("kacoeff: %f, %f, %f, %f\n", kacoeff[0], kacoeff[1], kacoeff[2], kacoeff[3]);
    std::printf("dopcoeff1: %f, %f, %f, %f\n", dopcoeff1[0], dopcoeff1[1], dopcoeff1[2], dopcoeff1[3]);
    std::printf("dopcoeff2: %f, %f, %f, %f\n", dopcoeff2[0], dopcoeff2[1], dopcoeff2[2], dopcoeff2[3]);
    echo_input_form(stdout, form);
    check_input_form(form);
    std::printf("file width: %d, file length: %d\n\n", nrg, naz);

    // Per-range-sample quantities, the image and the column buffers.
    float *ka = array1d_float(nrg);
    float *dc1 = array1d_float(nrg);
    float *dc2 = array1d_float(nrg);
    float *fcmin = array1d_float(nrg);
    float *fcmax = array1d_float(nrg);
    float *lmin = array1d_float(nrg);
    float *lmax = array1d_float(nrg);
    int *nsub = array1d_int(nrg);
    fcomplex **image = array2d_fcomplex(naz, nrg);
    const int strip = std::clamp(nrg / 8, 1, strip_columns);
    fcomplex *colin = array1d_fcomplex(checked_product(strip, naz));
    fcomplex *colout = array1d_fcomplex(checked_product(strip, naz));

    // Burst timing and the per-range-sample band, with both checks.
    BurstSetup s;
    switch (burst_setup(prf, prf_frac, nb, nbg, nboff, bsl, &s)) {
    case SetupStatus::ok: break;
    case SetupStatus::cycle_not_positive: fail("Error: burst cycle (burst length + burst gap) must be positive\n");
    case SetupStatus::cycle_under_half_a_line:
        fail("Error: burst cycle (burst length + burst gap) must be at least half a line\n");
    case SetupStatus::cycle_too_long: fail("Error: burst cycle too long\n");
    case SetupStatus::no_burst_start:
        fail("Error: no burst start at or after line 0 within 100000 burst cycles of the burst start line\n");
    }
    for (int i = 0; i < nrg; ++i) {
        SampleBand b;
        sample_rates(kacoeff, dopcoeff1, dopcoeff2, i, &b);
        if (i == 0 && sync_too_small(nb, nboff))
            fail("burst synchronization is too small!\n\n");
        if (!fm_rate_usable(b))
            failf("Error: the azimuth FM rate polynomial must be negative over the whole line (range sample %d)\n", i);
        admissible_band(s, &b);
        if (doppler_too_different(s, b))
            fail("Doppler centroid frequency difference too large!\n\n");
        band_lines(s, &b);
        if (!band_usable(s, b))
            failf("Error: Doppler centroids give no usable filter band at range sample %d\n", i);
        ka[i] = b.ka;
        dc1[i] = b.dc1;
        dc2[i] = b.dc2;
        fcmin[i] = b.fcmin;
        fcmax[i] = b.fcmax;
        lmin[i] = b.lmin;
        lmax[i] = b.lmax;
        nsub[i] = static_cast<int>(band_cycles(s, b));
    }

    std::printf("reading data...\n");
    LineReader reader(in, nrg, form);
    reader.seek_line(0);
    for (int j = 0; j < naz; ++j)
        reader.read_line(image[j]);
    if (byteorder != 0) {
        std::printf("swapping bytes...\n");
        for (int j = 0; j < naz; ++j)
            reverse_bytes(image[j], nrg);
    }

    std::printf("filtering image...\n");
    std::unique_ptr<ColumnWork> work;
    ColumnLayout lay{};
    int designed = -1; // the column whose design the work vectors hold
    for (int s0 = 0; s0 < nrg; s0 += strip) {
        const int ns = std::min(strip, nrg - s0);
        for (int l = 0; l < naz; ++l) {
            const fcomplex *row = image[l] + s0;
            if (l + prefetch_rows < naz)
                prefetch_strip(image[l + prefetch_rows] + s0, ns, 0);
            for (int k = 0; k < ns; ++k)
                colin[static_cast<int64_t>(k) * naz + l] = fcomplex{row[k].re / sample_scale, row[k].im / sample_scale};
        }
        for (int k = 0; k < ns; ++k) {
            const int i = s0 + k;
            if ((i + 1) % 100 == 0 || i + 1 == nrg)
                std::fprintf(stderr, "processing: %6d of %6d\r", i + 1, nrg);
            if (i + 1 == nrg)
                std::fprintf(stderr, "\n");
            if (!work)
                work = std::make_unique<ColumnWork>(s.nfft);
            // The design depends on the column only through ka, dc1 and dc2:
            // a column with the same values as the one designed last reuses it.
            if (designed < 0 || !same_bits(ka[i], ka[designed]) || !same_bits(dc1[i], dc1[designed]) ||
                !same_bits(dc2[i], dc2[designed])) {
                SampleBand b{ka[i], dc1[i], dc2[i], fcmin[i], fcmax[i], lmin[i], lmax[i], nsub[i]};
                lay = column_layout(s, b);
                design_column(s, b, lay, prf, *work);
                designed = i;
            }
            filter_column(colin + static_cast<int64_t>(k) * naz, colout + static_cast<int64_t>(k) * naz, naz, s, lay,
                          *work);
        }
        for (int l = 0; l < naz; ++l) {
            fcomplex *row = image[l] + s0;
            if (l + prefetch_rows < naz)
                prefetch_strip(image[l + prefetch_rows] + s0, ns, 1);
            for (int k = 0; k < ns; ++k)
                row[k] = colout[static_cast<int64_t>(k) * naz + l];
        }
    }
    work.reset();

    std::printf("writing filtering result...\n");
    writedata(image[0], checked_product(checked_product(8, nrg), naz), out);

    free_array1d_float(ka);
    free_array1d_float(dc1);
    free_array1d_float(dc2);
    free_array1d_float(fcmin);
    free_array1d_float(fcmax);
    free_array1d_float(lmin);
    free_array1d_float(lmax);
    free_array1d_int(nsub);
    free_array2d_fcomplex(image);
    free_array1d_fcomplex(colin);
    free_array1d_fcomplex(colout);
    std::fclose(in);
    close_output(out);
    return 0;
}
