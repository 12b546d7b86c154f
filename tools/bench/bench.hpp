// The libvarnolt benchmark: every processor on a realistic input, timed in
// child processes, against the machine's own limits measured in the same
// run (memory-copy bandwidth, FFTW throughput, cosine-sine pairs, complex
// multiply-adds).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bench {

// One FFTW transform kind: length and planning flag, as a processor plans it.
struct FftKind {
    int n = 0;
    bool measure = false; // FFTW_MEASURE, else FFTW_ESTIMATE
    std::string key() const { return std::to_string(n) + (measure ? "/measure" : "/estimate"); }
    bool operator<(const FftKind &o) const { return key() < o.key(); }
};

// The machine's limits, one thread, measured in this run.
struct Limits {
    double copy_bytes_per_s = 0;         // bytes copied per second by memcpy
    std::map<std::string, double> fft_s; // seconds per transform, by FftKind::key()
    double sincos_s = 0;                 // seconds per double-precision cosine-sine pair
    double cmadd_s = 0;                  // seconds per complex multiply-add (real weight x complex sample)
};

// The work a processor cannot avoid, as counts of the limits' operations.
struct Work {
    double bytes = 0;               // bytes read + written, moved at half the copy bandwidth
    std::map<FftKind, double> ffts; // transforms of each kind
    double sincos = 0;              // cosine-sine pairs
    double cmadd = 0;               // complex multiply-adds
    std::string formula;            // how the counts were formed, for the reader
};

// Seconds the work takes at the measured limits.
double unavoidable_seconds(const Work &w, const Limits &l);

// One processor on one input.
class Case {
  public:
    virtual ~Case() = default;
    virtual std::string processor() const = 0;
    virtual std::string size() const = 0;               // human-readable input size and parameters
    virtual double samples() const = 0;                 // input samples (for samples per second)
    virtual bool threaded() const { return false; }     // has OpenMP loops: timed with 1 and all threads
    virtual double target_ratio() const { return 2.0; } // time / unavoidable work it must stay within
    // Writes the inputs into dir (the outputs also go there).
    virtual void generate(const std::string &dir) const = 0;
    // Calls the processor on the inputs in dir (the current directory is dir).
    virtual void run(const std::string &dir) const = 0;
    virtual Work work() const = 0;
    // Bytes of working storage the design allows, beyond the program's baseline.
    virtual double memory_bound() const = 0;
    virtual std::vector<FftKind> fft_kinds() const { return {}; }
    // After a call: a warning when what the processor reports of its own
    // set-up differs from the figures the work counts assume ("" if none).
    virtual std::string check(const std::string &dir) const
    {
        (void)dir;
        return "";
    }
};

// The six processors' cases, full or quick sizes.
std::vector<std::unique_ptr<Case>> make_cases(bool quick);

// Machine limits for the transform kinds given.
Limits measure_limits(const std::vector<FftKind> &kinds, bool quick);

// Random input data: fast, reproducible, realistic speckle-like values.
class Random {
  public:
    explicit Random(uint64_t seed) : s0_(seed ^ 0x9e3779b97f4a7c15ull), s1_(seed * 0xbf58476d1ce4e5b9ull + 1) {}
    uint64_t next()
    {
        uint64_t x = s0_, y = s1_;
        s0_ = y;
        x ^= x << 23;
        s1_ = x ^ y ^ (x >> 17) ^ (y >> 26);
        return s1_ + y;
    }
    // Uniform in [-1, 1), never exactly 0.
    float uniform()
    {
        // (x + 0.5) / 2^22 - 1 with x < 2^23 is exact in single precision.
        return static_cast<float>(static_cast<double>(next() >> 41) + 0.5) * (1.0f / 4194304.0f) - 1.0f;
    }

  private:
    uint64_t s0_, s1_;
};

} // namespace bench
