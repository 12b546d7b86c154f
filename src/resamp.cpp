// Resampling of a secondary complex image onto the grid of a reference
// image. Output sample (i, j) is the secondary image interpolated at line
// i + azoff, sample j + rgoff, the offsets given by two cubic polynomials in
// (j, i - azpos_off) plus optional offset files. The interpolation is a
// separable 9 x 9 sinc x Kaiser kernel; the azimuth step works on the signal
// with its Doppler centroid ramp removed and restores the ramp at the
// interpolated position.
#include "arrays.hpp"
#include "fatal.hpp"
#include "image_io.hpp"
#include "kernel_table.hpp"
#include "kernels.hpp"
#include "row_io.hpp"
#include "varnolt.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <omp.h>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace {

using varnolt::kernel_div;
using varnolt::kernel_extent;
using varnolt::kernel_half;

constexpr double two_pi = 6.283185307179586;
constexpr const char *no_file = "fake";  // offset file name meaning "none"
constexpr int progress_every = 100;      // lines
constexpr int doppler_print_every = 500; // range samples

// Divides kernel[low..high] by its sum, formed in double in increasing index
// order; a zero sum leaves the kernel as it is (a NaN sum does not).
inline void normalize(float *kernel, int64_t low, int64_t high)
{
    double sum = 0.0;
    for (int64_t k = low; k <= high; ++k)
        sum += static_cast<double>(kernel[k]);
    if (sum == 0.0)
        return;
    for (int64_t k = low; k <= high; ++k)
        kernel[k] = static_cast<float>(static_cast<double>(kernel[k]) / sum);
}

// Offset polynomial c0 + c1 x + c2 y + c3 x y + c4 x^2 + c5 y^2 + c6 x y^2
// + c7 x^2 y + c8 x^3 + c9 y^3 in float, split into its y-only parts (one per
// output line) and the rest (one per sample).
struct OffsetPoly {
    const float *c;
    float sy;  // c0 + ((c9 y + c5) y + c2) y
    float cxy; // c3 + c6 y
    float y;

    void set_line(float yy)
    {
        y = yy;
        sy = c[0] + ((c[9] * y + c[5]) * y + c[2]) * y;
        cxy = c[3] + c[6] * y;
    }

    float at(float x) const
    {
        float sx = ((c[8] * x + c[4]) * x + c[1]) * x;
        float sxy = (cxy + c[7] * x) * (x * y);
        return (sy + sx) + sxy;
    }
};

// Doppler centroid [Hz] at the float range position r [samples].
inline float doppler_at(const float *d, float r) { return ((d[0] + d[1] * r) + (d[2] * r) * r) + ((d[3] * r) * r) * r; }

// The nine weights of one kernel for a fraction of `shift` table steps:
// P at 10000 k - shift (clamped to the table), then normalised.
inline void kernel_weights(const float *P, int shift, float *w)
{
    for (int k = -kernel_half; k <= kernel_half; ++k) {
        int64_t t = static_cast<int64_t>(kernel_div) * k - shift;
        t = std::clamp<int64_t>(t, -kernel_extent, kernel_extent);
        w[k] = P[t];
    }
    normalize(w, -kernel_half, kernel_half);
}

// Every interior sample has |frac| <= 0.5 (its position and its nearest
// integer are exact floats within half a sample), so its shifts lie in
// -5000..5000: the normalised weights of all of them are made once.
constexpr int max_shift = kernel_div / 2;
constexpr int weight_sets = 2 * max_shift + 1;
constexpr int taps = 2 * kernel_half + 1;

void build_weight_table(const float *P, float *table)
{
    for (int s = -max_shift; s <= max_shift; ++s)
        kernel_weights(P, s, table + static_cast<int64_t>(s + max_shift) * taps + kernel_half);
}

// Weights for a shift, indexed -4..4: from the table, or made in scratch
// for a shift outside it.
inline const float *weights_for(const float *table, const float *P, int shift, float *scratch)
{
    if (shift >= -max_shift && shift <= max_shift)
        return table + static_cast<int64_t>(shift + max_shift) * taps + kernel_half;
    kernel_weights(P, shift, scratch);
    return scratch;
}

