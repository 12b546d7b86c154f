// The machine's limits, each timed alone on one thread: memory copy,
// FFTW transforms of the processors' lengths and planning flags,
// double-precision cosine-sine pairs and complex multiply-adds.
#include "bench.hpp"

#include "fft_plan.hpp"
#include "varnolt.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Keeps a result alive so that the compiler cannot drop the loop.
volatile double sink;

int repeats(bool quick) { return quick ? 3 : 7; }

double min_time(bool quick) { return quick ? 0.02 : 0.25; }

// Median over repeats of the seconds per operation of passes run for at
// least min_time; pass(done) does one pass and returns its operation count.
template <class Pass> double per_operation(bool quick, Pass pass)
{
    std::vector<double> per;
    for (int r = 0; r < repeats(quick); ++r) {
        long count = 0;
        auto t0 = Clock::now();
        double t = 0;
        while (t < min_time(quick)) {
            count += pass(count);
            t = seconds_since(t0);
        }
        per.push_back(t / static_cast<double>(count));
    }
    return median(per);
}

double copy_bandwidth(bool quick)
{
    const size_t bytes = (quick ? 32u : 256u) << 20; // far beyond the caches
    std::vector<char> a(bytes, 1), b(bytes, 2);      // both touched before timing
    std::vector<double> rates;
    for (int r = 0; r < repeats(quick); ++r) {
        auto t0 = Clock::now();
        std::memcpy(b.data(), a.data(), bytes);
        double t = seconds_since(t0);
        rates.push_back(static_cast<double>(bytes) / t);
        a[r] = b[bytes - 1 - r]; // the next copy is not a repeat of the same data
    }
    return median(rates);
}

// Seconds per transform. Unnormalised transforms of random data grow by
// about sqrt(n) each, so the buffer starts at a tiny amplitude and is
// refilled after every batch, before it could overflow; only the
// transforms are timed.
double fft_time(const FftKind &k, bool quick)
{
    const int n = k.n;
    fcomplex *buf = array1d_fcomplex(n);
    varnolt::FftPlan plan(n, buf, FFTW_FORWARD, k.measure ? FFTW_MEASURE : FFTW_ESTIMATE);
    std::vector<fcomplex> start(static_cast<size_t>(n));
    Random rng(static_cast<uint64_t>(n));
    for (auto &c : start)
        c = fcomplex{rng.uniform() * 1e-30f, rng.uniform() * 1e-30f};
    const int batch = 10; // 1e-30 * sqrt(n)^10 stays far below the float range for n <= 2^16
    const double min_total = min_time(quick);
    std::vector<double> per;
    for (int r = 0; r < repeats(quick); ++r) {
        double total = 0;
        long count = 0;
        while (total < min_total) {
            std::memcpy(buf, start.data(), sizeof(fcomplex) * static_cast<size_t>(n));
            auto t0 = Clock::now();
            for (int i = 0; i < batch; ++i)
                plan.execute();
            total += seconds_since(t0);
            count += batch;
        }
        per.push_back(total / static_cast<double>(count));
    }
    sink = buf[n / 2].re;
    plan.destroy();
    free_array1d_fcomplex(buf);
    return median(per);
}

// Cosine and sine of one double-precision angle, both kept as single
// precision, as the processors form their phasors. Angles of a few hundred
// radians, like the burst-mode deramp phases.
double sincos_time(bool quick)
{
    const int n = 4096;
    std::vector<double> phase(n);
    Random rng(7);
    for (auto &p : phase)
        p = 1000.0 * rng.uniform();
    std::vector<fcomplex> out(n);
    double s = per_operation(quick, [&](long done) {
        phase[done % n] += 1e-3; // each pass is new work
        for (int i = 0; i < n; ++i)
            out[i] = fcomplex{static_cast<float>(std::cos(phase[i])), static_cast<float>(std::sin(phase[i]))};
        return static_cast<long>(n);
    });
    sink = out[n / 3].re;
    return s;
}

// The 9 x 9 interpolation of one output sample: on each of 9 lines a sum
// of 9 weights times complex samples (v = w * s + v per part, single
// precision, in order), read from an image held in the cache.
double cmadd_time(bool quick)
{
    const int side = 64;
    std::vector<fcomplex> img(side * side);
    Random rng(11);
    for (auto &c : img)
        c = fcomplex{rng.uniform(), rng.uniform()};
    float w[9];
    for (int l = 0; l < 9; ++l)
        w[l] = 0.1f * static_cast<float>(l + 1);
    std::vector<fcomplex> out(side * side);
    double seconds = per_operation(quick, [&](long done) {
        w[done % 9] += 1e-6f; // each pass is new work
        for (int s = 0; s < side * side; ++s) {
            int row0 = (s * 7) % (side - 9), col0 = s % (side - 9);
            fcomplex acc{0.0f, 0.0f};
            for (int k = 0; k < 9; ++k) {
                const fcomplex *line = &img[static_cast<size_t>(row0 + k) * side + col0];
                fcomplex v{0.0f, 0.0f};
                for (int l = 0; l < 9; ++l) {
                    v.re = w[l] * line[l].re + v.re;
                    v.im = w[l] * line[l].im + v.im;
                }
                acc.re += v.re;
                acc.im += v.im;
            }
            out[s] = acc;
        }
        return 81L * side * side;
    });
    sink = out[side].re;
    return seconds;
}

} // namespace

Limits measure_limits(const std::vector<FftKind> &kinds, bool quick)
{
    Limits l;
    l.copy_bytes_per_s = copy_bandwidth(quick);
    for (const auto &k : kinds)
        if (!l.fft_s.count(k.key()))
            l.fft_s[k.key()] = fft_time(k, quick);
    l.sincos_s = sincos_time(quick);
    l.cmadd_s = cmadd_time(quick);
    return l;
}

double unavoidable_seconds(const Work &w, const Limits &l)
{
    double t = 0;
    if (w.bytes > 0)
        t += w.bytes / (0.5 * l.copy_bytes_per_s);
    for (const auto &[kind, count] : w.ffts)
        t += count * l.fft_s.at(kind.key());
    t += w.sincos * l.sincos_s;
    t += w.cmadd * l.cmadd_s;
    return t;
}

} // namespace bench
