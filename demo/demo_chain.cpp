/*
 * Runs the demo's stages in order and tracks which outputs later stages may use. Both library and
 * own pass through ready, which checks the needed names, then do the work and end in finish, which
 * records the result. A name becomes available only when its stage succeeds, so one failure makes
 * the stages that depend on it skip in turn.
 */
#include "demo_chain.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace demo {

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 511 characters is cut off, since vsnprintf keeps the last byte of the buffer for the
// terminator.
std::string fmt(const char *f, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// Takes a copy because nth_element reorders its input. An even count gives the upper middle value,
// not a mean: {1, 2, 3, 4} picks index 2, which is 3. Empty input gives NaN.
double median(std::vector<double> v)
{
    if (v.empty())
        return std::nan("");
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

std::string sw_name(size_t k) { return "sw" + std::to_string(k + 1); }

namespace {

std::string log_name(const std::string &stage)
{
    std::string n = "log_";
    // The cast matters because isalnum is undefined for negative char values. Stage names that
    // differ only in punctuation share a log name.
    for (char c : stage)
        n += (std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    return n + ".txt";
}

std::string describe(const StageResult &r, const std::string &log)
{
    std::string m = r.signaled ? fmt("killed by signal %d", r.status) : fmt("exit status %d", r.status);
    if (!r.message.empty())
        m += ": " + r.message;
    if (r.message.find("not available in this build") != std::string::npos)
        m += " (this build has only a placeholder for that processor)";
    return m + " [log: " + log + "]";
}

} // namespace

bool Chain::library(const std::string &name, const std::vector<std::string> &needs,
                    const std::vector<std::string> &makes, const std::function<void()> &fn, int max_threads)
{
    if (!ready(name, needs))
        return false;
    std::string log = path(log_name(name));
    StageResult r = run_stage(fn, dir_, log, max_threads);
    // The message carries the bare log name, while run_stage got the path inside the output
    // directory.
    return finish(name, makes, r.ok, r.seconds, r.ok ? "" : describe(r, log_name(name)));
}

bool Chain::own(const std::string &name, const std::vector<std::string> &needs, const std::vector<std::string> &makes,
                const std::function<std::string()> &fn)
{
    if (!ready(name, needs))
        return false;
    auto t0 = std::chrono::steady_clock::now();
    std::string err = fn();
    double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return finish(name, makes, err.empty(), sec, err);
}

bool Chain::ready(const std::string &name, const std::vector<std::string> &needs)
{
    // Counted before the check, so skipped stages keep their number too.
    ++index_;
    for (const std::string &n : needs)
        if (!have(n)) {
            std::printf("[%2d] %-44s skipped (needs %s)\n", index_, name.c_str(), n.c_str());
            stages_.push_back(J{{"stage", name}, {"status", "skipped"}, {"needs", n}});
            ++failures_;
            return false;
        }
    // The line is left open for finish to complete; the flush shows the stage name while it runs.
    std::printf("[%2d] %-44s ", index_, name.c_str());
    std::fflush(stdout);
    return true;
}

bool Chain::finish(const std::string &name, const std::vector<std::string> &makes, bool ok, double sec,
                   const std::string &err)
{
    // Success of the stage alone marks its outputs as made; the files themselves are not looked up
    // here.
    if (ok) {
        for (const std::string &m : makes)
            good_.insert(m);
        std::printf("ok   %7.2f s\n", sec);
        stages_.push_back(J{{"stage", name}, {"status", "ok"}, {"seconds", sec}});
        times_.push_back({name, sec});
    } else {
        std::printf("FAILED after %.2f s\n     %s\n", sec, err.c_str());
        stages_.push_back(J{{"stage", name}, {"status", "failed"}, {"seconds", sec}, {"error", err}});
        ++failures_;
    }
    std::fflush(stdout);
    return ok;
}

} // namespace demo
