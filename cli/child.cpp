/*
 * Runs a call in a forked child and turns what the child prints into what the user reads.
 * run_in_child forks, polls the child's two pipes, passes each piece through a StreamRenamer and,
 * for standard error, on through an ErrorRelay, then waits for the child and returns its outcome.
 * A signal handler kills the child and writes to a wake pipe so that the poll returns; it shares
 * caught_signal and child_pid with run_in_child. set_relay_mode has to come before run_in_child,
 * which copies the mode into its relay.
 */
#include "child.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cli {

// ------------------------------------------------------------ renaming

StreamRenamer::StreamRenamer(const Renames &renames)
{
    // An empty pattern would match at each position without moving i, and scan would not end; a
    // pattern equal to its replacement has nothing to do.
    for (const auto &r : renames)
        if (!r.first.empty() && r.first != r.second)
            renames_.push_back(r);
    // Where both a.tmp and a.tmp.vrt match, the longer one must be tried first, or the shorter
    // would replace only part of the name.
    std::stable_sort(renames_.begin(), renames_.end(),
                     [](const auto &a, const auto &b) { return a.first.size() > b.first.size(); });
}

// Walks pending_ from the front and passes on what is settled. With the pattern abc, the piece xab
// gives x and holds back ab; a following c completes the match, while a following d lets abd
// through. With final set nothing is held, since no more text can come.
std::string StreamRenamer::scan(bool final)
{
    std::string out;
    const std::string &t = pending_;
    size_t i = 0;
    while (i < t.size()) {
        bool replaced = false, held = false;
        for (const auto &[from, to] : renames_) {
            const size_t left = t.size() - i;
            if (left >= from.size()) {
                if (t.compare(i, from.size(), from) == 0) {
                    out += to;
                    i += from.size();
                    replaced = true;
                    break;
                }
            } else if (!final && from.compare(0, left, t, i, left) == 0) {
                held = true; // a longer pattern may match once more text comes
                break;
            }
        }
        if (replaced)
            continue;
        if (held)
            break;
        out += t[i++];
    }
    pending_.erase(0, i);
    return out;
}

std::string StreamRenamer::feed(const std::string &piece)
{
    pending_ += piece;
    return scan(false);
}

std::string StreamRenamer::finish() { return scan(true); }

std::string rename_all(const std::string &text, const Renames &renames)
{
    StreamRenamer r(renames);
    return r.feed(text) + r.finish();
}

// ------------------------------------------------------------ progress

namespace {
RelayMode the_mode;

constexpr const char *counter_head = "processing";

// "processing line: %6d of %6d", "processing windows: %6d of %6d" or
// "processing: %6d of %6d".
bool parse_counter(const std::string &s, long &done, long &total)
{
    for (const char *format :
         {"processing line: %ld of %ld%n", "processing windows: %ld of %ld%n", "processing: %ld of %ld%n"}) {
        int used = 0;
        // sscanf stores the %n count only when it gets to the end of the format, and comparing it
        // with the length turns down a counter with other text after it. %ld skips the blanks that
        // %6d pads with.
        if (std::sscanf(s.c_str(), format, &done, &total, &used) == 2 && used == static_cast<int>(s.size()))
            return true;
    }
    return false;
}
} // namespace

void set_relay_mode(const std::string &cmd, bool quiet)
{
    the_mode.cmd = cmd;
    the_mode.quiet = quiet;
    const char *forced = std::getenv("VARNOLT_PROGRESS");
    the_mode.terminal = !quiet && (isatty(2) || (forced && std::strcmp(forced, "1") == 0));
}

const RelayMode &relay_mode() { return the_mode; }

std::string ErrorRelay::progress(long done, long total)
{
    if (!mode_.terminal)
        return "";
    // 45 of 200 gives 22, as the division drops the fraction; a total of 0 or less counts as 100.
    const int pct = total > 0 ? static_cast<int>(std::min(100L, std::max(0L, done * 100 / total))) : 100;
    std::string out;
    if (pct != shown_ || !open_) {
        char b[32];
        std::snprintf(b, sizeof b, "%3d%%", pct);
        out = "\rvarnolt " + mode_.cmd + ": " + b;
        shown_ = pct;
        open_ = true;
    }
    // The last count ends the line and resets shown_, so the next counter opens a new line
    // whatever its first percentage is.
    if (done >= total) {
        out += "\n";
        open_ = false;
        shown_ = -1;
    }
    return out;
}

std::string ErrorRelay::end_line()
{
    if (!open_)
        return "";
    open_ = false;
    shown_ = -1;
    return "\n";
}

