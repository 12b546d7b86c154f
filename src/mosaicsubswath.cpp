// Subswath mosaicking: the complex images of adjacent subswaths, in range
// order, joined line by line into one wider image. Each subswath is placed
// by an azimuth offset (its first line's position in the mosaic) and a range
// offset (its first sample's position in the previous subswath), may be
// rotated by a constant phase, and every overlap of two neighbours is merged
// by a mode of its own. On request every pair of neighbours also writes an
// overlap file with the co-located valid samples of both subswaths.
#include "fatal.hpp"
#include "image_io.hpp"
#include "kernels.hpp"
#include "varnolt.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace {

using varnolt::fail;
using varnolt::failf;

// A part is non-zero when it does not compare equal to 0 (-0 is zero, NaN
// is not). A sample is present (data, not a gap) unless both its parts are
// zero, the rule of look: samples quantised from integers often have one
// zero part. The merge modes choose and average by presence; the overlap
// files keep the stricter rule and store only pairs whose four parts are
// non-zero (valid).
inline bool present(fcomplex a) { return a.re != 0.0f || a.im != 0.0f; }

inline bool both_present(fcomplex a, fcomplex b) { return present(a) && present(b); }

inline bool both_valid(fcomplex a, fcomplex b) { return a.re != 0.0f && a.im != 0.0f && b.re != 0.0f && b.im != 0.0f; }

inline fcomplex sum(fcomplex a, fcomplex b) { return fcomplex{a.re + b.re, a.im + b.im}; }

void fill(fcomplex *x, int64_t n, fcomplex value)
{
    if (value.re == 0.0f && value.im == 0.0f && !std::signbit(value.re) && !std::signbit(value.im)) {
        std::memset(x, 0, static_cast<size_t>(n) * sizeof(fcomplex));
        return;
    }
    for (int64_t i = 0; i < n; ++i)
        x[i] = value;
}

void copy(fcomplex *dst, const fcomplex *src, int64_t n)
{
    if (n > 0)
        std::memcpy(dst, src, static_cast<size_t>(n) * sizeof(fcomplex));
}

// The amplitude-matched cross-fade of sample n (1..N) of a merged part of N
// samples: B scaled by g = |A| / |B| to the amplitude of A, the weight of A
// falling from (N - 0.5)/N to 0.5/N while that of g*B rises.
inline fcomplex crossfade(fcomplex a, fcomplex b, int64_t n, int64_t N)
{
    float pa = a.re * a.re + a.im * a.im;
    float pb = b.re * b.re + b.im * b.im;
    float q = pa / pb;
    float g = static_cast<float>(std::sqrt(static_cast<double>(q)));
    double wa = static_cast<double>(N - n) + 0.5;
    double wb = static_cast<double>(g) * (static_cast<double>(n) - 0.5);
    double dn = static_cast<double>(N);
    fcomplex r;
    r.re = static_cast<float>((wa * static_cast<double>(a.re) + static_cast<double>(b.re) * wb) / dn);
    r.im = static_cast<float>((wa * static_cast<double>(a.im) + static_cast<double>(b.im) * wb) / dn);
    return r;
}

// Output samples nedge .. ovr - nedge - 1 of an overlap of ovr samples,
// from A (the right end of subswath k) and B (the left end of subswath
// k + 1), both indexed from the start of the overlap.
void merge(fcomplex *out, const fcomplex *a, const fcomplex *b, int64_t nedge, int64_t ovr, int mode)
{
    const int64_t lo = nedge, hi = ovr - nedge, N = hi - lo;
    switch (mode) {
    case 0: { // nearest: the subswath of this half of the overlap where present
        const int64_t half = ovr / 2;
        int64_t s = lo;
        for (; s < hi && s < half; ++s)
            out[s] = present(a[s]) ? a[s] : b[s];
        for (; s < hi; ++s)
            out[s] = present(b[s]) ? b[s] : a[s];
        break;
    }
    case 1: copy(out + lo, a + lo, N); break;
    case 2: copy(out + lo, b + lo, N); break;
    case 3: // average where both are present, else the sum
        for (int64_t s = lo; s < hi; ++s) {
            fcomplex r = sum(a[s], b[s]);
            if (both_present(a[s], b[s])) {
                r.re = static_cast<float>(static_cast<double>(r.re) / 2.0);
                r.im = static_cast<float>(static_cast<double>(r.im) / 2.0);
            }
            out[s] = r;
        }
        break;
    default: // cross-fade where both are present, else the sum
        for (int64_t s = lo; s < hi; ++s)
            out[s] = both_present(a[s], b[s]) ? crossfade(a[s], b[s], s - lo + 1, N) : sum(a[s], b[s]);
        break;
    }
}

// The records of one overlap file for one line: the N samples of both
// subswaths in the merged part where all four parts are non-zero, 0 + 0i
// elsewhere.
void overlap_records(fcomplex *r1, fcomplex *r2, const fcomplex *a, const fcomplex *b, int64_t N)
{
    const fcomplex zero{0.0f, 0.0f};
    for (int64_t i = 0; i < N; ++i) {
        bool v = both_valid(a[i], b[i]);
        r1[i] = v ? a[i] : zero;
        r2[i] = v ? b[i] : zero;
    }
}

