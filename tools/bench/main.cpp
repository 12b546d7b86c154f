// varnolt-bench: times every processor of libvarnolt on realistic inputs
// and compares each with its unavoidable work at the machine's limits,
// measured in the same run.
//
//   varnolt-bench --scratch DIR --json FILE [--quick]    the whole benchmark
//   varnolt-bench run PROCESSOR DIR [--quick]            one call (a child)
//   varnolt-bench gen PROCESSOR DIR [--quick]            its inputs (a child)
//   varnolt-bench limits KIND... [--quick]               the machine limits (a child)
//   varnolt-bench baseline                               no call (a child)
//
// Every call runs in a child process started with posix_spawn (so the
// child's peak resident memory is its own, read from wait4); the child
// times the call alone and reports the seconds on file descriptor 3.
#include "bench.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const char kStubText[] = "not available in this build";

const bench::Case *find_case(const std::vector<std::unique_ptr<bench::Case>> &cases, const std::string &name)
{
    for (const auto &c : cases)
        if (c->processor() == name)
            return c.get();
    return nullptr;
}

// A child's result goes to the parent on file descriptor 3.
void report(const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(3, text.data() + done, text.size() - done);
        if (n <= 0)
            _exit(3);
        done += static_cast<size_t>(n);
    }
}

void report_seconds(double s)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.9f\n", s);
    report(text);
}

bench::FftKind parse_kind(const std::string &key)
{
    auto slash = key.find('/');
    return bench::FftKind{std::stoi(key.substr(0, slash)), key.substr(slash + 1) == "measure"};
}

// ------------------------------------------------------------ child side

int child_run(const std::string &name, const std::string &dir, bool quick)
{
    auto cases = bench::make_cases(quick);
    const bench::Case *c = find_case(cases, name);
    if (c == nullptr || chdir(dir.c_str()) != 0) {
        std::fprintf(stderr, "varnolt-bench: no case %s or no directory %s\n", name.c_str(), dir.c_str());
        return 3;
    }
    auto t0 = std::chrono::steady_clock::now();
    c->run(dir);
    report_seconds(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    std::fflush(nullptr);
    return 0;
}

// The machine limits, measured in a child so that the parent stays small
// (a child started with posix_spawn shares the parent's memory until it
// executes, and its peak resident memory counts the parent's).
int child_limits(const std::vector<std::string> &keys, bool quick)
{
    std::vector<bench::FftKind> kinds;
    for (const auto &k : keys)
        kinds.push_back(parse_kind(k));
    bench::Limits l = bench::measure_limits(kinds, quick);
    json j;
    j["copy_bytes_per_s"] = l.copy_bytes_per_s;
    j["fft_seconds_per_transform"] = l.fft_s;
    j["sincos_pair_seconds"] = l.sincos_s;
    j["complex_multiply_add_seconds"] = l.cmadd_s;
    report(j.dump());
    return 0;
}

int child_generate(const std::string &name, const std::string &dir, bool quick)
{
    auto cases = bench::make_cases(quick);
    const bench::Case *c = find_case(cases, name);
    if (c == nullptr)
        return 3;
    c->generate(dir);
    report_seconds(0.0);
    return 0;
}

// ------------------------------------------------------------ parent side

struct RunResult {
    int status = -1;    // exit status; 128 + signal when killed
    double seconds = 0; // the call alone, as the child timed it
    double maxrss = 0;  // bytes
    double sys = 0;     // seconds the child spent in the kernel (file I/O, page faults)
    bool timed_out = false;
    std::string text; // what the child reported on descriptor 3
    std::string log;  // the child's standard output and error
};

std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

// The environment without OMP_NUM_THREADS, plus the given setting.
std::vector<std::string> environment(int threads)
{
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "OMP_NUM_THREADS=", 16) != 0)
            env.emplace_back(*e);
    if (threads > 0)
        env.push_back("OMP_NUM_THREADS=" + std::to_string(threads));
    return env;
}