// v[k] = sum over l = -4..4, in that order, of wr[l] * s(azint + k, rgint + l)
// for k = -4..4, each product and sum rounded to float.
inline void range_line(const fcomplex *s, const float *wr, fcomplex &v)
{
    float re = 0.0f, im = 0.0f;
    for (int l = -kernel_half; l <= kernel_half; ++l) {
        re = wr[l] * s[l].re + re;
        im = wr[l] * s[l].im + im;
    }
    v = fcomplex{re, im};
}

inline void range_interpolate(fcomplex *const *img, int azint, int rgint, const float *wr, fcomplex *v)
{
    int k = -kernel_half;
#if defined(__SSE__)
    // Two lines at a time, lanes (re, im) of line k and (re, im) of line
    // k + 1: the same products and sums, four at once.
    for (; k < kernel_half; k += 2) {
        const fcomplex *s0 = img[azint + k] + rgint;
        const fcomplex *s1 = img[azint + k + 1] + rgint;
        __m128 acc = _mm_setzero_ps();
        for (int l = -kernel_half; l <= kernel_half; ++l) {
            // __m64 may alias the samples' floats
            __m128 s = _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64 *>(s0 + l)),
                                    reinterpret_cast<const __m64 *>(s1 + l));
            acc = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(wr[l]), s), acc);
        }
        alignas(16) float r[4];
        _mm_store_ps(r, acc);
        v[k] = fcomplex{r[0], r[1]};
        v[k + 1] = fcomplex{r[2], r[3]};
    }
#endif
    for (; k <= kernel_half; ++k)
        range_line(img[azint + k] + rgint, wr, v[k]);
}

void echo_parameters(const char *slc2, const char *rslc2, const char *rgoff_file, const char *azoff_file, int nrg1,
                     int naz1, int nrg2, int naz2, float prf, const float *dopcoeff, const float *rgcoef,
                     const float *azcoef, float azpos_off, const varnolt::InputForm &form)
{
    std::printf("\n\ninput parameters:\n");
    std::printf("slc2: %s\n", slc2);
    std::printf("rslc2: %s\n", rslc2);
    std::printf("rgoff_file: %s\n", rgoff_file);
    std::printf("azoff_file: %s\n\n", azoff_file);
    std::printf("nrg1: %d\n", nrg1);
    std::printf("naz1: %d\n", naz1);
    std::printf("nrg2: %d\n", nrg2);
    std::printf("naz2: %d\n\n", naz2);
    std::printf("prf: %f\n\n", static_cast<double>(prf));
    for (int k = 0; k < 4; ++k)
        std::printf("dopcoeff[%d]: %e\n", k, static_cast<double>(dopcoeff[k]));
    std::printf("\n");
    for (int k = 0; k < 10; ++k)
        std::printf("rgcoef[%d]: %e\n", k, static_cast<double>(rgcoef[k]));
    std::printf("\n");
    for (int k = 0; k < 10; ++k)
        std::printf("azcoef[%d]: %e\n", k, static_cast<double>(azcoef[k]));
    std::printf("\n");
    std::printf("azpos_off: %f\n\n", static_cast<double>(azpos_off));
    varnolt::echo_input_form(stdout, form);
}

// Opens an offset file, or announces that there is none.
FILE *open_offset_file(const char *name, const char *absent_line)
{
    if (std::strcmp(name, no_file) == 0) {
        std::printf("%s\n", absent_line);
        return nullptr;
    }
    return openfile(name, "rb");
}

struct Files {
    FILE *in, *out, *rgf, *azf; // rgf, azf null when not given
};

// Input, then output (truncated now), then the offset files. An output that
// is one of the inputs is refused before it is truncated.
Files open_files(const char *slc2, const char *rslc2, const char *rgoff_file, const char *azoff_file)
{
    using namespace varnolt;
    Files f{};
    f.in = openfile(slc2, "rb");
    if (same_file(rslc2, f.in))
        fail_same_file(rslc2, slc2);
    if (std::strcmp(rgoff_file, no_file) != 0)
        refuse_same_file(rslc2, rgoff_file);
    if (std::strcmp(azoff_file, no_file) != 0)
        refuse_same_file(rslc2, azoff_file);
    f.out = openfile(rslc2, "wb");
    f.rgf = open_offset_file(rgoff_file, "range offset file not provided");
    f.azf = open_offset_file(azoff_file, "azimuth offset file not provided");
    return f;
}

void close_files(const Files &f)
{
    std::fclose(f.in);
    varnolt::close_output(f.out);
    if (f.rgf != nullptr)
        std::fclose(f.rgf);
    if (f.azf != nullptr)
        std::fclose(f.azf);
}

