// The machine's limits, each timed on one core and on a team of threads
// (every core of the affinity mask, each thread on its own data): memory
// copy, FFTW transforms of the processors' lengths and planning flags,
// double-precision cosine-sine pairs and complex multiply-adds.
#include "bench.hpp"

#include "varnolt.h"

#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <omp.h>
#include <stdexcept>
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

int repeats(Size s) { return s == Size::quick ? 2 : 5; }

double min_time(Size s) { return s == Size::quick ? 0.02 : 0.1; }

// One thread's share of a measurement: pass(done) does one pass over its
// own data and returns the operations it did.
using Pass = std::function<long(long)>;
// Makes the pass of thread t (inside the team, so that its data is the
// thread's own memory).
using MakePass = std::function<Pass(int)>;

// Wall seconds per operation of every meter, with threads threads each
// running its own pass for at least min_time from its own start; the team's
// time runs from the first thread's start to the last one's end, so a
// thread that the machine starts late counts against the team. The meters
// take turns, so that a change of the machine's load meets all of them
// alike. Median over repeats.
std::vector<double> per_operation(int threads, Size size, const std::vector<MakePass> &meters)
{
    const size_t m = meters.size();
    std::vector<std::vector<double>> per(m);
    struct Share {
        long count = 0;
        Clock::time_point start, end;
    };
    std::vector<Share> shares(static_cast<size_t>(threads));
#pragma omp parallel num_threads(threads)
    {
        Share &mine = shares[static_cast<size_t>(omp_get_thread_num())];
        std::vector<Pass> pass;
        for (const auto &make : meters)
            pass.push_back(make(omp_get_thread_num()));
        for (int r = 0; r < repeats(size); ++r)
            for (size_t i = 0; i < m; ++i) {
#pragma omp barrier
                mine.count = 0;
                mine.start = Clock::now();
                while (seconds_since(mine.start) < min_time(size))
                    mine.count += pass[i](mine.count);
                mine.end = Clock::now();
#pragma omp barrier
#pragma omp single
                {
                    double total = 0;
                    Clock::time_point first = shares[0].start, last = shares[0].end;
                    for (const auto &s : shares) {
                        total += static_cast<double>(s.count);
                        first = std::min(first, s.start);
                        last = std::max(last, s.end);
                    }
                    per[i].push_back(std::chrono::duration<double>(last - first).count() / total);
                }
            }
    }
    std::vector<double> out;
    for (const auto &p : per)
        out.push_back(median(p));
    return out;
}

// memcpy of 256 MB in all (32 MB quick), far beyond the caches, shared
// among the threads; both buffers touched before timing.
MakePass copy_meter(int threads, Size size)
{
    const size_t total = (size == Size::quick ? 32u : 256u) << 20;
    const size_t bytes = total / static_cast<size_t>(threads);
    return [bytes](int) -> Pass {
        auto a = std::make_shared<std::vector<char>>(bytes, 1);
        auto b = std::make_shared<std::vector<char>>(bytes, 2);
        return [a, b, bytes](long done) {
            std::memcpy(b->data(), a->data(), bytes);
            (*a)[static_cast<size_t>(done) % bytes] = (*b)[bytes - 1]; // the next copy is new work
            return static_cast<long>(bytes);
        };
    };
}

// 64-byte aligned storage for FFTW (the same alignment as the planning
// buffer, so that fftwf_execute_dft may run the plan on it).
struct Aligned {
    explicit Aligned(size_t n)
        : p(static_cast<fcomplex *>(std::aligned_alloc(64, (n * sizeof(fcomplex) + 63) / 64 * 64)))
    {
        if (p == nullptr)
            throw std::runtime_error("out of memory");
    }
    ~Aligned() { std::free(p); }
    Aligned(const Aligned &) = delete;
    Aligned &operator=(const Aligned &) = delete;
    fcomplex *p;
};

// One transform kind: the plan made once and shared, executed by every
// thread on its own buffer. Unnormalised transforms of random data grow by
// about sqrt(n) each, so the buffer starts at a tiny amplitude and is
// refilled after every ten transforms (a copy of n samples within the
// cache, about 1 % of the ten transforms).
struct FftMeter {
    FftKind kind;
    fftwf_plan plan = nullptr;
    double plan_s = 0;
};

MakePass fft_meter(const FftMeter &f)
{
    return [&f](int t) -> Pass {
        const int64_t n = f.kind.size();
        auto in = std::make_shared<Aligned>(static_cast<size_t>(n));
        auto out = f.kind.out_of_place ? std::make_shared<Aligned>(static_cast<size_t>(n)) : in;
        auto start = std::make_shared<std::vector<fcomplex>>(static_cast<size_t>(n));
        Random rng(static_cast<uint64_t>(n) * 131 + static_cast<uint64_t>(t));
        for (auto &c : *start)
            c = fcomplex{rng.uniform() * 1e-30f, rng.uniform() * 1e-30f};
        return [&f, in, out, start, n](long) {
            std::memcpy(in->p, start->data(), sizeof(fcomplex) * static_cast<size_t>(n));
            auto *i = reinterpret_cast<fftwf_complex *>(in->p);
            auto *o = reinterpret_cast<fftwf_complex *>(out->p);
            for (int r = 0; r < 10; ++r) // 1e-30 * sqrt(n)^10 stays far below the float range for n <= 2^18
                fftwf_execute_dft(f.plan, i, o);
            sink = out->p[n / 2].re;
            return 10L;
        };
    };
}

