// Range sub-band filtering: every line of a complex image is filtered with
// nout complex band-pass filters by overlap-save blocks in the frequency
// domain, each output optionally shifted back to zero centre frequency.
// Frequencies are fractions of the range sampling rate (cycles/sample),
// positions are in samples.
//
// Block geometry (half = (nfilter - 1)/2): a block takes nin = nfft - half
// input samples followed by zeros, so that its circular convolution with
// the zero-phase filter equals the linear one at positions 0 .. nin - 1;
// consecutive blocks start step = nfft - 3*half samples apart and each
// supplies the step samples that see only true input (the first and the
// last block also supply the line's ends, filtered against zeros).
#include "fatal.hpp"
#include "fft_plan.hpp"
#include "image_io.hpp"
#include "kernels.hpp"
#include "varnolt.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <omp.h>
#include <sys/stat.h>

namespace {

using varnolt::mul;

// The FFT buffers start on a 64-byte boundary inside a slightly longer
// array, so that FFTW can use its widest vector code on them.
constexpr int64_t kAlignSlack = 64 / sizeof(fcomplex);

fcomplex *aligned(fcomplex *p)
{
    auto a = reinterpret_cast<uintptr_t>(p);
    return reinterpret_cast<fcomplex *>((a + 63) & ~static_cast<uintptr_t>(63));
}

// Parameters that no valid call has (no names, no samples, numbers that are
// not finite) are refused before any output file is created.
void refuse_invalid_parameters(int nrg, int naz, int nout, const char **outputfile, const float *bw, const float *fc,
                               float beta, int keep_fc, float rgpos_off)
{
    using varnolt::fail;
    using varnolt::failf;
    if (outputfile == nullptr || bw == nullptr || fc == nullptr)
        fail("Error: output file names, bandwidths and centre frequencies are needed for every output\n");
    if (nrg < 1)
        failf("Error: file width %d must be at least 1\n", nrg);
    if (naz < 0)
        failf("Error: file length %d must not be negative\n", naz);
    bool shifted = false;
    for (int k = 0; k < nout; ++k) {
        if (outputfile[k] == nullptr)
            failf("Error: output file %d has no name\n", k);
        if (!std::isfinite(bw[k]) || !std::isfinite(fc[k]))
            failf("Error: bandwidth and centre frequency of output %d must be finite numbers\n", k);
        shifted = shifted || fc[k] != 0.0f;
    }
    if (!std::isfinite(beta))
        fail("Error: the Kaiser window parameter must be a finite number\n");
    if (keep_fc == 0 && shifted && !std::isfinite(rgpos_off))
        fail("Error: the range position offset must be a finite number\n");
}

// A zero bandwidth (0/0 in the sinc) or a Kaiser parameter beyond the
// single-precision range of the window gives taps that are not numbers;
// such a filter is refused instead of filling the outputs with NaN.
void refuse_non_finite_taps(const fcomplex *filter, int nfft, int k, float bw, float beta)
{
    for (int i = 0; i < nfft; ++i)
        if (!std::isfinite(filter[i].re) || !std::isfinite(filter[i].im))
            varnolt::failf("Error: the filter of output %d is not finite (bandwidth %g, Kaiser parameter %g)\n", k,
                           static_cast<double>(bw), static_cast<double>(beta));
}

// True when the name is a regular file already opened as out.
bool same_regular_file(const char *name, FILE *out)
{
    struct stat st;
    return varnolt::same_file(name, out) && stat(name, &st) == 0 && S_ISREG(st.st_mode);
}

// Opens the outputs in order. An output that is the input is refused
// before it is truncated; so is an output that is a regular file opened
// before it as another output (two streams would overwrite each other's
// lines).
void open_outputs(FILE **out, int nout, const char **outputfile, FILE *in, const char *inputfile)
{
    for (int k = 0; k < nout; ++k) {
        if (varnolt::same_file(outputfile[k], in))
            varnolt::fail_same_file(outputfile[k], inputfile);
        for (int m = 0; m < k; ++m)
            if (same_regular_file(outputfile[k], out[m]))
                varnolt::failf("Error: output file %s is also output file %s\n", outputfile[k], outputfile[m]);
        out[k] = openfile(outputfile[k], "wb");
    }
}

// The unit phasors exp(-i 2 pi fc (j + rgpos_off)) of the shift back to zero
// centre frequency, j = 0 .. nrg - 1: the position in single precision, the
// angle in double rounded to single, its cosine and sine rounded to single.
// An angle beyond the single-precision range has no phasor: refused.
void shift_phasors(fcomplex *ph, int nrg, float fc, float rgpos_off)
{
    const double w = -static_cast<double>(fc) * (2.0 * M_PI);
    for (int j = 0; j < nrg; ++j) {
        float p = static_cast<float>(j) + rgpos_off;
        float angle = static_cast<float>(static_cast<double>(p) * w);
        if (!std::isfinite(angle))
            varnolt::failf("Error: the range position offset %g is too large for the phase of the shift\n",
                           static_cast<double>(rgpos_off));
        ph[j] = varnolt::unit_phasor(static_cast<double>(angle));
    }
}

// The per-line loops over the samples of a line, split statically over the
// OpenMP team; each iteration touches sample j only. shift_line and
// final_scale share the work of an enclosing parallel region.
//
// A line's loops are short (tens of microseconds for 8192 samples) and run
// twice per line, so the team is sized by the work: every thread gets at
// least samples_per_thread samples, and a line narrower than two threads'
// worth runs on the calling thread alone. A larger team costs more to start
// and join than it saves, and on a machine busy with other work every line
// waits for the team's slowest thread (a full team of 15 measured 6 to over
// 30 times slower than one thread on a shared machine). The results are the
// same bits on any number of threads.
constexpr int samples_per_thread = 8192;

int line_team(int nrg) { return std::clamp(nrg / samples_per_thread, 1, std::max(1, omp_get_max_threads())); }

// mask[j] = 1 where sample j is non-zero, and that sample scaled by 1/10000
// (the factor in double, each product rounded to single); else mask[j] = 0.
// A zero sample is scaled as well: a zero times the factor is the same zero.
VARNOLT_CLONES void mask_and_prescale(fcomplex *line, int *mask, int nrg, int team)
{
    const double prescale = 1.0 / 10000.0;
#pragma omp parallel for simd schedule(static) num_threads(team) if (team > 1)
    for (int j = 0; j < nrg; ++j) {
        const fcomplex v = line[j];
        mask[j] = static_cast<int>(v.re != 0.0f) | static_cast<int>(v.im != 0.0f);
        line[j].re = static_cast<float>(static_cast<double>(v.re) * prescale);
        line[j].im = static_cast<float>(static_cast<double>(v.im) * prescale);
    }
}

// Output line times the shift's phasors (all threads are done with the
// line when it returns).
VARNOLT_CLONES void shift_line(fcomplex *o, const fcomplex *ph, int nrg)
{
#pragma omp for simd schedule(static)
    for (int j = 0; j < nrg; ++j)
        o[j] = mul(o[j], ph[j]);
}

// Output line times 10000/nfft where the input was non-zero, else zero
// (the product's bits kept or cleared by the mask, which is 0 or 1).
VARNOLT_CLONES void final_scale(fcomplex *o, const int *mask, int nrg, float scale)
{
#pragma omp for simd schedule(static) nowait
    for (int j = 0; j < nrg; ++j) {
        const uint32_t keep = 0u - static_cast<uint32_t>(mask[j]);
        const fcomplex v = o[j];
        o[j].re = std::bit_cast<float>(std::bit_cast<uint32_t>(v.re * scale) & keep);
        o[j].im = std::bit_cast<float>(std::bit_cast<uint32_t>(v.im * scale) & keep);
    }
}

} // namespace