// An empty grid or image, or a prf that makes every Doppler phase
// undefined, is refused before any work.
void refuse_parameters(const varnolt::InputForm &form, int nrg1, int naz1, int nrg2, int naz2, float prf)
{
    using namespace varnolt;
    check_input_form(form);
    if (nrg1 < 1 || naz1 < 1 || nrg2 < 1 || naz2 < 1)
        failf("Error: image sizes must be at least 1 (nrg1 %d, naz1 %d, nrg2 %d, naz2 %d)\n", nrg1, naz1, nrg2, naz2);
    if (!(std::isfinite(prf) && prf != 0.0f))
        failf("Error: prf must be finite and non-zero (prf %f)\n", static_cast<double>(prf));
}

struct Grid {
    int nrg1, naz1, nrg2, naz2;
    float prf;
    const float *dopcoeff, *rgcoef, *azcoef;
    float azpos_off;
};

// Output lines are made in rounds: the calling thread reads the offset
// lines of a round, the team makes the round's lines (any thread any line,
// each line on one thread), and the calling thread writes them in order,
// while the team makes the next round. A round gives every thread at least
// lines_per_thread lines and samples_per_thread samples, so that it lasts
// tens of milliseconds: a team started for less would spend a noticeable
// part of it starting and waiting, the more so on a busy machine. Every
// line is computed the same way whichever thread makes it.
constexpr int lines_per_thread = 4;
constexpr int64_t samples_per_thread = 1 << 16;

int round_lines(int nrg1, int naz1, int team)
{
    const int64_t per_thread = std::max<int64_t>(lines_per_thread, (samples_per_thread + nrg1 - 1) / nrg1);
    return static_cast<int>(std::min<int64_t>(naz1, per_thread * team));
}

// Output lines i0 .. i1 - 1 of one round and their storage. The lines
// before `end` have their offset lines; end < i1 when the offsets of line
// end could not be read.
struct Round {
    int i0 = 0, i1 = 0, end = 0;
    varnolt::Array1d<float> rg, az; // offset lines, when the file is given
    varnolt::Array1d<fcomplex> out; // output lines

    Round(int lines, int nrg1, bool rg_file, bool az_file)
        : rg(rg_file ? varnolt::Array1d<float>(varnolt::checked_product(lines, nrg1)) : varnolt::Array1d<float>()),
          az(az_file ? varnolt::Array1d<float>(varnolt::checked_product(lines, nrg1)) : varnolt::Array1d<float>()),
          out(varnolt::checked_product(lines, nrg1))
    {
    }
    bool empty() const { return i0 == i1; }
};

// The storage of one call: two rounds of offset and output lines (one
// being made while the other is written), the whole secondary image, the
// kernel table and its normalised weights.
class Resampler {
  public:
    Resampler(const Grid &g, bool rg_file, bool az_file, int team)
        : g_(g), team_(team),
          round_(round_lines(g.nrg1, g.naz1, team)), rounds_{Round(round_, g.nrg1, rg_file, az_file),
                                                             Round(round_, g.nrg1, rg_file, az_file)},
          image_(g.naz2, g.nrg2), weights_(weight_sets * taps)
    {
        build_weight_table(kernel_.P(), weights_.data());
    }

    // The whole secondary image, read once.
    void read_image(FILE *in, const varnolt::InputForm &form)
    {
        varnolt::LineReader reader(in, g_.nrg2, form);
        reader.seek_line(0);
        // Lines without gaps between them (the image's rows lie one after
        // the other in memory too) are read in one call: a call per line
        // costs the page cache about twice the time.
        const int64_t samples = static_cast<int64_t>(g_.naz2) * g_.nrg2;
        if (form.lineoffset == 8 * static_cast<int64_t>(g_.nrg2))
            readdata(image_[0], 8 * samples, in);
        else
            for (int l = 0; l < g_.naz2; ++l)
                reader.read_line(image_[l]);
        if (form.byteorder != 0) {
            std::printf("swapping bytes...\n");
            varnolt::reverse_bytes(image_[0], samples);
        }
    }

