// Allocation families: offset vectors, offset matrices, 1-D and 2-D arrays.
// One template per family; the exported C functions only name the element
// type and the failure text.
#include "fatal.hpp"
#include "varnolt.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

enum class Report { direct, nr };

[[noreturn]] void report(Report how, const char *text)
{
    if (how == Report::nr)
        nrerror(text);
    varnolt::fail(text);
}

// Obtains count elements of T. A negative count or a byte size that does not
// fit is refused like a failed allocation. A zero-element request succeeds
// with a block that addresses no element and can be released.
template <class T> T *obtain(int64_t count, Report how, const char *text)
{
    if (count < 0 || static_cast<uint64_t>(count) > SIZE_MAX / sizeof(T))
        report(how, text);
    size_t bytes = static_cast<size_t>(count) * sizeof(T);
    void *p = std::malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr)
        report(how, text);
    return static_cast<T *>(p);
}

// Moves a pointer by n elements without the pointer arithmetic leaving the
// language's rules: the handles of the offset families point outside their
// blocks by design.
template <class T> T *moved(T *p, int64_t n)
{
    return reinterpret_cast<T *>(reinterpret_cast<uintptr_t>(p) + static_cast<uintptr_t>(n) * sizeof(T));
}

template <class T> T *offset_vector(int64_t low, int64_t high, Report how, const char *text)
{
    int64_t n;
    if (__builtin_sub_overflow(high, low, &n) || __builtin_add_overflow(n, 2, &n))
        report(how, text);
    T *block = obtain<T>(n, how, text);
    return moved(block, 1 - low);
}

template <class T> void free_offset_vector(T *v, int64_t low) { std::free(moved(v, low - 1)); }

template <class T> T **offset_matrix(int64_t rl, int64_t rh, int64_t cl, int64_t ch, Report how, const char *text)
{
    int64_t nrow, ncol;
    if (__builtin_sub_overflow(rh, rl, &nrow) || __builtin_add_overflow(nrow, 1, &nrow) ||
        __builtin_sub_overflow(ch, cl, &ncol) || __builtin_add_overflow(ncol, 1, &ncol) || nrow < 0 || ncol < 0 ||
        nrow == INT64_MAX)
        report(how, text);
    T **table = obtain<T *>(nrow + 1, how, text);
    T **m = moved(table, 1 - rl);
    // nrow * ncol + 1 elements; -1 (refused) when that does not fit.
    int64_t elements = varnolt::checked_product(nrow, ncol);
    if (elements >= 0 && __builtin_add_overflow(elements, 1, &elements))
        elements = -1;
    T *block = obtain<T>(elements, how, text);
    if (nrow > 0) {
        m[rl] = moved(block, 1 - cl);
        for (int64_t r = rl + 1; r <= rh; ++r)
            m[r] = m[r - 1] + ncol;
    } else {
        table[0] = moved(block, 1 - cl); // keeps the block reachable for its release
    }
    return m;
}

template <class T> void free_offset_matrix(T **m, int64_t rl, int64_t rh, int64_t cl)
{
    T **table = moved(m, rl - 1);
    T *first = rh >= rl ? m[rl] : table[0];
    std::free(moved(first, cl - 1));
    std::free(table);
}

template <class T> T **array2d(int64_t nrow, int64_t ncol)
{
    static const char text[] = "Error: cannot allocate 2-D matrix\n";
    if (nrow > INT32_MAX)
        varnolt::fail(text);
    // The table has at least one slot so that row 0 always holds the block.
    T **table = obtain<T *>(nrow < 0 ? nrow : (nrow == 0 ? 1 : nrow), Report::direct, text);
    table[0] = obtain<T>(varnolt::checked_product(nrow, ncol), Report::direct, text);
    for (int64_t r = 1; r < nrow; ++r)
        table[r] = table[r - 1] + ncol;
    return table;
}

template <class T> void free_array2d(T **a)
{
    std::free(a[0]);
    std::free(a);
}

constexpr const char *vec_text = "Error: cannot allocate 1-D vector\n";

} // namespace