extern "C" int rg_filter(const char *inputfile, int nrg, int naz, int nout, const char **outputfile, const float *bw,
                         const float *fc, int nfilter, int nfft, float beta, int keep_fc, float rgpos_off,
                         int byteorder, int64_t imageoffset, int64_t lineoffset)
{
    using namespace varnolt;

    if (inputfile == nullptr)
        fail("Error: no input file name\n");
    FILE *in = openfile(inputfile, "rb");
    std::printf("file width: %d, file length: %d\n\n", nrg, naz);
    if (nout < 1)
        fail("there should be at least one output file!\n");
    refuse_invalid_parameters(nrg, naz, nout, outputfile, bw, fc, beta, keep_fc, rgpos_off);

    FILE **out = array1d_FILE(nout);
    open_outputs(out, nout, outputfile, in, inputfile);

    if (nfilter <= 2)
        failf("filter length: %d too small!\n", nfilter);
    if (nfilter % 2 == 0)
        fail("filter length must be odd!\n");

    const InputForm form{byteorder, imageoffset, lineoffset};
    echo_input_form(stdout, form);
    check_input_form(form);

    // Block geometry, in 64-bit arithmetic (3*half overflows 32 bits for
    // the longest filters).
    const int64_t half = (nfilter - 1) / 2;
    const int64_t nin = nfft - half;
    if (nin < 1)
        fail("fft length too small compared with filter length!\n");
    const int64_t step = nfft - 3 * half;
    if (step < 1)
        failf("fft length %d too small for filter length %d: it must be larger than %lld!\n", nfft, nfilter,
              static_cast<long long>(3 * half));
    int64_t nblocks = 1;
    if (nrg - 2 * half > 0) {
        const int64_t q = (nrg - 2 * half) / step;
        nblocks = q + (nrg - q * step != 2 * half ? 1 : 0);
    }
    const int64_t nlast = nrg - (nblocks - 1) * step;

    // Working storage.
    fcomplex **spectrum = array2d_fcomplex(nout, nfft);
    fcomplex *line = array1d_fcomplex(nrg);
    fcomplex **outline = array2d_fcomplex(nout, nrg);
    fcomplex *block_store = array1d_fcomplex(nfft + kAlignSlack);
    fcomplex *product_store = array1d_fcomplex(nfft + kAlignSlack);
    fcomplex *design_store = array1d_fcomplex(nfft + kAlignSlack);
    fcomplex *block = aligned(block_store);
    fcomplex *product = aligned(product_store);
    fcomplex *design = aligned(design_store);
    int *mask = array1d_int(nrg);

    // The shift's phasors depend on the sample and the output only, so they
    // are made once here instead of once per line.
    int nshifted = 0;
    for (int k = 0; k < nout; ++k)
        if (keep_fc == 0 && fc[k] != 0.0f)
            ++nshifted;
    fcomplex **phasor = nshifted > 0 ? array2d_fcomplex(nout, nrg) : nullptr;

    // Plans before any buffer holds data (measuring overwrites the buffer).
    FftPlan forward(nfft, block, FFTW_FORWARD, FFTW_MEASURE);
    FftPlan inverse(nfft, product, FFTW_BACKWARD, FFTW_MEASURE);
    FftPlan design_plan(nfft, design, FFTW_FORWARD, FFTW_ESTIMATE);

    // Filter spectra: zero-phase filters (centre tap at index 0).
    for (int k = 0; k < nout; ++k) {
        bandpass_filter(bw[k], fc[k], nfilter, nfft, static_cast<int>(half), beta, design);
        refuse_non_finite_taps(design, nfft, k, bw[k], beta);
        design_plan.execute();
        std::memcpy(spectrum[k], design, sizeof(fcomplex) * static_cast<size_t>(nfft));
    }
    design_plan.destroy();

    if (phasor != nullptr)
        for (int k = 0; k < nout; ++k)
            if (fc[k] != 0.0f)
                shift_phasors(phasor[k], nrg, fc[k], rgpos_off);

    LineReader reader(in, nrg, form);
    if (imageoffset != 0)
        reader.seek_line(0);

    const float scale = 10000.0f / static_cast<float>(nfft);
    const int team = line_team(nrg);
    const size_t line_bytes = sizeof(fcomplex) * static_cast<size_t>(nrg);

    for (int l = 0; l < naz; ++l) {
        if ((l + 1) % 1000 == 0 || l + 1 == naz)
            std::fprintf(stderr, "processing line: %6d of %6d\r", l + 1, naz);
        if (l + 1 == naz)
            std::fprintf(stderr, "\n\n");

        reader.read_line(line);
        if (byteorder != 0)
            reverse_bytes(line, nrg);

        mask_and_prescale(line, mask, nrg, team);

        // Overlap-save blocks.
        for (int64_t b = 0; b < nblocks; ++b) {
            const bool last = b == nblocks - 1;
            const int64_t start = b * step;
            const int64_t count = nblocks == 1 ? nrg : (last ? nlast : nin);
            std::memcpy(block, line + start, sizeof(fcomplex) * static_cast<size_t>(count));
            std::memset(static_cast<void *>(block + count), 0, sizeof(fcomplex) * static_cast<size_t>(nfft - count));
            forward.execute();

            // Buffer positions first .. end - 1 go to the line from start + first.
            const int64_t first = b == 0 ? 0 : half;
            const int64_t end = nblocks == 1 ? nrg : (last ? nlast : half + step);
            for (int k = 0; k < nout; ++k) {
                multiply_into(product, spectrum[k], block, nfft); // one filter spectrum times the block's
                inverse.execute();
                std::memcpy(outline[k] + start + first, product + first,
                            sizeof(fcomplex) * static_cast<size_t>(end - first));
            }
        }

        // Shift back to zero centre frequency, then the final scale; one
        // parallel region for all outputs.
#pragma omp parallel num_threads(team) if (team > 1)
        for (int k = 0; k < nout; ++k) {
            if (keep_fc == 0 && fc[k] != 0.0f)
                shift_line(outline[k], phasor[k], nrg);
            final_scale(outline[k], mask, nrg, scale);
        }
        for (int k = 0; k < nout; ++k)
            writedata(outline[k], static_cast<int64_t>(line_bytes), out[k]);
    }

    forward.destroy();
    inverse.destroy();
    free_array2d_fcomplex(spectrum);
    free_array1d_fcomplex(line);
    free_array2d_fcomplex(outline);
    free_array1d_fcomplex(block_store);
    free_array1d_fcomplex(product_store);
    free_array1d_fcomplex(design_store);
    free_array1d_int(mask);
    if (phasor != nullptr)
        free_array2d_fcomplex(phasor);
    std::fclose(in);
    for (int k = 0; k < nout; ++k)
        close_output(out[k]);
    free_array1d_FILE(out);
    return 0;
}
