// Allocation families: index layout of offset vectors and matrices, the row
// tables of 2-D arrays, zero-element requests, and every failure text.
#include "vtest.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <malloc.h>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// A refused allocation must come back as a null pointer (as it does without
// the sanitizer), so that the allocators' own failure texts can be checked.
extern "C" __attribute__((visibility("default"))) const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}
#endif

using vtest::run_child;

namespace {

constexpr int64_t huge = INT64_MAX / 2;

// Bytes usable in the block that starts at p: p must be the address the
// allocator obtained, so this also checks where the block begins.
size_t block_bytes(const void *p) { return malloc_usable_size(const_cast<void *>(p)); }

// The sanitizer build notes every refused allocation on standard error
// ("==PID==WARNING: AddressSanitizer failed to allocate ..."); the library's
// own text follows it.
std::string without_sanitizer_warnings(const std::string &err)
{
    std::string kept, line;
    for (size_t k = 0; k < err.size(); k += line.size()) {
        size_t end = err.find('\n', k);
        line = err.substr(k, end == std::string::npos ? std::string::npos : end - k + 1);
        if (line.rfind("==", 0) != 0 || line.find("WARNING: AddressSanitizer failed to allocate") == std::string::npos)
            kept += line;
    }
    return kept;
}

std::string nr_frame(const std::string &text)
{
    return "Numerical Recipes run-time error...\n" + text + "\n...now exiting to system...\n";
}

template <class T> struct VectorFamily {
    T *(*alloc)(int64_t, int64_t);
    void (*release)(T *, int64_t, int64_t);
};

template <class T> void check_offset_vector(VectorFamily<T> f)
{
    struct Bounds {
        int64_t low, high;
    };
    for (Bounds b : {Bounds{-3, 3}, Bounds{0, 9}, Bounds{-45000, 45000}, Bounds{7, 11}, Bounds{-9, -2}}) {
        T *v = f.alloc(b.low, b.high);
        // The block starts at the spare element low - 1 and holds high - low + 2 elements.
        EXPECT_GE(block_bytes(v + b.low - 1), static_cast<size_t>(b.high - b.low + 2) * sizeof(T))
            << b.low << ".." << b.high;
        for (int64_t i = b.low; i <= b.high; ++i)
            v[i] = static_cast<T>(i % 100);
        for (int64_t i = b.low; i <= b.high; ++i)
            ASSERT_EQ(v[i], static_cast<T>(i % 100));
        f.release(v, b.low, b.high);
    }
    // No valid index, still one (spare) element; and an empty block.
    T *one = f.alloc(1, 0);
    EXPECT_GE(block_bytes(one), sizeof(T));
    f.release(one, 1, 0);
    T *none = f.alloc(5, 3);
    f.release(none, 5, 3);
}

TEST(OffsetVector, IndicesLowToHighAfterOneSpareElement)
{
    check_offset_vector<signed char>({vector_char, free_vector_char});
    check_offset_vector<unsigned char>({vector_unchar, free_vector_unchar});
    check_offset_vector<int>({vector_int, free_vector_int});
    check_offset_vector<float>({vector_float, free_vector_float});
    check_offset_vector<double>({vector_double, free_vector_double});

    fcomplex *c = vector_fcomplex(-3, 3);
    EXPECT_GE(block_bytes(c - 4), 8 * sizeof(fcomplex));
    for (int i = -3; i <= 3; ++i)
        c[i] = fcomplex{float(i), float(-i)};
    EXPECT_EQ(&c[3] - &c[-3], 6);
    EXPECT_EQ(c[-3].im, 3.0f);
    free_vector_fcomplex(c, -3, 3);
}

template <class T> struct MatrixFamily {
    T **(*alloc)(int64_t, int64_t, int64_t, int64_t);
    void (*release)(T **, int64_t, int64_t, int64_t, int64_t);
};

template <class T> void check_offset_matrix(MatrixFamily<T> f)
{
    struct Bounds {
        int64_t rl, rh, cl, ch;
    };
    for (Bounds b : {Bounds{1, 3, 1, 4}, Bounds{-2, 1, -3, 2}, Bounds{0, 0, 5, 9}, Bounds{-4, -4, -1, -1}}) {
        const int64_t nrow = b.rh - b.rl + 1, ncol = b.ch - b.cl + 1;
        T **m = f.alloc(b.rl, b.rh, b.cl, b.ch);
        // Row table: slot 0 (row rl - 1) is spare; element block: element 0 is spare.
        EXPECT_GE(block_bytes(m + b.rl - 1), static_cast<size_t>(nrow + 1) * sizeof(T *));
        T *first = &m[b.rl][b.cl];
        EXPECT_GE(block_bytes(first - 1), static_cast<size_t>(nrow * ncol + 1) * sizeof(T));
        for (int64_t r = b.rl; r <= b.rh; ++r) {
            if (r > b.rl) {
                EXPECT_EQ(m[r] - m[r - 1], ncol);
            }
            for (int64_t c = b.cl; c <= b.ch; ++c) {
                EXPECT_EQ(&m[r][c], first + (r - b.rl) * ncol + (c - b.cl));
                m[r][c] = static_cast<T>((r * 7 + c) & 0x3f);
            }
        }
        for (int64_t r = b.rl; r <= b.rh; ++r)
            for (int64_t c = b.cl; c <= b.ch; ++c)
                ASSERT_EQ(m[r][c], static_cast<T>((r * 7 + c) & 0x3f));
        f.release(m, b.rl, b.rh, b.cl, b.ch);
    }
    // matrix(1, 3, 1, 4): element (3, 4) is the last of a block of 13.
    T **m = f.alloc(1, 3, 1, 4);
    EXPECT_EQ(&m[3][4] - (&m[1][1] - 1), 12);
    f.release(m, 1, 3, 1, 4);
    // Empty row and column ranges are released without a fault.
    T **no_rows = f.alloc(3, 2, 0, 4);
    f.release(no_rows, 3, 2, 0, 4);
    T **no_cols = f.alloc(0, 2, 4, 3);
    f.release(no_cols, 0, 2, 4, 3);
}

TEST(OffsetMatrix, RowsFollowOneAnotherInOneBlock)
{
    check_offset_matrix<signed char>({matrix_char, free_matrix_char});
    check_offset_matrix<unsigned char>({matrix_unchar, free_matrix_unchar});
    check_offset_matrix<float>({matrix_float, free_matrix_float});
    check_offset_matrix<double>({matrix_double, free_matrix_double});
}

template <class T> struct Array2dFamily {
    T **(*alloc)(int64_t, int64_t);
    void (*release)(T **);
};

template <class T> void check_array2d(Array2dFamily<T> f)
{
    T **a = f.alloc(3, 5);
    EXPECT_GE(block_bytes(a), 3 * sizeof(T *));
    EXPECT_GE(block_bytes(a[0]), 15 * sizeof(T));
    for (int r = 0; r < 3; ++r)
        EXPECT_EQ(a[r], a[0] + 5 * r);
    f.release(a);

    T **one = f.alloc(1, 7); // only the first slot of the table is used
    EXPECT_GE(block_bytes(one[0]), 7 * sizeof(T));
    f.release(one);

    for (auto [nrow, ncol] : {std::pair<int64_t, int64_t>{0, 5}, {5, 0}, {0, 0}})
        f.release(f.alloc(nrow, ncol));
}

TEST(Array2d, RowTableOverOneContiguousBlock)
{
    check_array2d<signed char>({array2d_char, free_array2d_char});
    check_array2d<unsigned char>({array2d_unchar, free_array2d_unchar});
    check_array2d<float>({array2d_float, free_array2d_float});
    check_array2d<double>({array2d_double, free_array2d_double});
    check_array2d<fcomplex>({array2d_fcomplex, free_array2d_fcomplex});

    // A whole block of rows moves as one run of elements.
    fcomplex **a = array2d_fcomplex(3, 5);
    for (int k = 0; k < 15; ++k)
        a[0][k] = fcomplex{float(k), 0};
    EXPECT_EQ(a[2][4].re, 14.0f);
    EXPECT_EQ(a[1][0].re, 5.0f);
    free_array2d_fcomplex(a);
}

TEST(Array1d, ZeroElementRequestsSucceedAndRelease)
{
    free_array1d_FILE(array1d_FILE(0));
    free_array1d_char(array1d_char(0));
    free_array1d_unchar(array1d_unchar(0));
    free_array1d_int(array1d_int(0));
    free_array1d_float(array1d_float(0));
    free_array1d_double(array1d_double(0));
    free_array1d_fcomplex(array1d_fcomplex(0));
    free_array1d_dcomplex(array1d_dcomplex(0));

    dcomplex *d = array1d_dcomplex(4);
    EXPECT_GE(block_bytes(d), 4 * sizeof(dcomplex));
    free_array1d_dcomplex(d);
}

struct FailureCase {
    const char *name;
    std::function<void()> call;
    std::string err;
};

TEST(Allocators, FailuresPrintTheMemberTextAndExitWithStatusOne)
{
    const std::string vec = "Error: cannot allocate 1-D vector\n";
    const std::string mat2d = "Error: cannot allocate 2-D matrix\n";
    const std::string vint = nr_frame("Error: cannot allocate vector_int()");
    const std::string vfc = nr_frame("cannot allocate fcvector()");
    const std::string mfloat = nr_frame("Error: cannot allocate vector2d_float()");
    const std::string mdouble = nr_frame("Error: cannot allocate vector2d_double()");

    const std::vector<FailureCase> cases = {
        // Offset vectors: huge, negative (high < low - 2) and overflowing bounds.
        {"vector_char huge", [] { vector_char(0, huge); }, vec},
        {"vector_unchar negative", [] { vector_unchar(5, 2); }, vec},
        {"vector_float huge", [] { vector_float(-huge, huge); }, vec},
        {"vector_float negative", [] { vector_float(0, -3); }, vec},
        {"vector_double overflow", [] { vector_double(INT64_MIN, INT64_MAX); }, vec},
        {"vector_int huge", [] { vector_int(0, huge); }, vint},
        {"vector_int overflow", [] { vector_int(0, INT64_MAX); }, vint},
        {"vector_fcomplex huge", [] { vector_fcomplex(-huge, 0); }, vfc},
        {"vector_fcomplex negative", [] { vector_fcomplex(1, -5); }, vfc},
        // Offset matrices: the element block, the row table, negative counts, overflow.
        {"matrix_char block", [] { matrix_char(0, 1, 0, huge); }, mfloat},
        {"matrix_unchar table", [] { matrix_unchar(0, huge, 0, 0); }, mfloat},
        {"matrix_float product", [] { matrix_float(0, INT64_C(1) << 20, 0, INT64_C(1) << 44); }, mfloat},
        {"matrix_float rows", [] { matrix_float(0, INT64_MAX - 1, 0, 0); }, mfloat},
        {"matrix_float exact product", [] { matrix_float(1, 7, 1, INT64_MAX / 7); }, mfloat},
        {"matrix_double negative", [] { matrix_double(0, -5, 0, 3); }, mdouble},
        {"matrix_double columns", [] { matrix_double(0, 3, INT64_MIN, INT64_MAX); }, mdouble},
        // 1-D arrays.
        {"array1d_FILE", [] { array1d_FILE(huge); }, "Error: cannot allocate 1-D FILE array\n"},
        {"array1d_char", [] { array1d_char(huge); }, "Error: cannot allocate 1-D signed char vector\n"},
        {"array1d_unchar", [] { array1d_unchar(-1); }, "Error: cannot allocate 1-D unsigned char vector\n"},
        {"array1d_int", [] { array1d_int(huge); }, "Error: cannot allocate 1-D int array\n"},
        {"array1d_float", [] { array1d_float(-7); }, "Error: cannot allocate 1-D float vector\n"},
        {"array1d_double", [] { array1d_double(huge); }, "Error: cannot allocate 1-D double vector\n"},
        {"array1d_fcomplex", [] { array1d_fcomplex(INT64_MAX); }, "Error: cannot allocate 1-D float complex vector\n"},
        {"array1d_dcomplex", [] { array1d_dcomplex(huge); }, "Error: cannot allocate 1-D double complex vector\n"},
        // 2-D arrays: the row table, the element block, negative and overflowing sizes.
        {"array2d_char rows", [] { array2d_char(INT64_C(1) << 31, 1); }, mat2d},
        {"array2d_unchar block", [] { array2d_unchar(2, huge); }, mat2d},
        {"array2d_float negative rows", [] { array2d_float(-1, 4); }, mat2d},
        {"array2d_double negative columns", [] { array2d_double(4, -1); }, mat2d},
        {"array2d_fcomplex product", [] { array2d_fcomplex(INT64_C(1) << 20, INT64_C(1) << 44); }, mat2d},
    };
    for (const auto &c : cases) {
        auto r = run_child(c.call);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(without_sanitizer_warnings(r.err), c.err) << c.name;
    }
}

TEST(Nrerror, FramesTheMessageInThreeLines)
{
    auto r = run_child([] { nrerror("something failed"); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Numerical Recipes run-time error...\nsomething failed\n...now exiting to system...\n");
}

} // namespace