// Cosine and sine of one double-precision angle, both kept as single
// precision, as the processors form their phasors. Angles of a few hundred
// radians, like the burst-mode deramp phases.
MakePass sincos_meter()
{
    return [](int t) -> Pass {
        const int n = 4096;
        auto phase = std::make_shared<std::vector<double>>(n);
        auto out = std::make_shared<std::vector<fcomplex>>(n);
        Random rng(7 + static_cast<uint64_t>(t));
        for (auto &p : *phase)
            p = 1000.0 * rng.uniform();
        return [phase, out, n](long done) {
            double *ph = phase->data();
            fcomplex *o = out->data();
            ph[done % n] += 1e-3; // each pass is new work
            for (int i = 0; i < n; ++i)
                o[i] = fcomplex{static_cast<float>(std::cos(ph[i])), static_cast<float>(std::sin(ph[i]))};
            sink = o[n / 3].re;
            return static_cast<long>(n);
        };
    };
}

// The 9 x 9 interpolation of one output sample: on each of 9 lines a sum
// of 9 weights times complex samples (v = w * s + v per part, single
// precision, in order), read from an image held in the cache.
MakePass cmadd_meter()
{
    return [](int t) -> Pass {
        const int side = 64;
        auto img = std::make_shared<std::vector<fcomplex>>(side * side);
        auto out = std::make_shared<std::vector<fcomplex>>(side * side);
        auto w = std::make_shared<std::vector<float>>(9);
        Random rng(11 + static_cast<uint64_t>(t));
        for (auto &c : *img)
            c = fcomplex{rng.uniform(), rng.uniform()};
        for (int l = 0; l < 9; ++l)
            (*w)[l] = 0.1f * static_cast<float>(l + 1);
        return [img, out, w, side](long done) {
            float *wt = w->data();
            wt[done % 9] += 1e-6f; // each pass is new work
            for (int s = 0; s < side * side; ++s) {
                int row0 = (s * 7) % (side - 9), col0 = s % (side - 9);
                fcomplex acc{0.0f, 0.0f};
                for (int k = 0; k < 9; ++k) {
                    const fcomplex *line = &(*img)[static_cast<size_t>(row0 + k) * side + col0];
                    fcomplex v{0.0f, 0.0f};
                    for (int l = 0; l < 9; ++l) {
                        v.re = wt[l] * line[l].re + v.re;
                        v.im = wt[l] * line[l].im + v.im;
                    }
                    acc.re += v.re;
                    acc.im += v.im;
                }
                (*out)[s] = acc;
            }
            sink = (*out)[side].re;
            return 81L * side * side;
        };
    };
}

Rates measure_rates(std::vector<FftMeter> &ffts, int threads, Size size)
{
    std::vector<MakePass> meters = {copy_meter(threads, size), sincos_meter(), cmadd_meter()};
    for (const auto &f : ffts)
        meters.push_back(fft_meter(f));
    std::vector<double> s = per_operation(threads, size, meters);
    Rates r;
    r.copy_bytes_per_s = 1.0 / s[0];
    r.sincos_s = s[1];
    r.cmadd_s = s[2];
    for (size_t i = 0; i < ffts.size(); ++i)
        r.fft_s[ffts[i].kind.key()] = s[3 + i];
    return r;
}

} // namespace

FftKind parse_kind(const std::string &key)
{
    FftKind k;
    size_t used = 0;
    k.n = std::stoi(key, &used);
    if (used < key.size() && key[used] == 'x')
        k.n2 = std::stoi(key.substr(used + 1));
    k.measure = key.find("/measure") != std::string::npos;
    k.out_of_place = key.find("/out") != std::string::npos;
    return k;
}

Limits measure_limits(const std::vector<FftKind> &kinds, int threads, Size size)
{
    // Every FFTW_ESTIMATE plan before any FFTW_MEASURE plan: within one
    // process the planner gives an estimated plan the wisdom of a measured
    // plan of the same length, and the estimated plans must be the ones a
    // fresh process makes.
    std::vector<FftKind> order;
    for (const auto &k : kinds)
        if (std::find_if(order.begin(), order.end(), [&](const FftKind &o) { return o.key() == k.key(); }) ==
            order.end())
            order.push_back(k);
    std::stable_sort(order.begin(), order.end(),
                     [](const FftKind &a, const FftKind &b) { return !a.measure && b.measure; });
    std::vector<FftMeter> ffts;
    for (const auto &k : order) {
        Aligned in(static_cast<size_t>(k.size())), out(static_cast<size_t>(k.size()));
        auto *i = reinterpret_cast<fftwf_complex *>(in.p);
        auto *o = k.out_of_place ? reinterpret_cast<fftwf_complex *>(out.p) : i;
        const unsigned flag = k.measure ? FFTW_MEASURE : FFTW_ESTIMATE;
        auto t0 = Clock::now();
        fftwf_plan plan = k.n2 > 0 ? fftwf_plan_dft_2d(k.n, k.n2, i, o, FFTW_FORWARD, flag)
                                   : fftwf_plan_dft_1d(k.n, i, o, FFTW_FORWARD, flag);
        double s = seconds_since(t0);
        if (plan == nullptr)
            throw std::runtime_error("cannot plan an FFT of " + k.key());
        ffts.push_back(FftMeter{k, plan, s});
    }
    Limits l;
    l.threads = threads;
    for (const auto &f : ffts)
        l.plan_s[f.kind.key()] = f.plan_s;
    l.one = measure_rates(ffts, 1, size);
    l.all = measure_rates(ffts, threads, size);
    for (auto &f : ffts)
        fftwf_destroy_plan(f.plan);
    return l;
}

double compute_seconds(const Work &w, const Rates &r)
{
    double t = 0;
    for (const auto &[kind, count] : w.ffts)
        t += count * r.fft_s.at(kind.key());
    t += w.sincos * r.sincos_s;
    t += w.cmadd * r.cmadd_s;
    return t;
}

} // namespace bench
