// FFTW plans with their life cycle: made once, executed many times,
// destroyed once. The FFTW planner is not thread-safe, so every plan
// creation and destruction in the library holds one lock; execution needs
// none. Two processors running on two host threads therefore never meet in
// the planner.
//
// FFTW keeps one store of wisdom per process, and a plan made with
// FFTW_ESTIMATE takes any measured plan of the same problem found there. So
// that a plan depends on its problem alone (never on what the host or an
// earlier call planned, which would change the last bits of results from
// one process to the next), every plan is made with the process's wisdom
// set aside, and that wisdom is put back unchanged afterwards.
#pragma once

#include "fatal.hpp"
#include "varnolt.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fftw3.h>
#include <mutex>
#include <utility>

namespace varnolt {

inline std::mutex &planner_mutex()
{
    static std::mutex m;
    return m;
}

// The planner to itself for the object's life: the lock taken, the
// process's wisdom exported and forgotten; at the end the planner's wisdom
// is forgotten and the process's imported again.
class PlannerSession {
  public:
    PlannerSession() : lock_(planner_mutex())
    {
        saved_ = fftwf_export_wisdom_to_string();
        fftwf_forget_wisdom();
    }
    ~PlannerSession()
    {
        fftwf_forget_wisdom();
        if (saved_ != nullptr) {
            fftwf_import_wisdom_from_string(saved_);
            std::free(saved_);
        }
    }
    PlannerSession(const PlannerSession &) = delete;
    PlannerSession &operator=(const PlannerSession &) = delete;

  private:
    std::lock_guard<std::mutex> lock_;
    char *saved_ = nullptr;
};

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

// A one-dimensional complex single-precision plan of length n, from in to
// out (in place when they are the same array).
class FftPlan {
  public:
    FftPlan(int n, fcomplex *in, fcomplex *out, int sign, unsigned flags)
    {
        PlannerSession session;
        plan_ = fftwf_plan_dft_1d(n, reinterpret_cast<fftwf_complex *>(in), reinterpret_cast<fftwf_complex *>(out),
                                  sign, flags);
        if (plan_ == nullptr)
            fail("Error: cannot create FFT plan\n");
    }
    FftPlan(int n, fcomplex *buf, int sign, unsigned flags) : FftPlan(n, buf, buf, sign, flags) {}
    // Takes over a plan made in a PlannerSession.
    explicit FftPlan(fftwf_plan p) : plan_(p) {}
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

    // The same from in to out, for a plan made out of place (in and out
    // distinct FftBuffers).
    void execute(const fcomplex *in, fcomplex *out) const
    {
        fftwf_execute_dft(plan_, reinterpret_cast<fftwf_complex *>(const_cast<fcomplex *>(in)),
                          reinterpret_cast<fftwf_complex *>(out));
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

// Out-of-place plans of length n in both directions, for FftBuffers,
// measured once per machine and kept as FFTW wisdom in the user's cache
// (fft_wisdom.cpp), so that every process on the machine plans them alike
// and no call but the first pays for the measuring.
struct MeasuredPlans {
    FftPlan forward, inverse;
};
MeasuredPlans measured_plans(int n);

} // namespace varnolt
