// Child processes of the benchmark: every call runs in a child started
// with posix_spawn (so that the child's peak resident memory is its own,
// read from wait4); the child times its work alone and reports on file
// descriptor 3.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace bench {

struct RunResult {
    int status = -1;    // exit status; 128 + signal when killed
    double seconds = 0; // the work alone, as the child timed it
    double maxrss = 0;  // bytes
    double sys = 0;     // seconds the child spent in the kernel (file I/O, page faults)
    bool timed_out = false;
    std::string text; // what the child reported on descriptor 3
    std::string log;  // the child's standard output and error
};

// A started child.
struct Child {
    pid_t pid = -1;
    int fd = -1; // the read end of its descriptor 3
    std::string logfile;
};

// Starts args[0] with args in directory cwd ("" for the current one), its
// standard output and error into logfile. threads > 0 sets OMP_NUM_THREADS,
// 0 leaves the team at the runtime's default (every core of the affinity
// mask).
Child start(const std::vector<std::string> &args, int threads, const std::string &cwd, const std::string &logfile);

// Waits for the child's end, or kills it after timeout seconds (0: no limit).
RunResult finish(Child &c, double timeout = 0);

inline RunResult spawn(const std::vector<std::string> &args, int threads, const std::string &cwd,
                       const std::string &logfile, double timeout = 0)
{
    Child c = start(args, threads, cwd, logfile);
    return finish(c, timeout);
}

// In a child: reports text (or seconds) to the parent on descriptor 3.
void report(const std::string &text);
void report_seconds(double s);

} // namespace bench