// Runs a child to its end, or kills it after timeout seconds (0: no limit).
RunResult spawn(const std::vector<std::string> &args, int threads, const std::string &logfile, double timeout = 0)
{
    RunResult r;
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, logfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    if (fds[1] != 3)
        posix_spawn_file_actions_addclose(&fa, fds[1]);
    std::vector<std::string> env = environment(threads);
    std::vector<char *> argv, envp;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + std::strerror(rc));
    }
    std::string text;
    char buf[256];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    for (;;) {
        int wait_ms = -1;
        if (timeout > 0) {
            auto left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) {
                kill(pid, SIGKILL);
                r.timed_out = true;
                break;
            }
            wait_ms = static_cast<int>(left * 1000) + 1;
        }
        struct pollfd p {
            fds[0], POLLIN, 0
        };
        int ready = poll(&p, 1, wait_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            continue; // the deadline is checked above
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    struct rusage ru {};
    while (wait4(pid, &status, 0, &ru) < 0)
        if (errno != EINTR)
            throw std::runtime_error("wait4 failed");
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.maxrss = static_cast<double>(ru.ru_maxrss) * 1024.0;
    r.sys = static_cast<double>(ru.ru_stime.tv_sec) + 1e-6 * static_cast<double>(ru.ru_stime.tv_usec);
    r.text = text;
    r.seconds = std::strtod(text.c_str(), nullptr);
    std::ifstream lf(logfile, std::ios::binary);
    std::ostringstream ss;
    ss << lf.rdbuf();
    r.log = ss.str();
    return r;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// (max - min) / median of the repetitions.
double spread(const std::vector<double> &v)
{
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    double m = median(v);
    return m > 0 ? (*hi - *lo) / m : 0.0;
}

int cpus()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return CPU_COUNT(&set);
    return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}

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

// The last non-empty line of a log, without progress counters.
std::string last_line(const std::string &log)
{
    std::string cleaned = log;
    std::replace(cleaned.begin(), cleaned.end(), '\r', '\n');
    std::istringstream ss(cleaned);
    std::string line, last;
    while (std::getline(ss, line))
        if (!line.empty())
            last = line;
    return last;
}

struct Row {
    const bench::Case *c = nullptr;
    std::string state = "ok"; // ok, not available, failed
    std::string detail;
    std::string warning;           // the processor's set-up differs from the work counts' assumptions
    std::vector<double> sys;       // kernel seconds of the same calls
    std::vector<double> times;     // one thread for threaded processors, else default
    std::vector<double> times_all; // all threads (threaded processors only)
    double all_timed_out = 0;      // an all-threads call was stopped after this many seconds
    double maxrss = 0;
    double unavoidable = 0;
    bench::Work work;
};

