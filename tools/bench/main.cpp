// varnolt-bench: times every processor of libvarnolt on realistic inputs
// at 1, 2, 4, 8 threads and all cores, under load, beside a peer where one
// exists, and at real-scene size; and compares each with the machine's
// limits measured in the same run.
//
//   varnolt-bench --scratch DIR --json FILE [--quick] [--skip-real] [--only P,...]
//                                                     the whole benchmark
//   varnolt-bench run PROCESSOR IN SIZE               one call, outputs here (a child)
//   varnolt-bench gen PROCESSOR IN SIZE               its inputs (a child)
//   varnolt-bench io PROCESSOR IN SIZE                its file calls alone (a child)
//   varnolt-bench iopar PROCESSOR IN SIZE THREADS     its bytes moved by a team (a child)
//   varnolt-bench taps PROCESSOR FILE SIZE            the filter taps of its peer (a child)
//   varnolt-bench limits SIZE THREADS KIND...         the machine limits (a child)
//   varnolt-bench baseline                            no call (a child)
#include "bench.hpp"
#include "io.hpp"
#include "spawn.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace bench {
namespace {

// Runs the benchmark in two roles of one executable: child does a single task and reports its
// result, and Bench starts the program again for such tasks and gathers what they report.
// Bench::run measures the machine's limits and the baseline memory first, because the later
// verdicts divide by or add these. Each selected case then passes through bench_case into rows_,
// and real_size fills real_. print_tables derives targets_ from both, so it has to run before
// to_json. This text in a failed first call's log marks a processor as not available instead of
// failed.
const char kStubText[] = "not available in this build";

// The pointer belongs to cases and lives as long as that vector does; null means that no processor
// has the name.
const Case *find_case(const std::vector<std::unique_ptr<Case>> &cases, const std::string &name)
{
    for (const auto &c : cases)
        if (c->processor() == name)
            return c.get();
    return nullptr;
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// rates_from reads the same four keys back in the parent, so a key renamed here must be renamed
// there too. The JSON file carries them as well.
json rates_json(const Rates &r)
{
    return json{{"copy_bytes_per_s", r.copy_bytes_per_s},
                {"fft_seconds_per_transform", r.fft_s},
                {"sincos_pair_seconds", r.sincos_s},
                {"complex_multiply_add_seconds", r.cmadd_s}};
}

Rates rates_from(const json &j)
{
    Rates r;
    r.copy_bytes_per_s = j["copy_bytes_per_s"];
    r.fft_s = j["fft_seconds_per_transform"].get<std::map<std::string, double>>();
    r.sincos_s = j["sincos_pair_seconds"];
    r.cmadd_s = j["complex_multiply_add_seconds"];
    return r;
}

// ------------------------------------------------------------ child side

const Case &the_case(const std::vector<std::unique_ptr<Case>> &cases, const std::string &name)
{
    const Case *c = find_case(cases, name);
    // Turns an unknown name on the command line into an error message instead of a null reference.
    if (c == nullptr)
        throw std::runtime_error("no case " + name);
    return *c;
}

// Does one task named by the first argument, reports its result to the parent and returns the exit
// status. Errors leave as exceptions, which main turns into a message and status 1. The caller
// guarantees at least one argument.
int child(const std::vector<std::string> &a)
{
    const std::string &cmd = a[0];
    // Answers before any case is built, so the resident memory of this process is that of the
    // loaded program alone.
    if (cmd == "baseline") {
        report_seconds(0.0);
        return 0;
    }
    // Here the size comes second and the thread count third, unlike the commands below; the list
    // of transforms may be empty.
    if (cmd == "limits" && a.size() >= 3) {
        std::vector<FftKind> kinds;
        for (size_t i = 3; i < a.size(); ++i)
            kinds.push_back(parse_kind(a[i]));
        Limits l = measure_limits(kinds, std::stoi(a[2]), parse_size(a[1]));
        report(
            json{{"threads", l.threads}, {"one", rates_json(l.one)}, {"all", rates_json(l.all)}, {"plan_s", l.plan_s}}
                .dump());
        return 0;
    }
    if (a.size() < 4)
        throw std::runtime_error("bad child command");
    // The cases are rebuilt from the size name, so this process and its parent agree on the input
    // without passing its description.
    auto cases = make_cases(parse_size(a[3]));
    const Case &c = the_case(cases, a[1]);
    const std::string &in = a[2];
    if (cmd == "run") {
        // The clock starts after the cases are built and stops when the processor returns, so
        // process start and library loading are not part of the reported time.
        auto t0 = Clock::now();
        c.run(in);
        report_seconds(seconds_since(t0));
        std::fflush(nullptr);
        return 0;
    }
    if (cmd == "gen") {
        c.generate(in);
        report_seconds(0.0);
        return 0;
    }
    if (cmd == "io") {
        report_seconds(replay_serial(c.io(), in));
        return 0;
    }
    // With no thread count this falls through to the error at the end.
    if (cmd == "iopar" && a.size() >= 5) {
        report_seconds(replay_team(c.io(), in, std::stoi(a[4])));
        return 0;
    }
    if (cmd == "taps") {
        // For this command the third argument is the file to write, not an input directory.
        c.write_peer_data(a[2]);
        report_seconds(0.0);
        return 0;
    }
    throw std::runtime_error("bad child command " + cmd);
}

// ------------------------------------------------------------ the machine

int cpus()
{
    cpu_set_t set;
    // Counts the CPUs this process may use, so a run confined to 4 cores of 64 counts 4. The
    // system's count of online processors is used only when the mask cannot be read.
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return CPU_COUNT(&set);
    return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}

// Takes the first processor's entry, with the blanks after the colon removed. Systems whose
// cpuinfo has no such line give "unknown".
std::string cpu_model()
{
    std::ifstream f("/proc/cpuinfo");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("model name", 0) == 0) {
            auto colon = line.find(':');
            std::string m = colon == std::string::npos ? line : line.substr(colon + 1);
            m.erase(0, m.find_first_not_of(" \t"));
            return m;
        }
    return "unknown";
}

// A field of /proc/meminfo in bytes (0 when missing).
double meminfo(const std::string &key)
{
    std::ifstream f("/proc/meminfo");
    std::string k;
    double kb;
    std::string unit;
    while (f >> k >> kb) {
        // Drops the rest of the line, whether it holds a unit or nothing, so that the next
        // extraction starts at a key.
        std::getline(f, unit);
        // The file writes its keys with a colon, the callers pass them without.
        if (k == key + ":")
            return kb * 1024.0;
    }
    return 0;
}

double disk_free(const std::string &dir)
{
    struct statvfs s;
    // A failure counts as no space, so real_size skips a case that needs any disk instead of
    // starting it blindly.
    if (statvfs(dir.c_str(), &s) != 0)
        return 0;
    // Blocks open to ordinary users, not those reserved for root, times the fragment size in which
    // they are counted.
    return static_cast<double>(s.f_bavail) * static_cast<double>(s.f_frsize);
}

// The three load averages of /proc/loadavg.
std::string loadavg()
{
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

// The load before and after a table's measurements.
struct Load {
    // Both are text as the kernel prints it; start and stop have to enclose the measurements that
    // text describes.
    std::string before, after;
    void start() { before = loadavg(); }
    void stop() { after = loadavg(); }
    std::string text() const { return "load " + before + " before, " + after + " after"; }
    json to_json() const { return json{{"before", before}, {"after", after}}; }
};

bool scipy_present()
{
    // Tries the imports the peer needs instead of looking for a package, so numpy or scipy missing
    // or broken gives false. The import may take up to 60 seconds.
    Child c = start({"/usr/bin/python3", "-c", "import numpy, scipy.fft"}, 0, "", "/dev/null");
    return finish(c, 60).status == 0;
}

// ------------------------------------------------------------ helpers

double median(std::vector<double> v)
{
    // Series that were never filled, as after a failed call, give 0 instead of reading past the
    // end.
    if (v.empty())
        return 0;
    // Sorts its own copy, so the caller's times stay in the order they were measured. Times of 4,
    // 1, 2 and 3 give 2.5, the mean of the middle two.
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// (max - min) / median.
double spread(const std::vector<double> &v)
{
    if (v.empty())
        return 0;
    // Times of 1.0, 1.1 and 1.3 give 0.3 / 1.1, about 0.27. A single time gives 0, as in the quick
    // mode.
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    double m = median(v);
    return m > 0 ? (*hi - *lo) / m : 0.0;
}

// The format must take exactly one double. Results are cut at 63 characters, so longer labels are
// joined from several pieces.
std::string fmt(const char *f, double v)
{
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

// Keeps short and long times readable in one column: 0.05 becomes 0.0500, 2.5 becomes 2.500 and
// 12.34 becomes 12.3.
std::string secs(double s) { return s < 0.1 ? fmt("%.4f", s) : (s < 10 ? fmt("%.3f", s) : fmt("%.1f", s)); }

std::string mb(double bytes) { return fmt("%.1f", bytes / 1048576.0); }

std::string gb(double bytes) { return fmt("%.1f", bytes / 1e9); }

// The last non-empty line of a log, without progress counters.
std::string last_line(const std::string &log)
{
    std::string cleaned = log;
    // A progress counter rewrites its line with carriage returns; as line breaks they split
    // "10%\r20%\rdone" into three lines, of which "done" is kept.
    std::replace(cleaned.begin(), cleaned.end(), '\r', '\n');
    std::istringstream ss(cleaned);
    std::string line, last;
    while (std::getline(ss, line))
        if (!line.empty())
            last = line;
    return last;
}

// An empty directory of this name (what was there is removed): outputs
// are always fresh files.
void fresh_dir(const std::string &d)
{
    // A directory that does not exist yet is no error here, but one that cannot be removed or
    // created throws and ends the benchmark.
    fs::remove_all(d);
    fs::create_directories(d);
}

// Repeated timings of one kind of call.
struct Series {
    // times and sys gain one entry per call, in the same order, while maxrss keeps only the
    // largest peak of all the calls.
    std::vector<double> times, sys;
    double maxrss = 0;
    double med() const { return median(times); }
    json to_json() const
    {
        return json{{"times_s", times},
                    {"median_s", med()},
                    {"spread", spread(times)},
                    {"kernel_s", sys},
                    {"peak_rss_bytes", maxrss}};
    }
};

struct Row {
    // Points into Bench::cases_, which outlives the rows; it is set before bench_case fills the
    // rest.
    const Case *c = nullptr;
    std::string state = "ok"; // ok, not available, failed
    std::string detail;
    std::string warning;
    double first_s = 0;            // the first call (one thread): fresh caches, measured plans
    std::map<int, Series> threads; // by thread count
    // The same file work done twice: io_serial follows the processor's own calls and enters the
    // limits, io_team is printed beside it for comparison.
    Series io_serial, io_team;
    double load_one = 0, load_all = 0; // four processes at once: wall seconds, one thread each / all threads each
    Load load;                         // during the runs at once
    Work work;
    struct PeerRow {
        std::string label;
        Series peer;
        // Negative means that no comparison was made, and the table then shows a dash.
        double agreement = -1;
        std::string state = "ok";
    };
    std::vector<PeerRow> peers;
};

// Holds copies of the names instead of a pointer to the case, because the real-size cases are
// local to Bench::run and gone before the tables are printed.
struct RealRow {
    std::string processor, size, state = "ok", detail;
    double seconds = 0, maxrss = 0, bound = 0, need_mem = 0, need_disk = 0;
};

// A target and whether it is met.
struct Target {
    // measured is text ready for the table; met was decided from the unrounded numbers.
    std::string processor, what, measured;
    bool met;
};

// ------------------------------------------------------------ parent side

class Bench {
  public:
    Bench(std::string scratch, Size size, bool skip_real, std::vector<std::string> only)
        : scratch_(std::move(scratch)), size_(size), skip_real_(skip_real), only_(std::move(only)),
          exe_(fs::read_symlink("/proc/self/exe").string()), cpus_(cpus()), reps_(size == Size::quick ? 1 : 5),
          cases_(make_cases(size))
    {
        // The quick mode only shows that every step works.
        for (int n : {1, 2, 4, 8})
            if (n < cpus_ && (size != Size::quick || n <= 2))
                counts_.push_back(n);
        counts_.push_back(cpus_);
    }

    int run(const std::string &json_path);

  private:
    bool selected(const Case &c) const
    {
        // An empty list selects everything; otherwise the name must match in full.
        return only_.empty() || std::find(only_.begin(), only_.end(), c.processor()) != only_.end();
    }
    std::vector<std::string> child_args(const std::string &cmd, const Case &c, const std::string &in, Size s) const
    {
        // The order is the one child reads: command, processor, directory, size. A command with a
        // further argument, such as the team's thread count, appends it after these.
        return {exe_, cmd, c.processor(), in, size_name(s)};
    }
    void measure_limits();
    void print_limits() const;
    void bench_case(const Case &c, Row &r);
    void timed(const Case &c, Row &r, const std::string &in, int threads, int reps, Series &out, double limit);
    void under_load(const Case &c, Row &r, const std::string &in, double limit);
    void peers(const Case &c, Row &r, const std::string &in);
    void real_size(const Case &c);
    void print_tables();
    json to_json() const;

    // Seconds of the all-core limit: compute on every core plus the serial file calls.
    double limit_all(const Row &r) const { return compute_seconds(r.work, limits_.all) + r.io_serial.med(); }
    // The file calls count in full in both limits, as only the computation is spread over cores.
    // Computation of 8 s on one core and 1 s on all, with 0.5 s of file calls, gives limits of 8.5
    // s and 1.5 s.
    double limit_one(const Row &r) const { return compute_seconds(r.work, limits_.one) + r.io_serial.med(); }

    std::string scratch_;
    Size size_;
    bool skip_real_;
    std::vector<std::string> only_;
    std::string exe_;
    int cpus_, reps_;
    std::vector<int> counts_;
    std::vector<std::unique_ptr<Case>> cases_;
    Limits limits_;
    Load limits_load_, cases_load_, real_load_;
    // Resident bytes of the program before any call. The cases' memory bounds cover only what a
    // call adds, so this is added to them before they are compared with a measured peak.
    double baseline_ = 0;
    bool scipy_ = false;
    std::vector<Row> rows_;
    std::vector<RealRow> real_;
    std::vector<Target> targets_;
};

void Bench::measure_limits()
{
    // Lists the transforms of all cases, selected or not, and the same kind may occur twice, since
    // the child drops repeats by key. compute_seconds looks each rate up by key and throws when
    // one is missing, so a transform counted in a case's work has to be among its fft_kinds.
    std::vector<std::string> args = {exe_, "limits", size_name(size_), std::to_string(cpus_)};
    for (const auto &c : cases_)
        for (const auto &k : c->fft_kinds())
            args.push_back(k.key());
    for (const auto &k : extra_fft_kinds(size_))
        args.push_back(k.key());
    limits_load_.start();
    // A process of its own gives the FFTW planner no plans from earlier work to draw on.
    RunResult lr = spawn(args, 0, "", scratch_ + "/limits.log");
    limits_load_.stop();
    if (lr.status != 0)
        throw std::runtime_error("measuring the machine limits failed: " + last_line(lr.log));
    // The text is the one JSON object that the limits command reported, not its log.
    json lj = json::parse(lr.text);
    limits_.threads = lj["threads"];
    limits_.one = rates_from(lj["one"]);
    limits_.all = rates_from(lj["all"]);
    limits_.plan_s = lj["plan_s"].get<std::map<std::string, double>>();
}

void Bench::print_limits() const
{
    const Rates &o = limits_.one, &a = limits_.all;
    std::printf("\nmachine limits, one core and all %d cores (%s):\n", limits_.threads, limits_load_.text().c_str());
    std::printf("  %-28s %12s %14s %8s %12s\n", "operation", "one core", "all cores", "scaling", "plan ms");
    auto line = [&](const std::string &name, double one, double all, const std::string &unit, double plan) {
        // Copying is given as a rate and the rest as time per operation, so the ratio is turned
        // round for the latter: 10 to 60 GB/s shows 6.0x, and 8 ns to 1 ns shows 8.0x. Values
        // above 1 mean that the team is faster in both. A negative plan time leaves its column
        // blank.
        std::printf("  %-28s %12s %14s %7.1fx %12s\n", name.c_str(), (fmt("%.3f", one) + unit).c_str(),
                    (fmt("%.3f", all) + unit).c_str(), unit == " GB/s" ? all / one : one / all,
                    plan < 0 ? "" : fmt("%.1f", plan * 1e3).c_str());
    };
    line("memory copy", o.copy_bytes_per_s / 1e9, a.copy_bytes_per_s / 1e9, " GB/s", -1);
    line("cosine-sine pair", o.sincos_s * 1e9, a.sincos_s * 1e9, " ns", -1);
    line("complex multiply-add", o.cmadd_s * 1e9, a.cmadd_s * 1e9, " ns", -1);
    std::vector<FftKind> kinds;
    // The rates are keyed by text, which would put 1024 before 512; parsing the keys back lets the
    // rows follow the order of FftKind itself.
    for (const auto &[k, s] : o.fft_s)
        kinds.push_back(parse_kind(k));
    std::sort(kinds.begin(), kinds.end());
    for (const auto &k : kinds)
        line("FFT " + k.key(), o.fft_s.at(k.key()) * 1e6, a.fft_s.at(k.key()) * 1e6, " us", limits_.plan_s.at(k.key()));
    // The planning choice of rg_filter: measured against estimated plans.
    std::printf("  FFTW_MEASURE / FFTW_ESTIMATE time per transform, one core (all cores):");
    for (const auto &k : kinds) {
        // e is the key of the same length and placement without measuring. A pair is printed only
        // when that plan was timed too; 1.5 us measured against 2.0 us estimated prints 0.75, so
        // values below 1 favour the measured plan.
        std::string m = k.key(), e = FftKind{k.n, false, k.out_of_place}.key();
        if (k.measure && o.fft_s.count(e))
            std::printf(" %d%s %.2f (%.2f);", k.n, k.out_of_place ? " out of place" : "", o.fft_s.at(m) / o.fft_s.at(e),
                        a.fft_s.at(m) / a.fft_s.at(e));
    }
    std::printf("\n");
}

// Appends up to reps calls to out and marks the row as failed at the first call that stops or
// exits badly. Since the loop also tests the row's state, later thread counts do nothing once one
// has failed. The outputs of the last call stay in place for peers to compare with.
void Bench::timed(const Case &c, Row &r, const std::string &in, int threads, int reps, Series &out, double limit)
{
    const std::string out_dir = scratch_ + "/out/" + c.processor(), log = scratch_ + "/" + c.processor() + ".log";
    for (int i = 0; i < reps && r.state == "ok"; ++i) {
        fresh_dir(out_dir);
        // Here 0 stands for all threads, so the full count runs as a user's plain call would,
        // without a number imposed.
        RunResult x = spawn(child_args("run", c, in, size_), threads == cpus_ ? 0 : threads, out_dir, log, limit);
        if (x.timed_out || x.status != 0) {
            r.state = "failed";
            r.detail = x.timed_out
                           ? "stopped after " + fmt("%.0f", limit) + " s with " + std::to_string(threads) + " threads"
                           : "exit status " + std::to_string(x.status) + ": " + last_line(x.log);
            return;
        }
        // The time the child took around the processor's call, not the life of the process.
        out.times.push_back(x.seconds);
        out.sys.push_back(x.sys);
        out.maxrss = std::max(out.maxrss, x.maxrss);
        std::printf(" %.3g", x.seconds);
        std::fflush(stdout);
    }
}

// Four processes at once on the same inputs, each in its own directory:
// one thread each, then all threads each; the wall time of each set.
void Bench::under_load(const Case &c, Row &r, const std::string &in, double limit)
{
    // Fewer repeats than in the single runs, as each one costs four calls.
    const int reps = size_ == Size::quick ? 1 : 3;
    auto set = [&](int threads) {
        std::vector<double> walls;
        for (int rep = 0; rep < reps && r.state == "ok"; ++rep) {
            std::vector<Child> kids;
            // Emptied before the clock starts, so that deleting the previous outputs does not
            // count in the wall time.
            for (int k = 0; k < 4; ++k)
                fresh_dir(scratch_ + "/out/" + c.processor() + "-" + std::to_string(k));
            auto t0 = Clock::now();
            for (int k = 0; k < 4; ++k) {
                std::string d = scratch_ + "/out/" + c.processor() + "-" + std::to_string(k);
                // All four are started before any is waited for. Each log lies beside its
                // directory, not in it, and is therefore removed separately at the end.
                kids.push_back(start(child_args("run", c, in, size_), threads, d, d + ".log"));
            }
            for (auto &kid : kids) {
                // Four processes share the cores and may each need four times as long, so the
                // limit grows by the same factor. After a failure the loop still waits for the
                // others, which leaves no child running into the next measurement.
                RunResult x = finish(kid, 4 * limit);
                if (x.timed_out || x.status != 0) {
                    r.state = "failed";
                    r.detail = "four at once: " + (x.timed_out ? std::string("stopped") : last_line(x.log));
                }
            }
            // Taken once the last process has ended, so it is the time of the slowest and not a
            // sum.
            walls.push_back(seconds_since(t0));
        }
        return median(walls);
    };
    std::printf(" | 4 at once:");
    r.load.start();
    r.load_one = set(1);
    // After a failure in the first set this one does not run and gives 0; the row is then no
    // longer ok and its ratio is not printed.
    r.load_all = set(0);
    r.load.stop();
    std::printf(" %.3g s one thread each, %.3g s all threads each", r.load_one, r.load_all);
    for (int k = 0; k < 4; ++k) {
        std::error_code ec;
        fs::remove_all(scratch_ + "/out/" + c.processor() + "-" + std::to_string(k), ec);
        fs::remove(scratch_ + "/out/" + c.processor() + "-" + std::to_string(k) + ".log", ec);
    }
}

// The peer rows of a case (a scipy overlap-save for rg_filter), timed on
// the same input with all workers, and compared with the last call's outputs.
void Bench::peers(const Case &c, Row &r, const std::string &in)
{
    for (const auto &p : c.peers(in, scratch_ + "/peer", scratch_ + "/out/" + c.processor(), cpus_)) {
        Row::PeerRow pr;
        pr.label = p.label;
        // The row is kept with its reason, so the table and the JSON show that a comparison was
        // left out.
        if (!scipy_) {
            pr.state = "skipped: /usr/bin/python3 has no scipy (Debian package python3-scipy)";
            r.peers.push_back(pr);
            continue;
        }
        fresh_dir(scratch_ + "/peer");
        // The filter taps come from the library's side, so that both do the same job. They are
        // written once per peer, after its directory was emptied.
        RunResult t = spawn({exe_, "taps", c.processor(), p.data, size_name(size_)}, 1, "", scratch_ + "/peer.log");
        if (t.status != 0)
            throw std::runtime_error("writing the peer's taps failed: " + last_line(t.log));
        std::printf(" | %s:", p.label.c_str());
        for (int i = 0; i < reps_; ++i) {
            std::vector<std::string> args = p.args;
            // Only the last repeat compares outputs, so the earlier ones do just the job. It reads
            // the files that the last timed call left in the processor's output directory.
            if (i + 1 == reps_) {
                args.push_back("--against");
                args.insert(args.end(), p.against.begin(), p.against.end());
            }
            RunResult x = spawn(args, 0, scratch_ + "/peer", scratch_ + "/peer.log");
            std::istringstream lines(x.log);
            double s = 0, agree = -1;
            // The peer prints its own seconds as the first number, and this is the time used, so
            // starting the interpreter need not count. Output that does not begin with a number is
            // treated as a failure, and the row then keeps the times gathered so far.
            if (x.status != 0 || !(lines >> s)) {
                pr.state = "failed: " + last_line(x.log);
                break;
            }
            // The second number appears only after a comparison; without it the agreement keeps
            // its negative mark.
            if (lines >> agree)
                pr.agreement = agree;
            pr.peer.times.push_back(s);
            pr.peer.maxrss = std::max(pr.peer.maxrss, x.maxrss);
            std::printf(" %.3g", s);
            std::fflush(stdout);
        }
        r.peers.push_back(pr);
    }
    std::error_code ec;
    fs::remove_all(scratch_ + "/peer", ec);
}

void Bench::bench_case(const Case &c, Row &r)
{
    const std::string in = scratch_ + "/in/" + c.processor();
    const std::string out_dir = scratch_ + "/out/" + c.processor(), log = scratch_ + "/" + c.processor() + ".log";
    // Makes the inputs once, and each later step reads the same files.
    fresh_dir(in);
    std::printf("%s: generating %s ...", c.processor().c_str(), c.size().c_str());
    std::fflush(stdout);
    RunResult g = spawn(child_args("gen", c, in, size_), 1, in, log);
    // Nothing can be measured without an input, so this ends the whole benchmark, while a
    // processor that fails only marks its own row.
    if (g.status != 0)
        throw std::runtime_error("generating the input of " + c.processor() + " failed: " + last_line(g.log));

    // The first call warms the page cache and shows whether the processor
    // exists in this build (one thread: on a loaded machine a team can be
    // far slower).
    fresh_dir(out_dir);
    RunResult first = spawn(child_args("run", c, in, size_), 1, out_dir, log);
    if (first.status != 0) {
        // Both conditions are needed: status 1 is what main returns for any exception, and the
        // text tells a stub from a real error. Only the second kind makes the benchmark's own exit
        // status 1.
        if (first.status == 1 && first.log.find(kStubText) != std::string::npos) {
            r.state = "not available";
        } else {
            r.state = "failed";
            r.detail = "exit status " + std::to_string(first.status) + ": " + last_line(first.log);
        }
        std::printf(" %s\n", r.state.c_str());
    } else {
        r.first_s = first.seconds;
        // Looks at the first call's outputs and so must come before the directory is emptied again
        // below. A warning does not stop the row.
        r.warning = c.check(out_dir);
        r.work = c.work();
        // A call is stopped after 20 times the first call's time (at least
        // 30 s, 5 s in the quick mode): the benchmark ends even when a
        // team of threads stalls.
        const double limit = std::max(size_ == Size::quick ? 5.0 : 30.0, 20.0 * first.seconds);
        std::printf(" files alone:");
        for (int i = 0; i < reps_; ++i) {
            // Emptied before each of the two replays, so both create their output files anew as
            // the processor does.
            fresh_dir(out_dir);
            RunResult x = spawn(child_args("io", c, in, size_), 1, out_dir, log);
            if (x.status != 0)
                throw std::runtime_error("replaying the file calls of " + c.processor() +
                                         " failed: " + last_line(x.log));
            r.io_serial.times.push_back(x.seconds);
            fresh_dir(out_dir);
            std::vector<std::string> args = child_args("iopar", c, in, size_);
            args.push_back(std::to_string(cpus_));
            RunResult y = spawn(args, 0, out_dir, log);
            if (y.status != 0)
                throw std::runtime_error("moving the bytes of " + c.processor() + " failed: " + last_line(y.log));
            r.io_team.times.push_back(y.seconds);
            std::printf(" %.3g/%.3g", x.seconds, y.seconds);
            std::fflush(stdout);
        }
        for (int n : counts_) {
            std::printf(" | %d thr:", n);
            // One thread and all threads carry the spread column and nearly all the targets, so
            // they get the full 5 repeats and the counts between them 3. In the quick mode each
            // count gets 1.
            const bool ends = n == 1 || n == cpus_;
            // Indexing creates the series for this count, and a map keeps its elements in place,
            // so the reference stays valid while timed fills it.
            timed(c, r, in, n, ends ? reps_ : std::min(reps_, 3), r.threads[n], limit);
        }
        // Follows the timings directly because it compares with the outputs of their last call.
        // The processes run at once later use directories of their own.
        if (r.state == "ok")
            peers(c, r, in);
        if (r.state == "ok")
            under_load(c, r, in, limit);
        std::printf("\n");
    }
    // Reached after a failed first call too. An error in the cleaning is ignored, as the results
    // are already in the row.
    std::error_code ec;
    fs::remove_all(in, ec);
    fs::remove_all(out_dir, ec);
    fs::remove(log, ec);
}

// One call with all threads on a real-scene input (about 10^8 samples),
// when the machine has the memory and the disk for it.
void Bench::real_size(const Case &c)
{
    RealRow r;
    r.processor = c.processor();
    r.size = c.size();
    // Kept in the row even when the case is skipped, so the JSON file tells what it would have
    // needed.
    r.bound = baseline_ + c.memory_bound(cpus_);
    r.need_mem = r.bound;
    r.need_disk = c.disk_bytes();
    const double mem = meminfo("MemAvailable"), disk = disk_free(scratch_);
    // A quarter is kept in reserve: a bound of 10 GB asks for 12.5 GB available. Disk space below
    // gets a reserve of a tenth. Memory is tested first, so a case short of both gives only that
    // reason.
    if (mem < 1.25 * r.need_mem) {
        r.state = "skipped";
        r.detail = "needs " + gb(1.25 * r.need_mem) + " GB of memory, " + gb(mem) + " GB available";
    } else if (disk < 1.1 * r.need_disk) {
        r.state = "skipped";
        r.detail = "needs " + gb(1.1 * r.need_disk) + " GB of disk, " + gb(disk) + " GB free";
    } else {
        const std::string in = scratch_ + "/in/" + c.processor(), out = scratch_ + "/out/" + c.processor();
        const std::string log = scratch_ + "/" + c.processor() + ".log";
        fresh_dir(in);
        fresh_dir(out);
        std::printf("%s (real size): generating %s ...", c.processor().c_str(), c.size().c_str());
        std::fflush(stdout);
        // The case was built for Size::real, and the child must be given the same size to rebuild
        // it, not the size_ of this run.
        RunResult g = spawn(child_args("gen", c, in, Size::real), 1, in, log);
        if (g.status != 0)
            throw std::runtime_error("generating the real-size input of " + c.processor() +
                                     " failed: " + last_line(g.log));
        RunResult x = spawn(child_args("run", c, in, Size::real), 0, out, log, 900);
        if (x.timed_out || x.status != 0) {
            r.state = "failed";
            r.detail = x.timed_out ? "stopped after 900 s" : last_line(x.log);
        }
        // Recorded for a failed call as well; the table then prints the reason instead, and the
        // JSON file has both.
        r.seconds = x.seconds;
        r.maxrss = x.maxrss;
        std::printf(" %.3g s, %s MB\n", r.seconds, mb(r.maxrss).c_str());
        std::error_code ec;
        fs::remove_all(in, ec);
        fs::remove_all(out, ec);
        fs::remove(log, ec);
    }
    real_.push_back(r);
}

// Prints one table per question and, near the end, appends the verdicts to targets_, so calling it
// twice would list each target twice. Rows that are not ok are passed over before their series are
// looked up, because at() throws for a thread count that was not timed.
void Bench::print_tables()
{
    const int all = cpus_;
    // Threads.
    std::printf("\nthreads: median seconds of the call and speed-up over one thread (%s)\n",
                cases_load_.text().c_str());
    std::printf("%-15s %-58s %8s", "processor", "size", "first");
    for (int n : counts_)
        std::printf(" %8s", (std::to_string(n) + " thr").c_str());
    std::printf("  speed-up");
    for (size_t i = 1; i < counts_.size(); ++i)
        std::printf(" %6s", ("x" + std::to_string(counts_[i])).c_str());
    std::printf("   spread\n");
    for (const auto &r : rows_) {
        std::printf("%-15s %-58s", r.c->processor().c_str(), r.c->size().c_str());
        if (r.state != "ok") {
            std::printf(" %s%s\n", r.state.c_str(), r.detail.empty() ? "" : (": " + r.detail).c_str());
            continue;
        }
        const double t1 = r.threads.at(1).med();
        std::printf(" %8s", secs(r.first_s).c_str());
        for (int n : counts_)
            std::printf(" %8s", secs(r.threads.at(n).med()).c_str());
        std::printf("  %8s", "");
        // Begins at 1 because the first count is one thread, whose speed-up over itself says
        // nothing. From 8 s to 2 s is 4.00.
        for (size_t i = 1; i < counts_.size(); ++i)
            std::printf(" %6s", fmt("%.2f", t1 / r.threads.at(counts_[i]).med()).c_str());
        // The worse of the two ends, as a noisy series at either makes the speed-up doubtful.
        std::printf("   %5.0f%%\n", 100.0 * std::max(spread(r.threads.at(1).times), spread(r.threads.at(all).times)));
    }

    // Limits.
    std::printf("\nagainst the limits, all %d cores (seconds; file: the processor's file calls alone, serial and "
                "by a team; compute: its unavoidable work at the one-core and all-core rates)\n",
                all);
    std::printf("%-15s %8s %8s %9s %9s %9s %9s %8s %8s %7s %8s %7s %21s\n", "processor", "file", "file/tm", "compute1",
                "compute", "limit1", "limit", "1 thr", "all thr", "ratio", "vs file", "kernel", "peak MB (bound MB)");
    for (const auto &r : rows_) {
        if (r.state != "ok") {
            std::printf("%-15s %s\n", r.c->processor().c_str(), r.state.c_str());
            continue;
        }
        const Series &s1 = r.threads.at(1), &sa = r.threads.at(all);
        const double ta = sa.med();
        double peak = 0;
        // The largest peak over all thread counts is set beside the bound for the full count.
        for (const auto &[n, s] : r.threads)
            peak = std::max(peak, s.maxrss);
        std::string mem = mb(peak) + " (" + mb(baseline_ + r.c->memory_bound(all)) + ")";
        std::printf("%-15s %8s %8s %9s %9s %9s %9s %8s %8s %7s %8s %6.0f%% %21s\n", r.c->processor().c_str(),
                    secs(r.io_serial.med()).c_str(), secs(r.io_team.med()).c_str(),
                    secs(compute_seconds(r.work, limits_.one)).c_str(),
                    secs(compute_seconds(r.work, limits_.all)).c_str(), secs(limit_one(r)).c_str(),
                    secs(limit_all(r)).c_str(), secs(s1.med()).c_str(), secs(ta).c_str(),
                    fmt("%.2f", ta / limit_all(r)).c_str(), fmt("%.2f", ta / r.io_serial.med()).c_str(),
                    100.0 * median(sa.sys) / ta, mem.c_str());
    }

    // Rates of the processors that count their work in units (windows).
    bool any_units = false;
    // The whole table is left out when no processor that ran counts its work in units.
    for (const auto &r : rows_)
        any_units = any_units || (r.state == "ok" && r.c->units() > 0);
    if (any_units) {
        std::printf("\nrates: units of work per second, one thread and all %d, against the one-core limit (its "
                    "unavoidable transforms at the one-core rate)\n",
                    all);
        std::printf("%-18s %14s %12s %12s %12s %8s\n", "processor", "units", "1 thr/s", "all thr/s", "limit1/s",
                    "ratio1");
        for (const auto &r : rows_) {
            if (r.state != "ok" || r.c->units() <= 0)
                continue;
            // 1000 units in 2.0 s against a limit of 1.6 s print 500 and 625 per second and a
            // ratio of 1.25. The ratio is one of times, so 1 is the limit and larger is slower.
            const double u = r.c->units();
            std::printf("%-18s %14s %12.0f %12.0f %12.0f %8.2f\n", r.c->processor().c_str(),
                        (fmt("%.0f ", u) + r.c->unit_name()).c_str(), u / r.threads.at(1).med(),
                        u / r.threads.at(all).med(), u / limit_one(r), r.threads.at(1).med() / limit_one(r));
        }
    }

    // Under load.
    std::printf("\nunder load: four processes at once on the same input, wall seconds of the set\n");
    std::printf("%-15s %12s %12s %7s  %s\n", "processor", "1 thr each", "all each", "ratio", "load");
    for (const auto &r : rows_)
        if (r.state == "ok")
            std::printf("%-15s %12s %12s %7s  %s\n", r.c->processor().c_str(), secs(r.load_one).c_str(),
                        secs(r.load_all).c_str(), fmt("%.2f", r.load_all / r.load_one).c_str(), r.load.text().c_str());

    // Peers.
    bool any_peer = false;
    // Skipped and failed peers count too, so that their reasons are printed.
    for (const auto &r : rows_)
        any_peer = any_peer || !r.peers.empty();
    if (any_peer) {
        std::printf("\npeers: the same job done by the tools users would otherwise run, all cores, median seconds "
                    "(%s)\n",
                    cases_load_.text().c_str());
        std::printf("%-15s %-44s %9s %9s %7s %10s\n", "processor", "peer", "varnolt", "peer", "ratio", "agreement");
        for (const auto &r : rows_)
            for (const auto &p : r.peers) {
                std::printf("%-15s %-44s ", r.c->processor().c_str(), p.label.c_str());
                if (p.state != "ok") {
                    std::printf("%s\n", p.state.c_str());
                    continue;
                }
                // The library's all-thread time over the peer's, so below 1 the library is faster:
                // 2 s against 5 s gives 0.40.
                double v = r.threads.at(all).med(), q = p.peer.med();
                std::printf("%9s %9s %7s %10s\n", secs(v).c_str(), secs(q).c_str(), fmt("%.2f", v / q).c_str(),
                            p.agreement < 0 ? "-" : fmt("%.1e", p.agreement).c_str());
            }
    }

    // Real size.
    if (!real_.empty()) {
        std::printf("\nreal size: one call with all threads (%s)\n", real_load_.text().c_str());
        std::printf("%-15s %-58s %9s %21s %s\n", "processor", "size", "seconds", "peak MB (bound MB)", "");
        for (const auto &r : real_) {
            std::printf("%-15s %-58s ", r.processor.c_str(), r.size.c_str());
            if (r.state != "ok")
                std::printf("%s: %s\n", r.state.c_str(), r.detail.c_str());
            else
                std::printf("%9s %21s\n", secs(r.seconds).c_str(), (mb(r.maxrss) + " (" + mb(r.bound) + ")").c_str());
        }
    }

    // Targets.
    for (const auto &r : rows_) {
        if (r.state != "ok")
            continue;
        const std::string p = r.c->processor();
        const double t1 = r.threads.at(1).med(), ta = r.threads.at(all).med();
        if (r.c->compute_bound()) {
            std::string m;
            bool met = true;
            for (size_t i = 1; i < counts_.size(); ++i) {
                int n = counts_[i];
                // Asks for 60 % of the ideal speed-up and no more beyond 8 threads: 1.2 for 2, 2.4
                // for 4, and 4.8 for both 8 and 16. With a single CPU the loop has nothing to test
                // and the target counts as met.
                double need = 0.6 * std::min({n, cpus_, 8}), got = t1 / r.threads.at(n).med();
                met = met && got >= need;
                m += fmt(" x%.2f", got) + fmt(" (>= %.1f)", need);
            }
            targets_.push_back({p, "speed-up at 2, 4, 8, all threads >= 0.6 min(threads, cores, 8)", m, met});
        }
        // A case that gives 0 sets no such target; a factor of 1.5 with a limit of 2 s allows 3 s.
        if (const double x = r.c->one_core_within(); x > 0)
            targets_.push_back({p, fmt("one thread within %.1fx of the one-core limit", x),
                                fmt("%.2f", t1 / limit_one(r)), t1 <= x * limit_one(r)});
        const double x_all = r.c->all_cores_within();
        targets_.push_back({p, fmt("all cores within %.1fx of the all-core limit", x_all),
                            fmt("%.2f", ta / limit_all(r)), ta <= x_all * limit_all(r)});
        for (const auto &o : rows_)
            if (o.state == "ok" && !r.c->speedup_as().empty() && o.c->processor() == r.c->speedup_as()) {
                // At every thread count at least 0.9 times the other's speed-up.
                std::string m;
                bool met = true;
                const double o1 = o.threads.at(1).med();
                for (size_t i = 1; i < counts_.size(); ++i) {
                    const int n = counts_[i];
                    const double got = t1 / r.threads.at(n).med(), theirs = o1 / o.threads.at(n).med();
                    // One count below 0.9 of the other's speed-up is enough to miss: 3.0 against
                    // 3.5 falls short, as 3.15 is needed.
                    met = met && got >= 0.9 * theirs;
                    m += fmt(" x%.2f", got) + fmt(" (%.2f)", theirs);
                }
                targets_.push_back({p, "speed-up at every thread count >= 0.9 that of " + o.c->processor(), m, met});
            }
        // For these the files should dominate, so the time is held against the serial replay alone
        // and no computation is allowed for.
        if (r.c->io_bound())
            targets_.push_back({p, "all cores within 1.3x of its file calls alone", fmt("%.2f", ta / r.io_serial.med()),
                                ta <= 1.3 * r.io_serial.med()});
        // Four full teams crowd the cores far more than four single threads. At most 1.2 means
        // that this crowding costs no more than a fifth: 10 s for single threads allows 12 s for
        // teams.
        targets_.push_back({p, "four at once, all threads each, within 1.2x of one thread each",
                            fmt("%.2f", r.load_all / r.load_one), r.load_all <= 1.2 * r.load_one});
        for (const auto &pr : r.peers)
            if (pr.state == "ok")
                targets_.push_back(
                    {p, "all cores faster than " + pr.label, fmt("%.2f", ta / pr.peer.med()), ta < pr.peer.med()});
        for (const auto &o : rows_)
            if (o.state == "ok" && o.c->processor() == r.c->compared_with()) {
                // The same factor applies with one thread and with all, and both have to hold,
                // since a good ratio at one count could hide a poor one at the other.
                const double r1 = t1 / o.threads.at(1).med(), ra = ta / o.threads.at(all).med();
                const double x = r.c->within_of_compared();
                targets_.push_back(
                    {p, fmt("within %.1fx of ", x) + o.c->processor() + " on the same input, 1 and all threads",
                     fmt("%.2f, ", r1) + fmt("%.2f", ra), r1 <= x && ra <= x});
            }
        double peak = 0;
        bool within = true;
        for (const auto &[n, s] : r.threads) {
            peak = std::max(peak, s.maxrss);
            // Each count is held against its own bound, as the bound depends on the number of
            // threads. The printed value is only the largest peak, so a miss may come from a
            // smaller count whose peak is lower.
            within = within && s.maxrss <= baseline_ + r.c->memory_bound(n);
        }
        targets_.push_back({p, "peak memory within the bound at every thread count", mb(peak) + " MB", within});
    }
    // Skipped and failed cases have no peak to judge and set no target.
    for (const auto &r : real_)
        if (r.state == "ok")
            targets_.push_back({r.processor, "real size: peak memory within the bound",
                                mb(r.maxrss) + " MB (" + mb(r.bound) + ")", r.maxrss <= r.bound});
    std::printf("\ntargets%s:\n",
                size_ == Size::quick ? " (quick sizes: far too small to judge them, shown to exercise the code)" : "");
    // The verdicts are for the reader; a target not met does not change the exit status.
    for (const auto &t : targets_)
        std::printf("  %-15s %-68s %-50s %s\n", t.processor.c_str(), t.what.c_str(), t.measured.c_str(),
                    t.met ? "met" : "NOT MET");
    for (const auto &r : rows_)
        if (!r.warning.empty())
            std::printf("warning: %s: %s\n", r.c->processor().c_str(), r.warning.c_str());
}

// Reads the finished state without measuring anything more, apart from the machine's description
// and the load at this moment. targets_ must have been filled by print_tables.
json Bench::to_json() const
{
    json j;
    j["mode"] = size_name(size_);
    j["machine"] = {
        {"cpus", cpus_}, {"cpu_model", cpu_model()}, {"memory_bytes", meminfo("MemTotal")}, {"load_at_end", loadavg()}};
    j["thread_counts"] = counts_;
    j["limits"] = {{"threads", limits_.threads},
                   {"one", rates_json(limits_.one)},
                   {"all", rates_json(limits_.all)},
                   {"plan_s", limits_.plan_s},
                   {"load", limits_load_.to_json()}};
    j["baseline_rss_bytes"] = baseline_;
    j["load"] = cases_load_.to_json();
    // Set to an array at once so that the key exists even without rows. real_size, targets and
    // peers become arrays at their first push_back and are absent when there is nothing to put in.
    j["rows"] = json::array();
    for (const auto &r : rows_) {
        json o{{"processor", r.c->processor()}, {"size", r.c->size()}, {"samples", r.c->samples()}, {"state", r.state}};
        if (!r.detail.empty())
            o["detail"] = r.detail;
        if (!r.warning.empty())
            o["warning"] = r.warning;
        // A row that failed or is not available keeps only its names, state and messages, since
        // its series may be empty or incomplete.
        if (r.state == "ok") {
            // JSON objects take only text as keys, so the thread counts become strings here and in
            // the memory bounds below.
            for (const auto &[n, s] : r.threads)
                o["threads"][std::to_string(n)] = s.to_json();
            o["first_call_s"] = r.first_s;
            o["file_calls_serial"] = r.io_serial.to_json();
            o["file_bytes_team"] = r.io_team.to_json();
            o["file_bytes"] = r.c->io().bytes();
            o["compute_one_core_s"] = compute_seconds(r.work, limits_.one);
            o["compute_all_cores_s"] = compute_seconds(r.work, limits_.all);
            o["limit_all_cores_s"] = limit_all(r);
            o["work"] = r.work.formula;
            // Holds only work that occurs; a missing entry means none of that kind.
            json counts;
            for (const auto &[k, n] : r.work.ffts)
                counts["fft " + k.key()] = n;
            if (r.work.sincos > 0)
                counts["sincos_pairs"] = r.work.sincos;
            if (r.work.cmadd > 0)
                counts["complex_multiply_adds"] = r.work.cmadd;
            o["work_counts"] = counts;
            json bounds;
            for (int n : counts_)
                bounds[std::to_string(n)] = baseline_ + r.c->memory_bound(n);
            o["memory_bound_bytes"] = bounds;
            o["memory_bound"] = r.c->memory_formula();
            o["four_at_once_one_thread_s"] = r.load_one;
            o["four_at_once_all_threads_s"] = r.load_all;
            o["four_at_once_load"] = r.load.to_json();
            for (const auto &p : r.peers)
                o["peers"].push_back(json{
                    {"peer", p.label}, {"state", p.state}, {"series", p.peer.to_json()}, {"agreement", p.agreement}});
        }
        j["rows"].push_back(o);
    }
    for (const auto &r : real_)
        j["real_size"].push_back(json{{"processor", r.processor},
                                      {"size", r.size},
                                      {"state", r.state},
                                      {"detail", r.detail},
                                      {"seconds", r.seconds},
                                      {"peak_rss_bytes", r.maxrss},
                                      {"memory_bound_bytes", r.bound},
                                      {"disk_bytes", r.need_disk}});
    if (!real_.empty())
        j["real_size_load"] = real_load_.to_json();
    for (const auto &t : targets_)
        j["targets"].push_back(
            json{{"processor", t.processor}, {"target", t.what}, {"measured", t.measured}, {"met", t.met}});
    return j;
}

// Returns 0 when everything ran and the file was written, otherwise 1. The limits and the baseline
// come before the cases, whose tables and memory checks need them.
int Bench::run(const std::string &json_path)
{
    std::printf("libvarnolt benchmark (%s sizes): %d CPUs in the affinity mask, %s, %s GB memory (%s GB available), "
                "load %s\n",
                size_name(size_).c_str(), cpus_, cpu_model().c_str(), gb(meminfo("MemTotal")).c_str(),
                gb(meminfo("MemAvailable")).c_str(), loadavg().c_str());
    // A cache of the library's own (measured FFT plans) in the scratch
    // directory: the first call of each processor starts from nothing, the
    // others find what it left, and the user's cache is not touched.
    const std::string cache = scratch_ + "/cache";
    fs::create_directories(cache);
    // Set before the first child starts, because children take their environment from this process
    // at that time.
    setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    // Shows the header before the long wait for the limits.
    std::fflush(stdout);
    measure_limits();
    print_limits();

    std::vector<double> base;
    for (int i = 0; i < 3; ++i)
        base.push_back(spawn({exe_, "baseline"}, 0, "", scratch_ + "/baseline.log").maxrss);
    baseline_ = median(base);
    scipy_ = scipy_present();
    std::printf("program baseline (library loaded, no call): %s MB resident; scipy %s\n\n", mb(baseline_).c_str(),
                scipy_ ? "present" : "absent");

    cases_load_.start();
    for (const auto &c : cases_) {
        if (!selected(*c))
            continue;
        Row r;
        // Has to be set before bench_case, and stays valid when the row is moved into rows_,
        // because it points at the case and not into the row.
        r.c = c.get();
        bench_case(*c, r);
        rows_.push_back(std::move(r));
    }
    cases_load_.stop();

    if (size_ != Size::quick && !skip_real_) {
        real_load_.start();
        // A second set of cases, built for the large size and freed at the end of this block; the
        // results are copied into real_ before that.
        auto real = make_cases(Size::real);
        for (const auto &c : real)
            if (selected(*c))
                real_size(*c);
        real_load_.stop();
    }

    print_tables();

    std::ofstream out(json_path);
    out << to_json().dump(2) << "\n";
    // Closing writes out what is still buffered, so the test after it also catches a disk that
    // fills up at the very end.
    out.close();
    if (!out) {
        std::fprintf(stderr, "varnolt-bench: cannot write %s\n", json_path.c_str());
        return 1;
    }
    std::printf("\nwritten: %s\n", json_path.c_str());
    // Only failures count. Processors that are not available, skipped real-size cases and skipped
    // or failed peers still let the benchmark succeed.
    for (const auto &r : rows_)
        if (r.state == "failed")
            return 1;
    for (const auto &r : real_)
        if (r.state == "failed")
            return 1;
    return 0;
}

int usage()
{
    std::fprintf(stderr, "usage: varnolt-bench --scratch DIR --json FILE [--quick] [--skip-real] [--only P,...]\n");
    // Status 2 tells a wrong command line from a benchmark that failed with 1.
    return 2;
}

} // namespace
} // namespace bench

int main(int argc, char **argv)
{
    std::vector<std::string> a(argv + 1, argv + argc);
    try {
        // The first argument decides the role: options begin with two dashes, so a bare word is
        // one of the child commands. No arguments at all leads to the usage text.
        if (!a.empty() && a[0].rfind("--", 0) != 0)
            return bench::child(a);
        std::string scratch, json_path;
        bool quick = false, skip_real = false;
        std::vector<std::string> only;
        // An option that takes a value is recognised only when another argument follows, so a
        // trailing --json ends in the usage text. A repeated --scratch or --json replaces the
        // earlier value, while --only adds to the list.
        for (size_t i = 0; i < a.size(); ++i) {
            if (a[i] == "--quick")
                quick = true;
            else if (a[i] == "--skip-real")
                skip_real = true;
            else if (i + 1 < a.size() && a[i] == "--scratch")
                scratch = a[++i];
            else if (i + 1 < a.size() && a[i] == "--json")
                json_path = a[++i];
            else if (i + 1 < a.size() && a[i] == "--only") {
                // The list is split at commas without trimming, so a blank after a comma becomes
                // part of the name and matches no processor.
                std::stringstream ss(a[++i]);
                std::string p;
                while (std::getline(ss, p, ','))
                    only.push_back(p);
            } else
                return bench::usage();
        }
        if (scratch.empty() || json_path.empty())
            return bench::usage();
        bench::Bench b(scratch, quick ? bench::Size::quick : bench::Size::full, skip_real, only);
        return b.run(json_path);
    } catch (const std::exception &e) {
        // The same path serves both roles: a child's error gives its parent status 1, and an error
        // in the parent ends the run before the JSON file is written.
        std::fprintf(stderr, "varnolt-bench: %s\n", e.what());
        return 1;
    }
}