    // Every output line, in order, with its progress line on standard
    // error. A failed read or write ends the call in the line where a
    // line-by-line run would meet it, after every line before it: the
    // failure is noted where it happens and reported by the calling
    // thread, after the team's work, in its place among the texts.
    void run(const Files &f)
    {
        Round *cur = &rounds_[0], *prev = &rounds_[1];
        read_round(f, 0, *cur);
        while (!cur->empty() || !prev->empty()) {
            // The round after cur, read while cur is made, goes into the
            // storage of prev once prev is written.
            Round *next = prev;
            const bool more = cur->end == cur->i1 && cur->i1 < g_.naz1;
            int failed_write = -1, unread = -1;
#pragma omp parallel num_threads(team_) if (team_ > 1 && cur->end - cur->i0 > 1)
            {
#pragma omp master
                {
                    failed_write = write_round(f, *prev);
                    if (failed_write < 0) {
                        if (prev->end < prev->i1)
                            unread = prev->end;
                        if (more)
                            read_round(f, cur->i1, *next);
                        else
                            next->i0 = next->i1 = next->end = cur->i1;
                    }
                }
#pragma omp for schedule(dynamic, 1)
                for (int i = cur->i0; i < cur->end; ++i) {
                    const int64_t at = static_cast<int64_t>(i - cur->i0) * g_.nrg1;
                    resample_line(i, f.rgf != nullptr ? cur->rg.data() + at : nullptr,
                                  f.azf != nullptr ? cur->az.data() + at : nullptr, cur->out.data() + at);
                }
            }
            if (failed_write >= 0)
                varnolt::fail_write();
            if (unread >= 0) {
                progress(unread);
                varnolt::fail_read();
            }
            prev = cur;
            cur = next;
        }
        std::fprintf(stderr, "processing line: %6d of %6d\n", g_.naz1, g_.naz1);
    }

  private:
    void progress(int i) const
    {
        if ((i + 1) % progress_every == 0)
            std::fprintf(stderr, "processing line: %6d of %6d\r", i + 1, g_.naz1);
    }

    // Reads the offset lines of output lines i0 .. up to a round, in order
    // (range offsets, then azimuth offsets, of each line), stopping at the
    // first line whose offsets cannot be read whole.
    void read_round(const Files &f, int i0, Round &r) const
    {
        r.i0 = i0;
        r.i1 = std::min(g_.naz1, i0 + round_);
        const size_t bytes = 4 * static_cast<size_t>(g_.nrg1);
        for (r.end = r.i0; r.end < r.i1; ++r.end) {
            const int64_t at = static_cast<int64_t>(r.end - r.i0) * g_.nrg1;
            if (f.rgf != nullptr && std::fread(r.rg.data() + at, bytes, 1, f.rgf) != 1)
                break;
            if (f.azf != nullptr && std::fread(r.az.data() + at, bytes, 1, f.azf) != 1)
                break;
        }
    }

    // Writes the lines of a round that were made, each after its progress
    // line; returns the line whose write failed, or -1.
    int write_round(const Files &f, const Round &r) const
    {
        const size_t bytes = 8 * static_cast<size_t>(g_.nrg1);
        for (int i = r.i0; i < r.end; ++i) {
            progress(i);
            if (std::fwrite(r.out.data() + static_cast<int64_t>(i - r.i0) * g_.nrg1, bytes, 1, f.out) != 1)
                return i;
        }
        return -1;
    }

