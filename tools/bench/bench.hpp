// The libvarnolt benchmark: every processor on a realistic input, timed in
// child processes at several thread counts, against the machine's own
// limits measured in the same run on one core and on all cores (memory
// copy, FFTW transforms, cosine-sine pairs, complex multiply-adds, and the
// file interface's own speed with each processor's calls).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bench {

// One FFTW transform kind: length, planning flag and placement, as a
// processor plans it; n2 > 0 for a two-dimensional transform of n rows of
// n2.
struct FftKind {
    int n = 0;
    bool measure = false;      // FFTW_MEASURE, else FFTW_ESTIMATE
    bool out_of_place = false; // from one buffer into another, else in place
    int n2 = 0;
    std::string key() const
    {
        return std::to_string(n) + (n2 > 0 ? "x" + std::to_string(n2) : "") + (measure ? "/measure" : "/estimate") +
               (out_of_place ? "/out" : "");
    }
    int64_t size() const { return static_cast<int64_t>(n) * (n2 > 0 ? n2 : 1); }
    bool operator<(const FftKind &o) const
    {
        if (n2 != o.n2)
            return n2 < o.n2;
        if (n != o.n)
            return n < o.n;
        if (out_of_place != o.out_of_place)
            return out_of_place < o.out_of_place;
        return measure < o.measure;
    }
};

FftKind parse_kind(const std::string &key);

// The rates of the basic operations: seconds per operation, for a team the
// wall seconds per operation with every thread at work.
struct Rates {
    double copy_bytes_per_s = 0;         // bytes copied per second by memcpy
    std::map<std::string, double> fft_s; // seconds per transform, by FftKind::key()
    double sincos_s = 0;                 // seconds per double-precision cosine-sine pair
    double cmadd_s = 0;                  // seconds per complex multiply-add (real weight x complex sample)
};

// The machine's limits, measured in this run.
struct Limits {
    int threads = 1;                      // the team of the all-core rates
    Rates one, all;                       // one core; every core of the affinity mask
    std::map<std::string, double> plan_s; // seconds to make the first plan of each kind in a process
};

// The file calls of a processor, replayed without its computation: the
// file interface's own speed with the same call sizes.
struct IoOp {
    enum Kind { read, write, seek } kind = read;
    int file = 0;      // index into IoPattern::inputs (read, seek) or IoPattern::outputs (write)
    int64_t bytes = 0; // bytes of the call; the absolute position for a seek
};

struct IoPhase {
    int64_t repeat = 1;
    std::vector<IoOp> ops;
};

struct IoPattern {
    std::vector<std::string> inputs;  // names in the input directory
    std::vector<std::string> outputs; // names in the current directory, created fresh
    std::vector<IoPhase> phases;
    double bytes() const; // bytes read + written
};

// The computation a processor cannot avoid, as counts of the limits' operations.
struct Work {
    std::map<FftKind, double> ffts; // transforms of each kind
    double sincos = 0;              // cosine-sine pairs
    double cmadd = 0;               // complex multiply-adds
    std::string formula;            // how the counts were formed, for the reader
};

// Seconds the work takes at the given rates.
double compute_seconds(const Work &w, const Rates &r);

// Benchmark sizes: seconds-long smoke test, the targets' sizes, real scenes.
enum class Size { quick, full, real };

Size parse_size(const std::string &s);
std::string size_name(Size s);

// A peer's call: the same job done by a tool users would otherwise run.
struct PeerCall {
    std::string label;
    std::string data;                 // a file the processor's side writes for the peer (filter taps)
    std::vector<std::string> args;    // the command, run in the peer's directory
    std::vector<std::string> against; // the processor's outputs, to compare with the peer's
};

// One processor on one input.
class Case {
  public:
    virtual ~Case() = default;
    virtual std::string processor() const = 0;
    virtual std::string size() const = 0;                   // human-readable input size and parameters
    virtual double samples() const = 0;                     // input samples (for samples per second)
    virtual bool compute_bound() const { return false; }    // held to the thread speed-up target
    virtual bool io_bound() const { return false; }         // held to the file-interface target
    virtual std::vector<std::string> inputs() const = 0;    // the input files' names
    virtual void generate(const std::string &in) const = 0; // writes the inputs into the directory in
    // Calls the processor on the inputs in the directory in; the outputs go
    // to the current directory.
    virtual void run(const std::string &in) const = 0;
    virtual Work work() const = 0;
    virtual IoPattern io() const = 0;
    // Bytes of working storage the design allows with a team of threads,
    // beyond the program's baseline.
    virtual double memory_bound(int threads) const = 0;
    virtual std::string memory_formula() const = 0;
    double disk_bytes() const { return io().bytes(); } // inputs + outputs on disk (each read once)
    virtual std::vector<FftKind> fft_kinds() const { return {}; }
    // The peers of the call on the inputs in the directory in, run in the
    // directory dir with workers workers; outputs is where the processor's
    // outputs lie.
    virtual std::vector<PeerCall> peers(const std::string &in, const std::string &dir, const std::string &outputs,
                                        int workers) const
    {
        (void)in, (void)dir, (void)outputs, (void)workers;
        return {};
    }
    // Writes the file a peer needs (PeerCall::data).
    virtual void write_peer_data(const std::string &file) const { (void)file; }
    // Another processor's case on the same input and the ratio of times to
    // it that this one must stay within ("" and 0: none).
    virtual std::string compared_with() const { return ""; }
    virtual double within_of_compared() const { return 0.0; }
    // Targets beyond the common ones: one thread within this many times the
    // one-core limit (0: none); all threads within this many times the
    // all-core limit; a speed-up with threads at least that of another
    // processor ("": none).
    virtual double one_core_within() const { return 0.0; }
    virtual double all_cores_within() const { return 1.5; }
    virtual std::string speedup_as() const { return ""; }
    // Units of work per call and their name (windows, ...), for a rate
    // table; 0: none.
    virtual double units() const { return 0.0; }
    virtual std::string unit_name() const { return ""; }
    // After a call: a warning when what the processor reports of its own
    // set-up differs from the figures the work counts assume ("" if none).
    virtual std::string check(const std::string &out) const
    {
        (void)out;
        return "";
    }
};

// The processors' cases at one size.
std::vector<std::unique_ptr<Case>> make_cases(Size size);

// The transform kinds measured beyond the processors' own: both planning
// flags, in place and out of place, at every length rg_filter may use.
std::vector<FftKind> extra_fft_kinds(Size size);

// Machine limits for the transform kinds given, one core and a team of
// threads.
Limits measure_limits(const std::vector<FftKind> &kinds, int threads, Size size);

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
