// Multilooking: averages non-overlapping windows of azlooks lines by
// rglooks samples of a raster of one of six sample types. Exact zeros are
// missing samples, left out of the sums and of the count.
//
// The sums of neighbouring windows are formed side by side: for every
// window line k and window sample l in their order, the term of that place
// is added to the sums of a run of output samples, a vector loop over the
// windows. Each window's sums thus see their terms in the same order as one
// window summed alone. The terms of a missing sample are zeros, which
// leave a sum as it is (a sum starts at +0.0 and is never -0.0, and x + 0
// is x for every other x, NaN and infinities included), and it adds nothing
// to the count; so the loops add every sample's terms, without a branch.
#include "fatal.hpp"
#include "image_io.hpp"
#include "kernels.hpp"
#include "row_io.hpp"
#include "varnolt.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <omp.h>

namespace {

// Per sample type: whether a sample is present (not missing), the term(s)
// it adds, and how the double-precision sums become an output sample.
// Squares of integers are exact in double as far as they are exact at all:
// double(v) * double(v) is the product rounded once, as is the integer
// square converted.
struct Int8Type {
    using T = signed char;
    static constexpr bool complex = false;
    static bool present(const T &v) { return v != 0; }
    template <bool SQ> static double term1(const T &v) { return SQ ? static_cast<double>(v * v) : v; }
    static double term2(T) { return 0.0; }
    static T store(double s1, double) { return static_cast<T>(roundfi(static_cast<float>(s1))); } // low 8 bits
};

struct Int32Type {
    using T = int;
    static constexpr bool complex = false;
    static bool present(const T &v) { return v != 0; }
    // The square is exact also beyond |v| = 46340, where a 32-bit product
    // would overflow.
    template <bool SQ> static double term1(const T &v)
    {
        const double d = v;
        return SQ ? d * d : d;
    }
    static double term2(T) { return 0.0; }
    static T store(double s1, double) { return roundfi(static_cast<float>(s1)); }
};

struct Float32Type {
    using T = float;
    static constexpr bool complex = false;
    static bool present(const T &v) { return v != 0.0f; }
    template <bool SQ> static double term1(const T &v) { return SQ ? static_cast<double>(v * v) : v; }
    static double term2(T) { return 0.0; }
    static T store(double s1, double) { return static_cast<float>(s1); }
};

struct Float64Type {
    using T = double;
    static constexpr bool complex = false;
    static bool present(const T &v) { return v != 0.0; }
    template <bool SQ> static double term1(const T &v) { return SQ ? v * v : v; }
    static double term2(T) { return 0.0; }
    static T store(double s1, double) { return s1; }
};

struct CFloat32Type {
    using T = fcomplex;
    static constexpr bool complex = true;
    static bool present(const T &v) { return v.re != 0.0f || v.im != 0.0f; }
    template <bool SQ> static double term1(const T &v) { return SQ ? static_cast<double>(v.re * v.re) : v.re; }
    template <bool SQ> static double term2(const T &v) { return SQ ? static_cast<double>(v.im * v.im) : v.im; }
    static T store(double s1, double s2) { return T{static_cast<float>(s1), static_cast<float>(s2)}; }
};

struct CFloat64Type {
    using T = dcomplex;
    static constexpr bool complex = true;
    static bool present(const T &v) { return v.re != 0.0 || v.im != 0.0; }
    template <bool SQ> static double term1(const T &v) { return SQ ? v.re * v.re : v.re; }
    template <bool SQ> static double term2(const T &v) { return SQ ? v.im * v.im : v.im; }
    static T store(double s1, double s2) { return T{s1, s2}; }
};

// Output samples whose sums are formed together (their sums stay in the
// first-level cache).
constexpr int64_t run_length = 256;

struct Sums {
    double s1[run_length], s2[run_length];
    int c[run_length];
};

// Adds the terms of n windows' samples p[0], p[stride], ... to their sums
// and counts the present ones. A missing sample's terms are zeros (+0 or
// -0), which leave a sum as it is: it is added like any other term, which
// leaves the loop without branches.
template <class S, bool SQ> inline void add_terms(const typename S::T *p, int64_t stride, int64_t n, Sums &z)
{
#pragma omp simd
    for (int64_t j = 0; j < n; ++j) {
        const typename S::T &v = p[j * stride];
        z.s1[j] += S::template term1<SQ>(v);
        if constexpr (S::complex)
            z.s2[j] += S::template term2<SQ>(v);
        z.c[j] += S::present(v) ? 1 : 0;
    }
}

struct Options {
    int64_t nrg, nrgout;
    int rglooks, azlooks;
    bool squares, root, mean;
};

// One output line from the azlooks input lines of its window row.
template <class S, bool SQ> VARNOLT_CLONES void look_row(const typename S::T *in, typename S::T *out, const Options &o)
{
    Sums z;
    for (int64_t j0 = 0; j0 < o.nrgout; j0 += run_length) {
        const int64_t n = std::min(run_length, o.nrgout - j0);
        std::fill_n(z.s1, n, 0.0);
        std::fill_n(z.s2, n, 0.0);
        std::fill_n(z.c, n, 0);
        const typename S::T *w = in + j0 * o.rglooks;
        for (int k = 0; k < o.azlooks; ++k)
            for (int l = 0; l < o.rglooks; ++l)
                add_terms<S, SQ>(w + k * o.nrg + l, o.rglooks, n, z);
        // The mean and the root of a window without a present sample
        // leave its zero sums as they are: such a window divides by 1.
        if (o.mean)
#pragma omp simd
            for (int64_t j = 0; j < n; ++j) {
                const double c = std::max(z.c[j], 1);
                z.s1[j] = z.s1[j] / c;
                z.s2[j] = z.s2[j] / c;
            }
        if (o.root)
            for (int64_t j = 0; j < n; ++j) {
                z.s1[j] = std::sqrt(z.s1[j]);
                z.s2[j] = std::sqrt(z.s2[j]);
            }
#pragma omp simd
        for (int64_t j = 0; j < n; ++j)
            out[j0 + j] = S::store(z.s1[j], z.s2[j]);
    }
}

// Storage from one of the allocation families, released when it goes.
template <class T> class Storage {
  public:
    Storage(T *p, void (*release)(T *)) : p_(p), release_(release) {}
    ~Storage() { release_(p_); }
    Storage(const Storage &) = delete;
    Storage &operator=(const Storage &) = delete;
    T *get() const { return p_; }

  private:
    T *p_;
    void (*release_)(T *);
};

// The work of one call: batches of window rows and their output lines,
// and the loop over the window rows. The storage is taken in the order of
// the description (input block, output lines), then the input's length.
// With more than one thread the reader reads the next window rows ahead
// while a batch is summed: the sums take about half the time of the
// reading, and overlap it.
template <class S> class Looker {
  public:
    using T = typename S::T;
    Looker(FILE *in, FILE *out, const Options &o, int64_t batch, bool ahead, T *(*alloc)(int64_t), void (*release)(T *))
        : o_(o), row_(varnolt::checked_product(o.azlooks, o.nrg)), batch_(batch),
          block_(alloc(varnolt::checked_product(varnolt::reader_slots(ahead) * batch_, row_)), release),
          lines_(alloc(varnolt::checked_product(batch_, o.nrgout)), release),
          nazout_(file_length(in, o.nrg, sizeof(T)) / o.azlooks),
          reader_(in, row_ * static_cast<int64_t>(sizeof(T)), nazout_, batch_, block_.get(), ahead),
          writer_(out, o.nrgout * static_cast<int64_t>(sizeof(T)), batch_, lines_.get(), [this] { reader_.stop(); })
    {
    }

    void run()
    {
        for (int64_t i = 0; i < nazout_; ++i) {
            if ((i + 1) % 100 == 0)
                std::fprintf(stderr, "processing line: %6ld of %6ld\r", static_cast<long>(i + 1),
                             static_cast<long>(nazout_));
            const T *rows = static_cast<const T *>(reader_.next());
            T *line = static_cast<T *>(writer_.slot());
            if (o_.squares)
                look_row<S, true>(rows, line, o_);
            else
                look_row<S, false>(rows, line, o_);
            writer_.commit();
        }
        std::fprintf(stderr, "processing line: %6ld of %6ld\n", static_cast<long>(nazout_), static_cast<long>(nazout_));
        // After the last progress line, as a stream's buffer would show a
        // failed write only when it is flushed.
        writer_.flush();
    }

  private:
    const Options o_;
    const int64_t row_;   // samples of a window row
    const int64_t batch_; // window rows per read
    Storage<T> block_, lines_;
    const int64_t nazout_;
    varnolt::RowReader reader_;
    varnolt::RowWriter writer_;
};

template <class S>
void look_file(FILE *in, FILE *out, const Options &o, typename S::T *(*alloc)(int64_t),
               void (*release)(typename S::T *))
{
    using T = typename S::T;
    // Before any other use of the streams: reads and writes of a batch of a
    // buffer's size or more move without the buffer.
    const int64_t row_bytes = varnolt::checked_product(varnolt::checked_product(o.azlooks, o.nrg), sizeof(T));
    const int64_t batch = varnolt::rows_per_batch(row_bytes);
    varnolt::unbuffered_for_calls(in, row_bytes < 0 ? INT64_MAX : batch * row_bytes);
    varnolt::unbuffered_for_calls(out, varnolt::checked_product(varnolt::checked_product(batch, o.nrgout), sizeof(T)));
    Looker<S> work(in, out, o, batch, omp_get_max_threads() > 1, alloc, release);
    work.run();
}

// Sizes that would divide by zero or leave no sample in a window are
// refused before any file is touched.
void refuse_sizes(int64_t nrg, int rglooks, int azlooks)
{
    using varnolt::fail;
    if (nrg < 1)
        fail("Error: samples per line must be at least 1\n");
    if (rglooks < 1 || azlooks < 1)
        fail("Error: looks must be at least 1\n");
    if (rglooks > nrg)
        fail("Error: range looks larger than the samples per line\n");
}

struct Files {
    FILE *in, *out;
};

// The input, then the output (created or truncated): an output that is the
// input is refused before it is truncated.
Files open_files(const char *inputfile, const char *outputfile)
{
    Files f{};
    f.in = openfile(inputfile, "rb");
    varnolt::refuse_same_file(outputfile, inputfile);
    f.out = openfile(outputfile, "wb");
    return f;
}

void close_files(const Files &f)
{
    std::fclose(f.in);
    varnolt::close_output(f.out);
}

} // namespace

extern "C" int look(const char *inputfile, const char *outputfile, int64_t nrg, int rglooks, int azlooks, int datatype,
                    int squares, int mean)
{
    refuse_sizes(nrg, rglooks, azlooks);
    const Files f = open_files(inputfile, outputfile);
    const Options o{nrg, nrg / rglooks, rglooks, azlooks, squares != 0, squares == 1, mean == 1};
    switch (datatype) {
    case 0: look_file<Int8Type>(f.in, f.out, o, array1d_char, free_array1d_char); break;
    case 1: look_file<Int32Type>(f.in, f.out, o, array1d_int, free_array1d_int); break;
    case 2: look_file<Float32Type>(f.in, f.out, o, array1d_float, free_array1d_float); break;
    case 3: look_file<Float64Type>(f.in, f.out, o, array1d_double, free_array1d_double); break;
    case 4: look_file<CFloat32Type>(f.in, f.out, o, array1d_fcomplex, free_array1d_fcomplex); break;
    case 5: look_file<CFloat64Type>(f.in, f.out, o, array1d_dcomplex, free_array1d_dcomplex); break;
    default: varnolt::fail("Error: file type not supported.\n\n");
    }
    close_files(f);
    return 0;
}