extern "C" {

void nrerror(const char *error_text)
{
    std::fprintf(stderr, "Numerical Recipes run-time error...\n");
    std::fprintf(stderr, "%s\n", error_text);
    std::fprintf(stderr, "...now exiting to system...\n");
    std::exit(1);
}

// Offset vectors.
#define VARNOLT_VECTOR(NAME, T, HOW, TEXT)                                                                             \
    T *vector_##NAME(int64_t low, int64_t high) { return offset_vector<T>(low, high, HOW, TEXT); }                     \
    void free_vector_##NAME(T *v, int64_t low, int64_t) { free_offset_vector(v, low); }

VARNOLT_VECTOR(char, signed char, Report::direct, vec_text)
VARNOLT_VECTOR(unchar, unsigned char, Report::direct, vec_text)
VARNOLT_VECTOR(int, int, Report::nr, "Error: cannot allocate vector_int()")
VARNOLT_VECTOR(float, float, Report::direct, vec_text)
VARNOLT_VECTOR(double, double, Report::direct, vec_text)
VARNOLT_VECTOR(fcomplex, fcomplex, Report::nr, "cannot allocate fcvector()")
#undef VARNOLT_VECTOR

// Offset matrices.
#define VARNOLT_MATRIX(NAME, T, TEXT)                                                                                  \
    T **matrix_##NAME(int64_t rl, int64_t rh, int64_t cl, int64_t ch)                                                  \
    {                                                                                                                  \
        return offset_matrix<T>(rl, rh, cl, ch, Report::nr, TEXT);                                                     \
    }                                                                                                                  \
    void free_matrix_##NAME(T **m, int64_t rl, int64_t rh, int64_t cl, int64_t) { free_offset_matrix(m, rl, rh, cl); }

VARNOLT_MATRIX(char, signed char, "Error: cannot allocate vector2d_float()")
VARNOLT_MATRIX(unchar, unsigned char, "Error: cannot allocate vector2d_float()")
VARNOLT_MATRIX(float, float, "Error: cannot allocate vector2d_float()")
VARNOLT_MATRIX(double, double, "Error: cannot allocate vector2d_double()")
#undef VARNOLT_MATRIX

// 1-D arrays.
#define VARNOLT_ARRAY1D(NAME, T, TEXT)                                                                                 \
    T *array1d_##NAME(int64_t n) { return obtain<T>(n, Report::direct, TEXT); }                                        \
    void free_array1d_##NAME(T *a) { std::free(a); }

VARNOLT_ARRAY1D(FILE, FILE *, "Error: cannot allocate 1-D FILE array\n")
VARNOLT_ARRAY1D(char, signed char, "Error: cannot allocate 1-D signed char vector\n")
VARNOLT_ARRAY1D(unchar, unsigned char, "Error: cannot allocate 1-D unsigned char vector\n")
VARNOLT_ARRAY1D(int, int, "Error: cannot allocate 1-D int array\n")
VARNOLT_ARRAY1D(float, float, "Error: cannot allocate 1-D float vector\n")
VARNOLT_ARRAY1D(double, double, "Error: cannot allocate 1-D double vector\n")
VARNOLT_ARRAY1D(fcomplex, fcomplex, "Error: cannot allocate 1-D float complex vector\n")
VARNOLT_ARRAY1D(dcomplex, dcomplex, "Error: cannot allocate 1-D double complex vector\n")
#undef VARNOLT_ARRAY1D

// 2-D arrays.
#define VARNOLT_ARRAY2D(NAME, T)                                                                                       \
    T **array2d_##NAME(int64_t nrow, int64_t ncol) { return array2d<T>(nrow, ncol); }                                  \
    void free_array2d_##NAME(T **a) { free_array2d(a); }

VARNOLT_ARRAY2D(char, signed char)
VARNOLT_ARRAY2D(unchar, unsigned char)
VARNOLT_ARRAY2D(float, float)
VARNOLT_ARRAY2D(double, double)
VARNOLT_ARRAY2D(fcomplex, fcomplex)
#undef VARNOLT_ARRAY2D

} // extern "C"
