// Multilooking: averages non-overlapping windows of azlooks lines by
// rglooks samples of a raster of one of six sample types. Exact zeros are
// missing samples, left out of the sums and of the count.
#include "fatal.hpp"
#include "image_io.hpp"
#include "varnolt.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace {

// Per sample type: whether a sample is missing, the term(s) it adds, and
// how the double-precision accumulators become an output sample.
struct Int8Type {
    using T = signed char;
    static bool missing(T v) { return v == 0; }
    static void add(T v, bool sq, double &s1, double &) { s1 += sq ? static_cast<double>(v * v) : v; }
    static T store(double s1, double) { return static_cast<T>(roundfi(static_cast<float>(s1))); } // low 8 bits
};

struct Int32Type {
    using T = int;
    static bool missing(T v) { return v == 0; }
    // The square is exact also beyond |v| = 46340, where a 32-bit product
    // would overflow.
    static void add(T v, bool sq, double &s1, double &)
    {
        s1 += sq ? static_cast<double>(static_cast<int64_t>(v) * v) : v;
    }
    static T store(double s1, double) { return roundfi(static_cast<float>(s1)); }
};

struct Float32Type {
    using T = float;
    static bool missing(T v) { return v == 0.0f; }
    static void add(T v, bool sq, double &s1, double &) { s1 += sq ? static_cast<double>(v * v) : v; }
    static T store(double s1, double) { return static_cast<float>(s1); }
};

struct Float64Type {
    using T = double;
    static bool missing(T v) { return v == 0.0; }
    static void add(T v, bool sq, double &s1, double &) { s1 += sq ? v * v : v; }
    static T store(double s1, double) { return s1; }
};

struct CFloat32Type {
    using T = fcomplex;
    static bool missing(T v) { return v.re == 0.0f && v.im == 0.0f; }
    static void add(T v, bool sq, double &s1, double &s2)
    {
        if (sq) {
            s1 += static_cast<double>(v.re * v.re);
            s2 += static_cast<double>(v.im * v.im);
        } else {
            s1 += v.re;
            s2 += v.im;
        }
    }
    static T store(double s1, double s2) { return T{static_cast<float>(s1), static_cast<float>(s2)}; }
};

struct CFloat64Type {
    using T = dcomplex;
    static bool missing(T v) { return v.re == 0.0 && v.im == 0.0; }
    static void add(T v, bool sq, double &s1, double &s2)
    {
        if (sq) {
            s1 += v.re * v.re;
            s2 += v.im * v.im;
        } else {
            s1 += v.re;
            s2 += v.im;
        }
    }
    static T store(double s1, double s2) { return T{s1, s2}; }
};

template <class S> constexpr bool is_complex = false;
template <> constexpr bool is_complex<CFloat32Type> = true;
template <> constexpr bool is_complex<CFloat64Type> = true;

// One output line from the azlooks input lines of its window row.
template <class S, bool SQ>
void look_row(const typename S::T *in, typename S::T *out, int64_t nrg, int64_t nrgout, int rglooks, int azlooks,
              bool root, bool mean)
{
    for (int64_t j = 0; j < nrgout; ++j) {
        double s1 = 0.0, s2 = 0.0;
        int c = 0;
        const typename S::T *w = in + j * rglooks;
        for (int k = 0; k < azlooks; ++k) {
            const typename S::T *p = w + k * nrg;
            for (int l = 0; l < rglooks; ++l) {
                if (S::missing(p[l]))
                    continue;
                S::add(p[l], SQ, s1, s2);
                ++c;
            }
        }
        if (c > 0) {
            if (mean) {
                s1 = s1 / c;
                if constexpr (is_complex<S>)
                    s2 = s2 / c;
            }
            if (root) {
                s1 = std::sqrt(s1);
                if constexpr (is_complex<S>)
                    s2 = std::sqrt(s2);
            }
        }
        out[j] = S::store(s1, s2);
    }
}

template <class S>
void look_file(FILE *in, FILE *out, int64_t nrg, int64_t nrgout, int rglooks, int azlooks, int squares, int mean,
               typename S::T *(*alloc)(int64_t), void (*release)(typename S::T *))
{
    using T = typename S::T;
    T *block = alloc(varnolt::checked_product(azlooks, nrg));
    T *line = alloc(nrgout);
    int64_t naz = file_length(in, nrg, sizeof(T));
    int64_t nazout = naz / azlooks;
    bool root = squares == 1, avg = mean == 1;

    for (int64_t i = 0; i < nazout; ++i) {
        if ((i + 1) % 100 == 0)
            std::fprintf(stderr, "processing line: %6ld of %6ld\r", static_cast<long>(i + 1),
                         static_cast<long>(nazout));
        readdata(block, static_cast<int64_t>(sizeof(T)) * azlooks * nrg, in);
        if (squares != 0)
            look_row<S, true>(block, line, nrg, nrgout, rglooks, azlooks, root, avg);
        else
            look_row<S, false>(block, line, nrg, nrgout, rglooks, azlooks, root, avg);
        writedata(line, static_cast<int64_t>(sizeof(T)) * nrgout, out);
    }
    std::fprintf(stderr, "processing line: %6ld of %6ld\n", static_cast<long>(nazout), static_cast<long>(nazout));
    release(block);
    release(line);
}

} // namespace

extern "C" int look(const char *inputfile, const char *outputfile, int64_t nrg, int rglooks, int azlooks, int datatype,
                    int squares, int mean)
{
    using namespace varnolt;

    // Sizes that would divide by zero or leave no sample in a window are
    // refused before any file is touched.
    if (nrg < 1)
        fail("Error: samples per line must be at least 1\n");
    if (rglooks < 1 || azlooks < 1)
        fail("Error: looks must be at least 1\n");
    if (rglooks > nrg)
        fail("Error: range looks larger than the samples per line\n");

    FILE *in = openfile(inputfile, "rb");
    refuse_same_file(outputfile, inputfile);
    FILE *out = openfile(outputfile, "wb");
    int64_t nrgout = nrg / rglooks;

    switch (datatype) {
    case 0:
        look_file<Int8Type>(in, out, nrg, nrgout, rglooks, azlooks, squares, mean, array1d_char, free_array1d_char);
        break;
    case 1:
        look_file<Int32Type>(in, out, nrg, nrgout, rglooks, azlooks, squares, mean, array1d_int, free_array1d_int);
        break;
    case 2:
        look_file<Float32Type>(in, out, nrg, nrgout, rglooks, azlooks, squares, mean, array1d_float,
                               free_array1d_float);
        break;
    case 3:
        look_file<Float64Type>(in, out, nrg, nrgout, rglooks, azlooks, squares, mean, array1d_double,
                               free_array1d_double);
        break;
    case 4:
        look_file<CFloat32Type>(in, out, nrg, nrgout, rglooks, azlooks, squares, mean, array1d_fcomplex,
                                free_array1d_fcomplex);
        break;
    case 5:
        look_file<CFloat64Type>(in, out, nrg, nrgout, rglooks, azlooks, squares, mean, array1d_dcomplex,
                                free_array1d_dcomplex);
        break;
    default: fail("Error: file type not supported.\n\n");
    }

    std::fclose(in);
    close_output(out);
    return 0;
}