    // Output line i from its offset lines (null where there is no file).
    void resample_line(int i, const float *rgline, const float *azline, fcomplex *line) const
    {
        using namespace varnolt;
        const float *P = kernel_.P();
        const float *table = weights_.data();
        fcomplex *const *img = image_.rows();
        float wr_store[taps], wa_store[taps];
        fcomplex v_store[taps], e_store[taps], u_store[taps];
        float *wr = wr_store + kernel_half, *wa = wa_store + kernel_half;
        fcomplex *v = v_store + kernel_half; // range-interpolated line values
        fcomplex *e = e_store + kernel_half; // deramp factors
        fcomplex *u = u_store + kernel_half; // deramped line values

        const double prf_d = static_cast<double>(g_.prf);
        const int az_last = g_.naz2 - (kernel_half + 1); // last line whose neighbourhood fits
        const int rg_last = g_.nrg2 - (kernel_half + 1);
        std::memset(line, 0, sizeof(fcomplex) * static_cast<size_t>(g_.nrg1));

        const float yi = static_cast<float>(i);
        const float y = yi - g_.azpos_off;
        OffsetPoly rgp{g_.rgcoef, 0, 0, 0}, azp{g_.azcoef, 0, 0, 0};
        rgp.set_line(y);
        azp.set_line(y);

        for (int j = 0; j < g_.nrg1; ++j) {
            const float x = static_cast<float>(j);
            float rgoff = rgp.at(x);
            if (rgline != nullptr)
                rgoff = rgline[j] + rgoff;
            float azoff = azp.at(x);
            if (azline != nullptr)
                azoff = azline[j] + azoff;
            const float rgpos = x + rgoff;
            const float azpos = yi + azoff;
            const int rgint = roundfi(rgpos);
            const int azint = roundfi(azpos);
            // Only a sample whose whole 9 x 9 neighbourhood lies inside the
            // image is interpolated; NaN and huge positions round to the
            // integer limits and end here.
            if (azint < kernel_half || azint > az_last || rgint < kernel_half || rgint > rg_last)
                continue;
            const float rgfrac = rgpos - static_cast<float>(rgint);
            const float azfrac = azpos - static_cast<float>(azint);
            const float *kr = weights_for(table, P, roundfi(static_cast<float>(kernel_div) * rgfrac), wr);
            const float *ka = weights_for(table, P, roundfi(static_cast<float>(kernel_div) * azfrac), wa);

            // Range interpolation on the nine lines of the neighbourhood.
            range_interpolate(img, azint, rgint, kr, v);

            // Azimuth interpolation of the deramped line values; taps that are
            // exactly zero are left out (no renormalisation).
            float re = 0.0f, im = 0.0f;
            bool any = false;
            double ramp = 0.0; // 2 pi fdc [rad/s] at this sample's range position
            for (int k = -kernel_half; k <= kernel_half; ++k) {
                if (v[k].re == 0.0f && v[k].im == 0.0f)
                    continue;
                if (!any) {
                    ramp = static_cast<double>(doppler_at(g_.dopcoeff, rgpos)) * two_pi;
                    any = true;
                }
                const float phi = static_cast<float>((static_cast<double>(k) * ramp) / prf_d);
                e[k] = unit_phasor(static_cast<double>(phi));
                u[k] = mul(v[k], conj(e[k]));
                re = ka[k] * u[k].re + re;
                im = ka[k] * u[k].im + im;
            }
            // Reramp at the interpolated position.
            if (any) {
                const float phi = static_cast<float>((static_cast<double>(azfrac) * ramp) / prf_d);
                line[j] = mul(fcomplex{re, im}, unit_phasor(static_cast<double>(phi)));
            }
        }
    }

    const Grid g_;
    const int team_;
    const int round_; // output lines per round
    Round rounds_[2];
    varnolt::Array2d<fcomplex> image_;
    const varnolt::KernelTable kernel_;
    varnolt::Array1d<float> weights_;
};

} // namespace

extern "C" void normalize_kernel(float *kernel, int64_t low, int64_t high) { normalize(kernel, low, high); }

extern "C" int resamp(const char *slc2, const char *rslc2, const char *rgoff_file, const char *azoff_file, int nrg1,
                      int naz1, int nrg2, int naz2, float prf, const float *dopcoeff, const float *rgcoef,
                      const float *azcoef, float azpos_off, int byteorder, int64_t imageoffset, int64_t lineoffset,
                      int verbose)
{
    const varnolt::InputForm form{byteorder, imageoffset, lineoffset};
    const Files files = open_files(slc2, rslc2, rgoff_file, azoff_file);
    if (verbose != 0)
        echo_parameters(slc2, rslc2, rgoff_file, azoff_file, nrg1, naz1, nrg2, naz2, prf, dopcoeff, rgcoef, azcoef,
                        azpos_off, form);
    refuse_parameters(form, nrg1, naz1, nrg2, naz2, prf);

    const Grid grid{nrg1, naz1, nrg2, naz2, prf, dopcoeff, rgcoef, azcoef, azpos_off};
    Resampler work(grid, files.rgf != nullptr, files.azf != nullptr, omp_get_max_threads());
    if (verbose != 0) {
        std::printf("\n");
        for (int64_t r = 0; r < nrg2; r += doppler_print_every)
            std::printf("range sample: %5d, doppler centroid frequency: %8.2f Hz\n", static_cast<int>(r),
                        static_cast<double>(doppler_at(dopcoeff, static_cast<float>(r))));
        std::printf("\n");
    }
    work.read_image(files.in, form);
    work.run(files);
    close_files(files);
    return 0;
}