std::string fmt(const char *f, double v)
{
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

std::string seconds_text(double s) { return s < 0.1 ? fmt("%.4f", s) : (s < 10 ? fmt("%.3f", s) : fmt("%.1f", s)); }

void print_table(const std::vector<Row> &rows, double baseline, int threads)
{
    std::printf("\n%-15s %-58s %9s %7s %7s %11s %21s %11s %7s %7s %s\n", "processor", "size", "median s", "spread",
                "kernel", "Msamples/s", "peak MB (bound MB)", "unavoid. s", "ratio", "target",
                ("threads: 1 -> " + std::to_string(threads)).c_str());
    for (const auto &r : rows) {
        std::printf("%-15s %-58s ", r.c->processor().c_str(), r.c->size().c_str());
        if (r.state != "ok") {
            std::printf("%s%s\n", r.state.c_str(), r.detail.empty() ? "" : (": " + r.detail).c_str());
            continue;
        }
        double m = median(r.times);
        double bound = baseline + r.c->memory_bound();
        std::string mem = fmt("%.1f", r.maxrss / 1048576.0) + " (" + fmt("%.1f", bound / 1048576.0) + ")";
        std::string ratio = fmt("%.2f", m / r.unavoidable);
        std::string target = "<= " + fmt("%.0f", r.c->target_ratio());
        std::string thr = "-";
        if (r.c->threaded() && r.all_timed_out > 0) {
            thr = seconds_text(m) + " -> stopped after " + fmt("%.0f", r.all_timed_out) + " s";
        } else if (r.c->threaded()) {
            double ma = median(r.times_all);
            thr = seconds_text(m) + " -> " + seconds_text(ma) + " s, x" + fmt("%.2f", m / ma);
        }
        std::printf("%9s %6.0f%% %6.0f%% %11.1f %21s %11s %7s %7s %s\n", seconds_text(m).c_str(),
                    100.0 * spread(r.times), 100.0 * median(r.sys) / m, r.c->samples() / m / 1e6, mem.c_str(),
                    seconds_text(r.unavoidable).c_str(), ratio.c_str(), target.c_str(), thr.c_str());
    }
}

json row_json(const Row &r, double baseline)
{
    json j;
    j["processor"] = r.c->processor();
    j["size"] = r.c->size();
    j["samples"] = r.c->samples();
    j["state"] = r.state;
    if (!r.warning.empty())
        j["warning"] = r.warning;
    if (r.state != "ok") {
        j["detail"] = r.detail;
        return j;
    }
    double m = median(r.times);
    j["times_s"] = r.times;
    j["median_s"] = m;
    j["spread"] = spread(r.times);
    j["kernel_s"] = r.sys;
    j["samples_per_s"] = r.c->samples() / m;
    j["peak_rss_bytes"] = r.maxrss;
    j["memory_bound_bytes"] = baseline + r.c->memory_bound();
    j["unavoidable_s"] = r.unavoidable;
    j["unavoidable_work"] = r.work.formula;
    json counts;
    if (r.work.bytes > 0)
        counts["bytes"] = r.work.bytes;
    for (const auto &[k, n] : r.work.ffts)
        counts["fft " + k.key()] = n;
    if (r.work.sincos > 0)
        counts["sincos_pairs"] = r.work.sincos;
    if (r.work.cmadd > 0)
        counts["complex_multiply_adds"] = r.work.cmadd;
    j["unavoidable_counts"] = counts;
    j["ratio"] = m / r.unavoidable;
    j["target_ratio"] = r.c->target_ratio();
    if (r.c->threaded() && r.all_timed_out > 0) {
        j["threads_one_median_s"] = m;
        j["threads_all_stopped_after_s"] = r.all_timed_out;
    } else if (r.c->threaded()) {
        double ma = median(r.times_all);
        j["threads_one_median_s"] = m;
        j["threads_all_times_s"] = r.times_all;
        j["threads_all_median_s"] = ma;
        j["speedup_all_threads"] = m / ma;
    }
    return j;
}

int orchestrate(const std::string &scratch, const std::string &json_path, bool quick)
{
    const std::string exe = self_exe();
    const int reps = quick ? 3 : 5;
    const int threads = cpus();
    auto cases = bench::make_cases(quick);

    std::printf("libvarnolt benchmark (%s sizes): %d CPUs, %s\n", quick ? "quick" : "full", threads,
                cpu_model().c_str());
    std::vector<bench::FftKind> kinds;
    for (const auto &c : cases)
        for (const auto &k : c->fft_kinds())
            kinds.push_back(k);
    std::fflush(stdout);
    std::vector<std::string> largs = {exe, "limits"};
    for (const auto &k : kinds)
        largs.push_back(k.key());
    if (quick)
        largs.push_back("--quick");
    RunResult lr = spawn(largs, 1, scratch + "/limits.log");
    if (lr.status != 0)
        throw std::runtime_error("measuring the machine limits failed: " + last_line(lr.log));
    json lj = json::parse(lr.text);
    bench::Limits limits;
    limits.copy_bytes_per_s = lj["copy_bytes_per_s"];
    limits.fft_s = lj["fft_seconds_per_transform"].get<std::map<std::string, double>>();
    limits.sincos_s = lj["sincos_pair_seconds"];
    limits.cmadd_s = lj["complex_multiply_add_seconds"];
    std::printf("machine limits, one thread: memory copy %.2f GB/s", limits.copy_bytes_per_s / 1e9);
    for (const auto &[k, s] : limits.fft_s)
        std::printf("; FFT %s %.2f us", k.c_str(), s * 1e6);
    std::printf("; cosine-sine pair %.1f ns; complex multiply-add %.3f ns\n", limits.sincos_s * 1e9,
                limits.cmadd_s * 1e9);

    std::vector<double> base;
    for (int i = 0; i < 3; ++i)
        base.push_back(spawn({exe, "baseline"}, 0, scratch + "/baseline.log").maxrss);
    double baseline = median(base);
    std::printf("program baseline (library loaded, no call): %.1f MB resident\n", baseline / 1048576.0);

    std::vector<Row> rows;
    for (const auto &c : cases) {
        Row r;
        r.c = c.get();
        std::string dir = scratch + "/" + c->processor();
        fs::create_directories(dir);
        std::printf("%s: generating %s ...", c->processor().c_str(), c->size().c_str());
        std::fflush(stdout);
        std::vector<std::string> gargs = {exe, "gen", c->processor(), dir};
        if (quick)
            gargs.push_back("--quick");
        RunResult g = spawn(gargs, 0, dir + ".log");
        if (g.status != 0)
            throw std::runtime_error("generating the input of " + c->processor() + " failed: " + last_line(g.log));
        std::vector<std::string> args = {exe, "run", c->processor(), dir};
        if (quick)
            args.push_back("--quick");
        std::string log = dir + ".log";
        // The first call warms the page cache for inputs and outputs and
        // shows whether the processor exists in this build (one thread: on
        // a loaded machine a team of threads can be far slower).
        RunResult first = spawn(args, c->threaded() ? 1 : 0, log);
        if (first.status != 0) {
            if (first.status == 1 && first.log.find(kStubText) != std::string::npos) {
                r.state = "not available";
            } else {
                r.state = "failed";
                r.detail = "exit status " + std::to_string(first.status) + ": " + last_line(first.log);
            }
            std::printf(" %s\n", r.state.c_str());
        } else {
            r.warning = c->check(dir);
            r.work = c->work();
            r.unavoidable = bench::unavoidable_seconds(r.work, limits);
            // A call is stopped after 20 times the first call's time (at
            // least 30 s, 5 s in the quick mode): the benchmark ends even
            // when a team of threads stalls.
            const double limit = std::max(quick ? 5.0 : 30.0, 20.0 * first.seconds);
            auto timed = [&](int nthreads, std::vector<double> &out) {
                for (int i = 0; i < reps && r.state == "ok"; ++i) {
                    RunResult x = spawn(args, nthreads, log, limit);
                    if (x.timed_out && nthreads == 0 && c->threaded()) {
                        r.all_timed_out = limit;
                        std::printf(" (stopped after %.0f s)", limit);
                        return;
                    }
                    if (x.timed_out) {
                        r.state = "failed";
                        r.detail = "stopped after " + fmt("%.0f", limit) + " s";
                        return;
                    }
                    if (x.status != 0) {
                        r.state = "failed";
                        r.detail = "exit status " + std::to_string(x.status) + ": " + last_line(x.log);
                        return;
                    }
                    out.push_back(x.seconds);
                    if (&out == &r.times)
                        r.sys.push_back(x.sys);
                    r.maxrss = std::max(r.maxrss, x.maxrss);
                    std::printf(" %.3gs", x.seconds);
                    std::fflush(stdout);
                }
            };
            std::printf(" timing:");
            if (c->threaded()) {
                timed(1, r.times);
                std::printf(" | all threads:");
                timed(0, r.times_all);
            } else {
                timed(0, r.times);
            }
            std::printf("\n");
        }
        std::error_code ec;
        fs::remove_all(dir, ec);
        fs::remove(log, ec);
        rows.push_back(std::move(r));
    }

    print_table(rows, baseline, threads);
    for (const auto &r : rows)
        if (!r.warning.empty())
            std::printf("warning: %s: %s\n", r.c->processor().c_str(), r.warning.c_str());

    json j;
    j["mode"] = quick ? "quick" : "full";
    j["machine"] = {{"cpus", threads}, {"cpu_model", cpu_model()}};
    j["repetitions"] = reps;
    j["limits"] = lj;
    j["baseline_rss_bytes"] = baseline;
    j["rows"] = json::array();
    for (const auto &r : rows)
        j["rows"].push_back(row_json(r, baseline));
    std::ofstream out(json_path);
    out << j.dump(2) << "\n";
    out.close();
    if (!out) {
        std::fprintf(stderr, "varnolt-bench: cannot write %s\n", json_path.c_str());
        return 1;
    }
    std::printf("\nwritten: %s\n", json_path.c_str());
    for (const auto &r : rows)
        if (r.state == "failed")
            return 1;
    return 0;
}

int usage()
{
    std::fprintf(stderr, "usage: varnolt-bench --scratch DIR --json FILE [--quick]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> a(argv + 1, argv + argc);
    bool quick = std::find(a.begin(), a.end(), "--quick") != a.end();
    try {
        if (!a.empty() && a[0] == "baseline") {
            report_seconds(0.0);
            return 0;
        }
        if (a.size() >= 3 && a[0] == "run")
            return child_run(a[1], a[2], quick);
        if (a.size() >= 3 && a[0] == "gen")
            return child_generate(a[1], a[2], quick);
        if (!a.empty() && a[0] == "limits") {
            std::vector<std::string> keys;
            for (size_t i = 1; i < a.size(); ++i)
                if (a[i] != "--quick")
                    keys.push_back(a[i]);
            return child_limits(keys, quick);
        }
        std::string scratch, json_path;
        for (size_t i = 0; i + 1 < a.size(); ++i) {
            if (a[i] == "--scratch")
                scratch = a[i + 1];
            if (a[i] == "--json")
                json_path = a[i + 1];
        }
        if (scratch.empty() || json_path.empty())
            return usage();
        return orchestrate(scratch, json_path, quick);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "varnolt-bench: %s\n", e.what());
        return 1;
    }
}