// Lines at least as long as a stream buffer move between file and memory
// without one: one system call and one copy per line. Shorter lines keep
// the buffer, which gathers several of them per system call.
void unbuffered_for_lines(FILE *fp, int64_t line_bytes)
{
    if (line_bytes >= BUFSIZ)
        std::setvbuf(fp, nullptr, _IONBF, 0);
}

// "%d-%d.int" for the pair (k, k + 1).
struct OverlapName {
    char text[32];
    explicit OverlapName(int k) { std::snprintf(text, sizeof text, "%d-%d.int", k, k + 1); }
};

} // namespace

extern "C" int mosaicsubswath(const char *outputfile, int nrgout, int nazout, int nedge, int no_ovfiles, int nswath,
                              const char **inputfile, const int *nrgin, const int *nrgoff, const int *nazoff,
                              const float *phc, const int *ovflag)
{
    using namespace varnolt;

    // Parameters that leave nothing to mosaic, or nothing to read from, are
    // refused before any file is touched.
    if (outputfile == nullptr)
        fail("Error: no output file name\n");
    if (nswath < 1)
        failf("Error: number of subswaths must be at least 1: %d\n", nswath);
    if (inputfile == nullptr || nrgin == nullptr || nrgoff == nullptr || nazoff == nullptr || phc == nullptr ||
        (nswath > 1 && ovflag == nullptr))
        fail("Error: missing subswath parameter array\n");
    if (nrgout < 1)
        failf("Error: samples per output line must be at least 1: %d\n", nrgout);
    if (nazout < 0)
        failf("Error: number of output lines must not be negative: %d\n", nazout);
    if (nedge < 0)
        failf("Error: number of edge samples must not be negative: %d\n", nedge);
    for (int k = 0; k < nswath; ++k) {
        if (inputfile[k] == nullptr)
            failf("Error: no file name for subswath %d\n", k);
        if (nrgin[k] < 1)
            failf("Error: samples per line of subswath %d must be at least 1: %d\n", k, nrgin[k]);
    }
    // Creating the mosaic truncates it: a name that is one of the subswath
    // files is refused before that.
    for (int k = 0; k < nswath; ++k)
        refuse_same_file(outputfile, inputfile[k]);

    FILE *out = openfile(outputfile, "wb");
    unbuffered_for_lines(out, 8 * static_cast<int64_t>(nrgout));
    FILE **in = array1d_FILE(nswath);
    int *nazin = array1d_int(nswath);
    FILE **ovfp = array1d_FILE(nswath - 1);

    for (int k = 0; k < nswath; ++k) {
        in[k] = openfile(inputfile[k], "rb");
        unbuffered_for_lines(in[k], 8 * static_cast<int64_t>(nrgin[k]));
        // A subswath name that only came to exist as the mosaic just created.
        if (same_file(inputfile[k], out))
            fail_same_file(outputfile, inputfile[k]);
        int64_t lines = file_length(in[k], nrgin[k], 8);
        if (nrgoff[k] > 0)
            failf("Error: positive range offset: %d\n\n", nrgoff[k]);
        if (nazoff[k] > 0)
            failf("Error: positive azimuth offset: %d\n\n", nazoff[k]);
        int64_t last = lines - nazoff[k];
        if (nazout < last)
            failf("Error: ouput length < nazin[%d] - nazoff[%d], %d, %lld\n\n", k, k, nazout,
                  static_cast<long long>(last));
        nazin[k] = static_cast<int>(lines); // lines <= nazout + nazoff[k]: fits
    }

    // Geometry of the output line, pair by pair in the order the first line
    // is built. An overlap narrower than 2*nedge is reported there, while the
    // first line is built; up to it, overlaps on both sides wider than a
    // subswath, an overlap wider than the next subswath and a mosaic wider
    // than the output line are refused here, since they would place samples
    // outside the line buffers.
    const int64_t two_edge = 2 * static_cast<int64_t>(nedge);
    int narrow = -1; // the first pair whose overlap is narrower than 2*nedge
    {
        int64_t p = 0;
        for (int k = 0; k < nswath; ++k) {
            int64_t ovl = k > 0 ? static_cast<int64_t>(nrgin[k - 1]) + nrgoff[k] : 0;
            int64_t ovr = 0;
            if (k + 1 < nswath) {
                ovr = static_cast<int64_t>(nrgin[k]) + nrgoff[k + 1];
                if (ovr < two_edge) {
                    narrow = k;
                    break;
                }
            }
            int64_t mid = nrgin[k] - ovl - ovr;
            if (mid < 0)
                failf("Error: overlaps of subswath %d with its neighbours (%lld and %lld samples) exceed its %d "
                      "samples\n",
                      k, static_cast<long long>(ovl), static_cast<long long>(ovr), nrgin[k]);
            if (k + 1 < nswath && ovr > nrgin[k + 1])
                failf("Error: overlap between subswath: %d and %d (%lld samples) wider than subswath %d (%d "
                      "samples)\n",
                      k, k + 1, static_cast<long long>(ovr), k + 1, nrgin[k + 1]);
            p += mid + ovr;
            if (p > nrgout)
                failf("Error: subswath %d ends at output sample %lld, beyond the output line of %d samples\n", k,
                      static_cast<long long>(p - 1), nrgout);
        }
    }

    int W = nrgin[0];
    for (int k = 1; k < nswath; ++k)
        if (nrgin[k] > W)
            W = nrgin[k];
    fcomplex **line = array2d_fcomplex(nswath, W);
    fcomplex *outline = array1d_fcomplex(nrgout);
    fcomplex **ov1 = array2d_fcomplex(nswath - 1, W);
    fcomplex **ov2 = array2d_fcomplex(nswath - 1, W);

    const bool write_ov = no_ovfiles == 0;
    if (write_ov) {
        for (int k = 0; k + 1 < nswath; ++k) {
            OverlapName name(k);
            // Creating it truncates it: neither a subswath file nor the mosaic.
            struct stat st;
            if (stat(name.text, &st) == 0) {
                for (int j = 0; j < nswath; ++j)
                    if (same_file(name.text, in[j]))
                        fail_same_file(name.text, inputfile[j]);
                if (same_file(name.text, out))
                    failf("Error: overlap file %s is the output file %s\n", name.text, outputfile);
            }
            ovfp[k] = openfile(name.text, "wb");
        }
    }

    // Every sample of the mosaic's extent is rewritten on every line; the
    // samples beyond it stay 0 + 0i.
    std::memset(outline, 0, static_cast<size_t>(nrgout) * sizeof(fcomplex));
    const fcomplex zero{0.0f, 0.0f};
    const int last = nswath - 1;

    for (int l = 0; l < nazout; ++l) {
        if ((l + 1) % 1000 == 0)
            std::fprintf(stderr, "processing line: %6d of %6d\r", l + 1, nazout);
        if (l + 1 == nazout)
            std::fprintf(stderr, "processing line: %6d of %6d\n\n", l + 1, nazout);

        // The line of each subswath on this output line, or zeros, rotated.
        // Only the nrgin[k] samples of a subswath line are ever used.
        for (int k = 0; k < nswath; ++k) {
            int64_t f = static_cast<int64_t>(l) + nazoff[k];
            bool rot = phc[k] != 0.0f;
            fcomplex factor = rot ? varnolt::unit_phasor(static_cast<double>(phc[k])) : fcomplex{1.0f, 0.0f};
            if (f >= 0 && f < nazin[k]) {
                readdata(line[k], 8 * static_cast<int64_t>(nrgin[k]), in[k]);
                if (rot)
                    varnolt::multiply_by(line[k], factor, nrgin[k]);
            } else {
                fill(line[k], nrgin[k], rot ? varnolt::mul(zero, factor) : zero);
            }
        }

        // The output line: mid_0, overlap 0, mid_1, overlap 1, ..., mid_last.
        int64_t p = 0;
        for (int k = 0; k < nswath; ++k) {
            if (k == narrow)
                failf("Error: not enough overlap area between subswath: %d and %d\n\n", k, k + 1);
            int64_t ovl = k > 0 ? static_cast<int64_t>(nrgin[k - 1]) + nrgoff[k] : 0;
            int64_t ovr = k < last ? static_cast<int64_t>(nrgin[k]) + nrgoff[k + 1] : 0;
            int64_t mid = nrgin[k] - ovl - ovr;
            copy(outline + p, line[k] + ovl, mid);
            p += mid;
            if (k == last)
                break;

            const fcomplex *a = line[k] + ovl + mid; // the overlap in subswath k
            const fcomplex *b = line[k + 1];         // the overlap in subswath k + 1
            fcomplex *o = outline + p;
            copy(o, a, nedge);
            copy(o + ovr - nedge, b + ovr - nedge, nedge);
            merge(o, a, b, nedge, ovr, ovflag[k]);
            p += ovr;
            if (write_ov) {
                int64_t N = ovr - two_edge;
                overlap_records(ov1[k], ov2[k], a + nedge, b + nedge, N);
                writedata(ov1[k], 8 * N, ovfp[k]);
                writedata(ov2[k], 8 * N, ovfp[k]);
            }
        }
        writedata(outline, 8 * static_cast<int64_t>(nrgout), out);
    }

    for (int k = 0; k < nswath; ++k)
        std::fclose(in[k]);
    close_output(out);
    if (write_ov)
        for (int k = 0; k + 1 < nswath; ++k)
            close_output(ovfp[k]);

    free_array2d_fcomplex(ov2);
    free_array2d_fcomplex(ov1);
    free_array1d_fcomplex(outline);
    free_array2d_fcomplex(line);
    free_array1d_FILE(ovfp);
    free_array1d_int(nazin);
    free_array1d_FILE(in);
    return 0;
}