// Cuts pending_ at each carriage return or line feed and sorts the segments into counters, which
// go to progress, and other text, which passes through with its line end. Text without a line end
// goes out at once unless its start agrees with counter_head: proc is held, err is not.
std::string ErrorRelay::scan(bool final)
{
    std::string out;
    for (;;) {
        // The line ends after a counter are swallowed here, on the next round, since they may
        // arrive in a later piece than the counter itself.
        if (after_counter_) {
            size_t n = 0;
            while (n < pending_.size() && (pending_[n] == '\r' || pending_[n] == '\n'))
                ++n;
            pending_.erase(0, n);
            if (pending_.empty())
                return out;
            after_counter_ = false;
        }
        if (pending_.empty())
            return out;
        const size_t end = pending_.find_first_of("\r\n");
        if (end == std::string::npos) {
            // Held while it may still become a counter.
            const std::string head = pending_.substr(0, std::strlen(counter_head));
            if (!final && std::string(counter_head).compare(0, head.size(), head) == 0)
                return out;
            long d, t;
            if (parse_counter(pending_, d, t)) {
                out += progress(d, t);
            } else {
                out += end_line() + pending_;
            }
            pending_.clear();
            return out;
        }
        const std::string segment = pending_.substr(0, end);
        long done = 0, total = 0;
        if (parse_counter(segment, done, total)) {
            out += progress(done, total);
            pending_.erase(0, end);
            after_counter_ = true;
        } else {
            out += end_line() + pending_.substr(0, end + 1);
            pending_.erase(0, end + 1);
        }
    }
}

std::string ErrorRelay::feed(const std::string &piece)
{
    pending_ += piece;
    return scan(false);
}

std::string ErrorRelay::finish()
{
    std::string out = scan(true);
    return out + end_line();
}

// ------------------------------------------------------------ signals

namespace {

volatile sig_atomic_t caught_signal = 0;
volatile sig_atomic_t child_pid = 0;
int wake_pipe[2] = {-1, -1};

constexpr int interrupt_signals[] = {SIGINT, SIGTERM, SIGHUP};

void on_interrupt(int sig)
{
    // The code that the signal broke into may be about to read errno, which kill and write can
    // change.
    const int saved = errno;
    if (caught_signal == 0)
        caught_signal = sig;
    if (child_pid > 0)
        kill(static_cast<pid_t>(child_pid), SIGKILL);
    // A byte in the pipe makes the poll in run_in_child return even if the signal came just before
    // poll began. The write end is non-blocking, so a full pipe cannot stall the handler.
    if (wake_pipe[1] >= 0) {
        char c = 0;
        [[maybe_unused]] ssize_t n = write(wake_pipe[1], &c, 1);
    }
    errno = saved;
}

sigset_t interrupt_set()
{
    sigset_t s;
    sigemptyset(&s);
    for (int sig : interrupt_signals)
        sigaddset(&s, sig);
    return s;
}

// Writes all of text to fd; gives up on a reader that has gone (the run
// goes on: what it writes into files matters more than what it prints),
// and on everything once the run is interrupted.
void write_all(int fd, const std::string &text, bool &gone)
{
    size_t done = 0;
    while (!gone && done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if ((n < 0 && errno != EINTR) || caught_signal != 0)
            gone = true;
    }
}

[[noreturn]] void child_main(const std::function<void()> &call, pid_t parent, int out_w, int err_w,
                             const std::string &cwd)
{
    // The child ends with the host: a host killed outright leaves no
    // library call running on behind it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // No death signal comes for a parent that ended before prctl took effect; a changed parent pid
    // shows that case.
    if (getppid() != parent)
        _exit(1);
    for (int sig : interrupt_signals)
        std::signal(sig, SIG_DFL);
    std::signal(SIGPIPE, SIG_DFL);
    // The mask of blocked signals is inherited through fork, so a call started while interrupts
    // are held would otherwise run with them blocked.
    sigset_t s = interrupt_set();
    sigprocmask(SIG_UNBLOCK, &s, nullptr);
    close(wake_pipe[0]);
    close(wake_pipe[1]);
    dup2(out_w, 1);
    dup2(err_w, 2);
    close(out_w);
    close(err_w);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
        std::fprintf(stderr, "varnolt: error: cannot enter the working directory %s: %s\n", cwd.c_str(),
                     std::strerror(errno));
        _exit(1);
    }
    // Echo lines reach the user as they are written.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    call();
    std::fflush(nullptr);
    // _exit skips the exit handlers and static destructors that the child inherited from the host,
    // which is why the output is flushed by hand just before.
    _exit(0);
}

} // namespace

