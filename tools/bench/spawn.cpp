// Child processes of the benchmark.
#include "spawn.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs a command as a child process and gathers its exit status, resource use, log and
// self-reported result. A pipe made before the spawn becomes descriptor 3 in the child. The parent
// reads it until end of file or the deadline, then reaps the child with wait4 and loads the log.
// Each started child needs one finish call, which closes the pipe and collects the process. The
// reporting functions run on the other side, inside the child.
extern char **environ;

namespace bench {

namespace {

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

} // namespace

Child start(const std::vector<std::string> &args, int threads, const std::string &cwd, const std::string &logfile)
{
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!cwd.empty())
        posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawn_file_actions_addopen(&fa, 1, logfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // The read end must close before the dup2 below: pipe often returns 3 for it, and a later
    // close would then shut the report channel itself.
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
    // posix_spawn takes argv[0] as a path and does not search PATH. It returns the error number
    // instead of setting errno, hence strerror(rc).
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // While the parent held this write end, the read in finish would never see end of file.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + std::strerror(rc));
    }
    return Child{pid, fds[0], logfile};
}

RunResult finish(Child &c, double timeout)
{
    RunResult r;
    std::string text;
    char buf[256];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    for (;;) {
        int wait_ms = -1;
        if (timeout > 0) {
            auto left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) {
                kill(c.pid, SIGKILL);
                r.timed_out = true;
                break;
            }
            // The added millisecond makes up for the truncation: 0.0004 s left gives 1, not a busy
            // loop of zero waits.
            wait_ms = static_cast<int>(left * 1000) + 1;
        }
        struct pollfd p {
            c.fd, POLLIN, 0
        };
        int ready = poll(&p, 1, wait_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            continue; // the deadline is checked above
        ssize_t n = read(c.fd, buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(c.fd);
    c.fd = -1;
    int status = 0;
    struct rusage ru {};
    while (wait4(c.pid, &status, 0, &ru) < 0)
        if (errno != EINTR)
            throw std::runtime_error("wait4 failed");
    // A child killed at the deadline gives 128 + 9 = 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Linux counts ru_maxrss in KiB, so the product is in bytes.
    r.maxrss = static_cast<double>(ru.ru_maxrss) * 1024.0;
    r.sys = static_cast<double>(ru.ru_stime.tv_sec) + 1e-6 * static_cast<double>(ru.ru_stime.tv_usec);
    r.text = text;
    // strtod reads the leading number, as report_seconds writes it; text that starts with no
    // number gives 0.
    r.seconds = std::strtod(text.c_str(), nullptr);
    std::ifstream lf(c.logfile, std::ios::binary);
    std::ostringstream ss;
    ss << lf.rdbuf();
    r.log = ss.str();
    return r;
}

void report(const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        // write may take only part of the text, so the loop goes on from done.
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

} // namespace bench
