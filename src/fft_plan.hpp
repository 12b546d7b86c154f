// FFTW plans with their life cycle: made once, executed many times,
// destroyed once. The FFTW planner is not thread-safe, so every plan
// creation and destruction in the library holds one lock; execution needs
// none. Two processors running on two host threads therefore never meet in
// the planner.
#pragma once

#include "fatal.hpp"
#include "varnolt.h"

#include <cstddef>
#include <cstdint>
#include <fftw3.h>
#include <mutex>
#include <utility>

namespace varnolt {

inline std::mutex &planner_mutex()
{
    static std::mutex m;
    return m;
}

// n complex samples from fftwf_malloc, aligned for FFTW's widest vector
// code, released when the object goes. Plans meant to run on many buffers
// (one per thread) are made on one FftBuffer and executed on others: every
// FftBuffer has the alignment FFTW planned for.
class FftBuffer {
  public:
    FftBuffer() = default;
    explicit FftBuffer(int64_t n)
    {
        if (n < 0 || static_cast<uint64_t>(n) > SIZE_MAX / sizeof(fcomplex))
            fail("Error: cannot allocate an FFT buffer\n");
        p_ = static_cast<fcomplex *>(fftwf_malloc(sizeof(fcomplex) * static_cast<size_t>(n == 0 ? 1 : n)));
        if (p_ == nullptr)
            fail("Error: cannot allocate an FFT buffer\n");
    }
    ~FftBuffer() { fftwf_free(p_); }
    FftBuffer(FftBuffer &&o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    FftBuffer &operator=(FftBuffer &&o) noexcept
    {
        std::swap(p_, o.p_);
        return *this;
    }
    FftBuffer(const FftBuffer &) = delete;
    FftBuffer &operator=(const FftBuffer &) = delete;

    fcomplex *data() const { return p_; }
    fcomplex &operator[](int64_t i) const { return p_[i]; }

  private:
    fcomplex *p_ = nullptr;
};

// A one-dimensional complex single-precision plan, in place on buf.
class FftPlan {
  public:
    FftPlan(int n, fcomplex *buf, int sign, unsigned flags)
    {
        std::lock_guard<std::mutex> lock(planner_mutex());
        auto *p = reinterpret_cast<fftwf_complex *>(buf);
        plan_ = fftwf_plan_dft_1d(n, p, p, sign, flags);
        if (plan_ == nullptr)
            fail("Error: cannot create FFT plan\n");
    }
    ~FftPlan() { destroy(); }
    FftPlan(const FftPlan &) = delete;
    FftPlan &operator=(const FftPlan &) = delete;

    void execute() const { fftwf_execute(plan_); }

    // Runs the plan in place on buf instead of the array it was made on
    // (FFTW's new-array execute; thread-safe, so threads may run one plan
    // on their own buffers at once). buf must have the planned array's
    // alignment: plan on an FftBuffer, execute on FftBuffers.
    void execute(fcomplex *buf) const
    {
        auto *p = reinterpret_cast<fftwf_complex *>(buf);
        fftwf_execute_dft(plan_, p, p);
    }

    // Destroys the plan now (a plan whose life ends before its scope does).
    void destroy()
    {
        if (plan_ != nullptr) {
            std::lock_guard<std::mutex> lock(planner_mutex());
            fftwf_destroy_plan(plan_);
            plan_ = nullptr;
        }
    }

  private:
    fftwf_plan plan_ = nullptr;
};

} // namespace varnolt
