// Library calls in a child process. The library ends its process on every
// failure, so the host forks, runs the call in the child, and the parent
// relays what the child prints (with the names of temporaries replaced by
// the user's names), reports the outcome and cleans up.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace cli {

// Pairs (text the child prints, text the user reads).
using Renames = std::vector<std::pair<std::string, std::string>>;

// Replaces every occurrence of a pattern, the longest pattern at the
// earliest position first, in text that arrives in pieces: a piece's tail
// that may start a pattern is held back until the next piece.
class StreamRenamer {
  public:
    explicit StreamRenamer(const Renames &renames);
    // The text that can be passed on after this piece.
    std::string feed(const std::string &piece);
    // Everything held back, at the end of the stream.
    std::string finish();

  private:
    std::string scan(bool final);
    Renames renames_; // longest pattern first, empty patterns left out
    std::string pending_;
};

// The whole text with every pattern replaced.
std::string rename_all(const std::string &text, const Renames &renames);

// What the relay passes on. With quiet, nothing of the child's standard
// output (the parameter echo) and no progress; errors always. The
// library's progress counters ("processing line: %6d of %6d",
// "processing windows: %6d of %6d" and "processing: %6d of %6d", with the
// line ends after them) become one
// progress line "varnolt CMD:  45%" on a terminal; when standard error is
// not a terminal they are left out.
struct RelayMode {
    std::string cmd;
    bool quiet = false;
    bool terminal = false; // show progress: standard error is a terminal, or VARNOLT_PROGRESS=1
};
void set_relay_mode(const std::string &cmd, bool quiet);
const RelayMode &relay_mode();

// The child's standard error as the user reads it: counters turned into
// progress or left out, the rest passed on.
class ErrorRelay {
  public:
    explicit ErrorRelay(const RelayMode &mode) : mode_(mode) {}
    std::string feed(const std::string &piece);
    std::string finish();
    // Ends an open progress line, so that other text starts on a line of its own.
    std::string end_line();

  private:
    std::string scan(bool final);
    std::string progress(long done, long total);
    RelayMode mode_;
    std::string pending_;
    bool after_counter_ = false, open_ = false;
    int shown_ = -1;
};

// From here on SIGINT, SIGTERM and SIGHUP interrupt the run (the child is
// killed and the caller cleans up) instead of ending the host at once.
void catch_interrupts();
// The signal that interrupted the run; 0 while none has.
int interrupted();
// Ends the host by the signal that interrupted it (after cleaning up).
[[noreturn]] void die_of_interrupt();

// Holds back SIGINT, SIGTERM and SIGHUP while it lives, so that a sequence
// of renames is not cut in the middle; a signal that came meanwhile is
// handled when it goes.
class InterruptsHeld {
  public:
    InterruptsHeld();
    ~InterruptsHeld();
    InterruptsHeld(const InterruptsHeld &) = delete;
    InterruptsHeld &operator=(const InterruptsHeld &) = delete;
};

struct ChildOutcome {
    int exit_status = 0; // when the child exited
    int signal = 0;      // the signal that ended it; 0 when it exited
    bool ok() const { return signal == 0 && exit_status == 0; }
};

// Runs call in a forked child, in directory cwd when given, and relays its
// standard output and error, renamed, to the host's own. The child ends
// when the host does. Returns when the child has ended; when interrupted()
// is set meanwhile the child was killed.
ChildOutcome run_in_child(const std::function<void()> &call, const Renames &renames, const std::string &cwd);

// "SIGSEGV (Segmentation fault)".
std::string signal_name(int sig);

} // namespace cli
