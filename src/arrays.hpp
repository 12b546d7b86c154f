// Storage from the library's allocators, owned by an object and released
// when it goes. A failed allocation ends the process with the allocator's
// own message, as a direct call would.
#pragma once

#include "varnolt.h"

#include <cstdint>
#include <memory>

namespace varnolt {

template <class T> struct Allocator;
template <> struct Allocator<int> {
    static int *one(int64_t n) { return array1d_int(n); }
    static void free_one(int *p) { free_array1d_int(p); }
};
template <> struct Allocator<float> {
    static float *one(int64_t n) { return array1d_float(n); }
    static void free_one(float *p) { free_array1d_float(p); }
    static float **two(int64_t r, int64_t c) { return array2d_float(r, c); }
    static void free_two(float **p) { free_array2d_float(p); }
};
template <> struct Allocator<fcomplex> {
    static fcomplex *one(int64_t n) { return array1d_fcomplex(n); }
    static void free_one(fcomplex *p) { free_array1d_fcomplex(p); }
    static fcomplex **two(int64_t r, int64_t c) { return array2d_fcomplex(r, c); }
    static void free_two(fcomplex **p) { free_array2d_fcomplex(p); }
};

template <class T> struct Release1d {
    void operator()(T *p) const { Allocator<T>::free_one(p); }
};
template <class T> struct Release2d {
    void operator()(T **p) const { Allocator<T>::free_two(p); }
};

// n elements, uninitialised.
template <class T> class Array1d : public std::unique_ptr<T[], Release1d<T>> {
  public:
    Array1d() = default;
    explicit Array1d(int64_t n) : std::unique_ptr<T[], Release1d<T>>(Allocator<T>::one(n)) {}
    T *data() const { return this->get(); }
};

// nrow rows of ncol elements in one block, uninitialised; row r at [r].
template <class T>
class Array2d : public std::unique_ptr<T *[], Release2d<T>> {
  public:
    Array2d() = default;
    Array2d(int64_t nrow, int64_t ncol)
        : std::unique_ptr<T *[], Release2d<T>>(Allocator<T>::two(nrow, ncol)) {} T *const * rows() const
    {
        return this->get();
    }
};

} // namespace varnolt