void catch_interrupts()
{
    if (wake_pipe[0] < 0 && pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::fprintf(stderr, "varnolt: error: cannot create a pipe: %s\n", std::strerror(errno));
        std::exit(1);
    }
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: a waiting lock or poll returns
    for (int sig : interrupt_signals)
        sigaction(sig, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

int interrupted() { return caught_signal; }

void die_of_interrupt()
{
    const int sig = caught_signal ? caught_signal : SIGTERM;
    std::fflush(nullptr);
    // Ending by the signal itself lets the process that started the host see the interruption in
    // the wait status; the _exit below is the fallback should raise return.
    std::signal(sig, SIG_DFL);
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, sig);
    sigprocmask(SIG_UNBLOCK, &s, nullptr);
    raise(sig);
    _exit(128 + sig);
}

// Signals blocked here stay pending until the destructor unblocks them. The destructor does not
// restore an earlier mask, so with nested objects the first to go ends the hold for all.
InterruptsHeld::InterruptsHeld()
{
    sigset_t s = interrupt_set();
    sigprocmask(SIG_BLOCK, &s, nullptr);
}

InterruptsHeld::~InterruptsHeld()
{
    sigset_t s = interrupt_set();
    sigprocmask(SIG_UNBLOCK, &s, nullptr);
}

std::string signal_name(int sig)
{
    const char *abbrev = sigabbrev_np(sig);
    const char *text = strsignal(sig);
    std::string name = abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
    return text ? name + " (" + text + ")" : name;
}

// ------------------------------------------------------------ the child

ChildOutcome run_in_child(const std::function<void()> &call, const Renames &renames, const std::string &cwd)
{
    catch_interrupts();
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "varnolt: error: cannot create a pipe: %s\n", std::strerror(errno));
        return ChildOutcome{1, 0};
    }
    // Text still in the stdio buffers would be copied by fork and could be printed by both
    // processes.
    std::fflush(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "varnolt: error: cannot start a child process: %s\n", std::strerror(errno));
        return ChildOutcome{1, 0};
    }
    if (pid == 0) {
        close(out[0]);
        close(err[0]);
        child_main(call, parent, out[1], err[1], cwd);
    }
    child_pid = pid;
    if (caught_signal != 0) // came between the fork and the line above
        kill(pid, SIGKILL);
    // The parent's copies of the write ends must go, or read would not report the end of a stream
    // after the child exits.
    close(out[1]);
    close(err[1]);

    struct Stream {
        int from, to;
        StreamRenamer renamer;
        bool gone = false;
    };
    Stream streams[2] = {{out[0], 1, StreamRenamer(renames)}, {err[0], 2, StreamRenamer(renames)}};
    // Standard output: the echo, left out when quiet. Standard error:
    // progress and messages.
    const bool echo = !the_mode.quiet;
    ErrorRelay errors(the_mode);
    auto relay = [&](int k, const std::string &text, bool last) {
        Stream &s = streams[k];
        std::string t = s.renamer.feed(text);
        if (last)
            t += s.renamer.finish();
        if (k == 0) {
            if (echo && !t.empty()) {
                write_all(2, errors.end_line(), streams[1].gone);
                write_all(1, t, s.gone);
            }
        } else {
            t = errors.feed(t);
            if (last)
                t += errors.finish();
            write_all(2, t, s.gone);
        }
    };
    int open_streams = 2;
    std::string buf(65536, '\0');
    while (open_streams > 0) {
        // poll ignores an entry with a negative descriptor, so a stream closed below, its from set
        // to -1, drops out without shifting the indices of the others.
        pollfd p[3] = {{streams[0].from, POLLIN, 0}, {streams[1].from, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
        if (poll(p, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (p[2].revents & POLLIN) {
            char drain[64];
            while (read(wake_pipe[0], drain, sizeof drain) > 0) {
            }
        }
        for (int k = 0; k < 2; ++k) {
            Stream &s = streams[k];
            if (s.from < 0 || !(p[k].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = read(s.from, buf.data(), buf.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n > 0) {
                relay(k, buf.substr(0, static_cast<size_t>(n)), false);
            } else {
                relay(k, "", true);
                close(s.from);
                s.from = -1;
                --open_streams;
            }
        }
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    child_pid = 0;
    if (WIFSIGNALED(st))
        return ChildOutcome{0, WTERMSIG(st)};
    return ChildOutcome{WEXITSTATUS(st), 0};
}

} // namespace cli
