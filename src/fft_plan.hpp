// FFTW plans with their life cycle: made once, executed many times,
// destroyed once. The FFTW planner is not thread-safe, so every plan
// creation and destruction in the library holds one lock; execution needs
// none. Two processors running on two host threads therefore never meet in
// the planner.
#pragma once

#include "fatal.hpp"
#include "varnolt.h"

#include <fftw3.h>
#include <mutex>

namespace varnolt {

inline std::mutex &planner_mutex()
{
    static std::mutex m;
    return m;
}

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
