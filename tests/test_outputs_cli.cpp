// The host's outputs appear whole or not at all: a failed call, an
// interrupting signal, a killed host or child, two runs writing one name,
// sets of burst and overlap files, permissions and links, and runs without
// write permission in the working directory.
#include "vtest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using vtest::TempDir;

namespace {

// Runs the varnolt command as a real process and checks which names, bytes and permissions it
// leaves in a temporary directory. A Host object forks and executes the program, collects its two
// output streams through pipes and finds the child process that does the library call, so that a
// test can stop or kill either of them. The text in out and err is complete only after wait(),
// which also gives the status that exit_status() decodes. Most tests then compare contents(), a
// snapshot of a directory, with an earlier snapshot or with a list of names. The argument builders
// give calls on small noise files from fixed seeds, so repeated runs have the same input.
constexpr uid_t nobody = 65534;

// A running host with its standard output and error read as they come.
class Host {
  public:
    // Runs varnolt ARGS in cwd, with one OpenMP thread; as the user nobody
    // when unprivileged is set and the tests run as root.
    Host(const std::vector<std::string> &args, const std::string &cwd, bool unprivileged = false)
    {
        // Element 0 of each pair is the read end, element 1 the write end. Close-on-exec matters
        // when two hosts run at once: a program started later would otherwise keep copies of these
        // ends open, and reading to the end in wait() would last until that program ended too.
        int o[2], e[2];
        if (pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            // The copies made by dup2 do not carry the close-on-exec flag, so streams 1 and 2 stay
            // open in the executed program while the four original descriptors are closed.
            dup2(o[1], 1);
            dup2(e[1], 2);
            for (int fd : {o[0], o[1], e[0], e[1]})
                close(fd);
            if (chdir(cwd.c_str()) != 0)
                _exit(126);
            // The group is changed first, because after setuid the process no longer has the right
            // to change it. When the tests do not run as root, nothing is switched and the host
            // runs as the current user.
            if (unprivileged && geteuid() == 0 && (setgid(nobody) != 0 || setuid(nobody) != 0))
                _exit(126);
            setenv("OMP_NUM_THREADS", "1", 1);
            // A fixed mask makes the modes of new files independent of the caller's: 0666 without
            // 022 gives the 0644 that the test of file modes expects.
            umask(022);
            std::vector<char *> argv{const_cast<char *>(VARNOLT_CLI)};
            for (const auto &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            // execv needs a null pointer after the last argument. The pointers refer to the
            // strings in args, which live until the program is replaced.
            argv.push_back(nullptr);
            execv(VARNOLT_CLI, argv.data());
            // Reached only when execv fails. _exit skips the exit handlers and the buffered output
            // that the fork copied from the test program.
            _exit(127);
        }
        // The parent gives up its write ends; while it held them, the reads in wait() would never
        // see the end of the stream.
        close(o[1]);
        close(e[1]);
        out_fd_ = o[0];
        err_fd_ = e[0];
        // With non-blocking read ends, pump() gets an error from an empty pipe instead of hanging,
        // and its loops stop there.
        fcntl(out_fd_, F_SETFL, O_NONBLOCK);
        fcntl(err_fd_, F_SETFL, O_NONBLOCK);
    }
    ~Host()
    {
        // Covers a test that leaves early through a failed assertion: the host is killed and
        // reaped, so none outlives its test. After an explicit wait() the process number may
        // belong to another process, hence the check of waited_.
        if (pid_ > 0 && !waited_) {
            kill(pid_, SIGKILL);
            wait();
        }
        close(out_fd_);
        close(err_fd_);
    }
    pid_t pid() const { return pid_; }

    // Reads what has arrived so far.
    void pump()
    {
        char buf[4096];
        ssize_t n;
        while ((n = read(out_fd_, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        while ((n = read(err_fd_, buf, sizeof buf)) > 0)
            err.append(buf, static_cast<size_t>(n));
    }

    // The child process that runs the library call, once there is one.
    pid_t child()
    {
        // The kernel lists the children of the host's main thread in this file, and the first one
        // is taken. The search sleeps 20000 times 100 microseconds, so it gives up after at least
        // 2 seconds with 0, which callers must rule out before they pass the result to kill().
        for (int k = 0; k < 20000; ++k) {
            std::ifstream f("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
            pid_t c = 0;
            if (f >> c && c > 0)
                return c;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return 0;
    }

    // Waits for the host to end; the raw wait status.
    int wait()
    {
        // A signal that arrives in the test program can interrupt waitpid with EINTR; the call is
        // then repeated, since the host is still to be reaped.
        int st = 0;
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        waited_ = true;
        // Back to blocking reads, so that the loops below run to the end of each stream. That end
        // comes when the last holder of the write end closes it, which includes a child of the
        // host that inherited the stream.
        for (int fd : {out_fd_, err_fd_})
            fcntl(fd, F_SETFL, 0);
        char buf[4096];
        ssize_t n;
        while ((n = read(out_fd_, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        while ((n = read(err_fd_, buf, sizeof buf)) > 0)
            err.append(buf, static_cast<size_t>(n));
        return st;
    }

    // Both grow with each pump() and get their last part in wait(); before that they may end in
    // the middle of a line.
    std::string out, err;

  private:
    pid_t pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1;
    bool waited_ = false;
};

// A process ended by a signal gives -1, which no exit status from 0 to 255 can equal.
int exit_status(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : -1; }

// Whether a process has ended (it may still wait to be reaped by another).
bool ended(pid_t pid)
{
    // A process that has ended and been reaped has no entry in /proc, so a failed read counts as
    // ended.
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(f, stat))
        return true;
    // The line looks like "123 (name) S 1 ...". The name may itself hold spaces and parentheses,
    // so the search is for the last one, and the state letter stands two characters after it. Z is
    // a process not yet reaped, X a dead one.
    auto paren = stat.rfind(')');
    return paren == std::string::npos || stat.size() < paren + 3 || stat[paren + 2] == 'Z' || stat[paren + 2] == 'X';
}

// Every entry of a directory, hidden ones included, with its bytes.
std::map<std::string, std::string> contents(const std::string &dir)
{
    // The map sorts by name, so two snapshots compare equal whatever order readdir gives the
    // entries in.
    std::map<std::string, std::string> m;
    DIR *d = opendir(dir.c_str());
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        // lstat does not follow links, so a symbolic link, like a directory, gets the fixed text,
        // and a comparison covers its name but not what it leads to.
        struct stat st;
        lstat((dir + "/" + n).c_str(), &st);
        m[n] = S_ISREG(st.st_mode) ? vtest::read_file(dir + "/" + n) : std::string("<not a file>");
    }
    closedir(d);
    return m;
}

// The result is in byte order, so the lists that tests compare with it must be too: "out" before
// "out.vrt", and "." before "_".
std::vector<std::string> names(const std::map<std::string, std::string> &m)
{
    std::vector<std::string> v;
    for (const auto &e : m)
        v.push_back(e.first);
    return v;
}

// The generator starts from the seed at each call, so the same n and seed give the same samples.
// Tests pass n as width times lines, which must fit the width they give to the program.
std::vector<fcomplex> noise(size_t n, unsigned seed)
{
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<fcomplex> v(n);
    for (auto &s : v)
        s = fcomplex{u(g), u(g)};
    return v;
}

// mbf on WIDTH columns of "in" into "out" (prf 1000 Hz, cycle 100 lines);
// a burst offset of 50 lines leaves too short a common burst.
std::vector<std::string> mbf_args(int width, const std::string &burst_offset = "15")
{
    // The cycle of 100 lines is the burst of 60 plus the gap of 40. Bursts 15 lines apart share 45
    // lines; 50 lines apart they share only 10.
    return {"mbf",
            "-i",
            "in",
            "-o",
            "out",
            "-w",
            std::to_string(width),
            "--prf",
            "1000",
            "--bandwidth-fraction",
            "0.291",
            "--burst-length",
            "60",
            "--burst-gap",
            "40",
            "--burst-offset",
            burst_offset,
            "--burst-start",
            "-70",
            "--fm-rate",
            "-1000,-1,0,0",
            "--doppler",
            "0,0,0,0",
            "--doppler-other",
            "50,0,0,0"};
}

// The width is fixed at 400 here, so a test must write its input with 400 samples per line.
std::vector<std::string> resamp_args()
{
    return {"resamp",
            "-i",
            "in",
            "-o",
            "out",
            "-w",
            "400",
            "--prf",
            "1700",
            "--doppler",
            "100,0,0,0",
            "--range-poly",
            "0.3,0.001,0,0,0,0,0,0,0,0",
            "--azimuth-poly",
            "-0.2,0,0.001,0,0,0,0,0,0,0"};
}

TEST(Outputs, FailedCallLeavesTheEarlierOutputAndItsSidecar)
{
    TempDir d;
    vtest::write_raw(d / "in", noise(4 * 200, 1));
    Host good(mbf_args(4), d.path());
    ASSERT_EQ(exit_status(good.wait()), 0) << good.err;
    // The echo names the user's file, not the temporary the library wrote.
    EXPECT_NE(good.out.find("\noutput file: out\n"), std::string::npos) << good.out;
    EXPECT_EQ(good.out.find(".varnolt-"), std::string::npos) << good.out;
    // Taken after the good run and compared after the bad one, this covers the bytes of the output
    // and its sidecar as well as any extra file, hidden ones included.
    const auto before = contents(d.path());
    EXPECT_EQ(names(before), (std::vector<std::string>{"in", "out", "out.vrt"}));

    // Same input and output names as the good run, so only the burst offset makes the call fail.
    // Status 1 is a failure inside the library call; the refusals in other tests give 2.
    Host bad(mbf_args(4, "50"), d.path());
    EXPECT_EQ(exit_status(bad.wait()), 1);
    EXPECT_EQ(bad.err, "burst synchronization is too small!\n\n");
    EXPECT_NE(bad.out.find("\noutput file: out\n"), std::string::npos) << bad.out;
    EXPECT_EQ(contents(d.path()), before);
}

// Lets the stopped child run in short slices until ready() holds; the child
// is stopped again when it returns.
void step_until(pid_t child, const std::function<bool()> &ready)
{
    // ready() is tested while the child is stopped, provided the caller stopped it first, so what
    // it saw still holds on return. The limit of 100000 rounds, at least 50 seconds of sleep, can
    // also end the loop, so callers must test the condition again.
    for (int k = 0; k < 100000 && !ready(); ++k) {
        kill(child, SIGCONT);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        kill(child, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// The size of the temporary .out.varnolt-XXXXXX in dir; -1 when there is none.
int64_t temporary_size(const std::string &dir)
{
    // rfind with position 0 matches only at the start of the name. An empty temporary gives 0 and
    // a missing one -1, so a caller that waits for data has to ask for more than 0.
    for (const auto &[name, bytes] : contents(dir))
        if (name.rfind(".out.varnolt-", 0) == 0)
            return static_cast<int64_t>(bytes.size());
    return -1;
}

TEST(Outputs, InterruptedRunsLeaveNothingBehind)
{
    struct Case {
        const char *what;
        int sig;
        bool earlier; // an output of an earlier run is there
        bool resamp;
    };
    for (const Case &c : {Case{"resamp, SIGINT", SIGINT, false, true}, Case{"resamp, SIGTERM", SIGTERM, true, true},
                          Case{"mbf, SIGINT", SIGINT, true, false}, Case{"mbf, SIGTERM", SIGTERM, false, false}}) {
        SCOPED_TRACE(c.what);
        TempDir d;
        const int width = c.resamp ? 400 : 300;
        vtest::write_raw(d / "in", noise(static_cast<size_t>(width) * 1000, 2));
        const auto args = c.resamp ? resamp_args() : mbf_args(width);
        if (c.earlier) {
            Host first(args, d.path());
            ASSERT_EQ(exit_status(first.wait()), 0) << first.err;
            // A repeated run on the same input would write the same bytes, so a replaced output
            // could pass for an untouched one. The marker text makes any replacement show.
            vtest::write_file(d / "out", "the earlier output");
        }
        const auto before = contents(d.path());

        Host h(args, d.path());
        pid_t child = h.child();
        ASSERT_GT(child, 0);
        kill(child, SIGSTOP);
        // resamp: until the temporary holds the first lines; mbf: until it
        // filters (it writes its whole output at the end).
        step_until(child, [&] {
            // The text is examined in h.out, which grows only when the pipe is read.
            h.pump();
            return c.resamp ? temporary_size(d.path()) > 0 : h.out.find("filtering image...") != std::string::npos;
        });
        ASSERT_TRUE(c.resamp ? temporary_size(d.path()) > 0 : h.out.find("filtering image...") != std::string::npos);
        // Only the host gets the signal, and its child is still stopped. A stopped process makes
        // no progress, so the run cannot finish normally first, and the host has to end the child
        // itself.
        kill(h.pid(), c.sig);
        const int st = h.wait();
        // The host must die of the signal itself, not exit with a status of its own, so that a
        // calling shell can tell an interruption from a failure.
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == c.sig) << st << h.err;
        EXPECT_TRUE(ended(child)); // the child is gone too
        EXPECT_EQ(contents(d.path()), before);
    }
}

TEST(Outputs, ASignalThatEndsTheChildIsReported)
{
    TempDir d;
    vtest::write_raw(d / "in", noise(300 * 1000, 3));
    Host h(mbf_args(300), d.path());
    pid_t child = h.child();
    ASSERT_GT(child, 0);
    kill(child, SIGKILL);
    EXPECT_EQ(exit_status(h.wait()), 1);
    const std::string last = "varnolt mbf: error: the library call was ended by SIGKILL (Killed)\n";
    // The library may have written to standard error before the message, so only the end is
    // compared. The size check comes first because the subtraction below would wrap around on a
    // shorter text.
    ASSERT_GE(h.err.size(), last.size()) << h.err;
    EXPECT_EQ(h.err.substr(h.err.size() - last.size()), last);
    EXPECT_EQ(names(contents(d.path())), std::vector<std::string>{"in"});
}

TEST(Outputs, AKilledHostLeavesNothingUnderTheNameAndTheNextRunClearsUp)
{
    TempDir d;
    vtest::write_raw(d / "in", noise(300 * 1000, 4));
    {
        Host h(mbf_args(300), d.path());
        pid_t child = h.child();
        ASSERT_GT(child, 0);
        kill(h.pid(), SIGKILL);
        // Reaps the host, which cannot clean up after SIGKILL. Its child has another parent by now
        // and cannot be waited for here, so the loop below polls /proc instead, for about 2
        // seconds at least.
        h.wait();
        // The child dies with its parent.
        for (int k = 0; k < 2000 && !ended(child); ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(ended(child));
    }
    auto left = contents(d.path());
    // Only the final names are checked here, since a temporary may remain after the kill. The full
    // listing after the next run shows that this is gone as well.
    EXPECT_EQ(left.count("out"), 0u);
    EXPECT_EQ(left.count("out.vrt"), 0u);
    Host again(mbf_args(300), d.path());
    ASSERT_EQ(exit_status(again.wait()), 0) << again.err;
    EXPECT_EQ(names(contents(d.path())), (std::vector<std::string>{"in", "out", "out.vrt"}));
}

TEST(Outputs, TwoRunsWritingOneNameGiveOneRunsFiles)
{
    TempDir d;
    vtest::write_raw(d / "in", noise(300 * 200, 5));
    // The two calls alone: 2 or 3 range looks, outputs of different widths.
    std::map<std::string, std::pair<std::string, std::string>> alone;
    for (const char *looks : {"2", "3"}) {
        Host h({"look", "-i", "in", "-o", std::string("alone") + looks, "-w", "300", "-r", looks}, d.path());
        ASSERT_EQ(exit_status(h.wait()), 0) << h.err;
        std::string vrt = vtest::read_file(d / (std::string("alone") + looks + ".vrt"));
        // The sidecar names its raster file, so the six characters of "alone2" or "alone3" become
        // "out" to make it comparable with the out.vrt of the later runs.
        vrt.replace(vrt.find(std::string("alone") + looks), std::string("alone").size() + 1, "out");
        alone[looks] = {vtest::read_file(d / (std::string("alone") + looks)), vrt};
    }
    // A run waits while another holds the name's lock.
    {
        // The lock belongs to the open file, not to the process. Close-on-exec keeps the hosts
        // started below from holding a copy, so that close(fd) really releases it.
        int fd = open((d / ".out.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_EQ(flock(fd, LOCK_EX), 0);
        Host waiting({"look", "-i", "in", "-o", "out", "-w", "300", "-r", "2"}, d.path());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // With WNOHANG a result of 0 means that the host is still running; it is not reaped, so
        // waiting.wait() works later.
        EXPECT_EQ(waitpid(waiting.pid(), nullptr, WNOHANG), 0);
        EXPECT_FALSE(vtest::file_exists(d / "out"));
        // One interrupted while it waits leaves nothing.
        Host interrupted({"look", "-i", "in", "-o", "out", "-w", "300", "-r", "3"}, d.path());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(interrupted.pid(), SIGTERM);
        const int st = interrupted.wait();
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st << interrupted.err;
        close(fd);
        ASSERT_EQ(exit_status(waiting.wait()), 0) << waiting.err;
        EXPECT_EQ(vtest::read_file(d / "out"), alone["2"].first);
    }
    // Which run finishes last is up to the scheduler, hence several rounds. Raster and sidecar are
    // compared as a pair, so the raster of one run beside the sidecar of the other fails. The
    // listing also requires that no lock file or temporary remains.
    for (int round = 0; round < 8; ++round) {
        Host a({"look", "-i", "in", "-o", "out", "-w", "300", "-r", "2"}, d.path());
        Host b({"look", "-i", "in", "-o", "out", "-w", "300", "-r", "3"}, d.path());
        ASSERT_EQ(exit_status(a.wait()), 0) << a.err;
        ASSERT_EQ(exit_status(b.wait()), 0) << b.err;
        const std::pair<std::string, std::string> got{vtest::read_file(d / "out"), vtest::read_file(d / "out.vrt")};
        EXPECT_TRUE(got == alone["2"] || got == alone["3"]) << "round " << round;
        EXPECT_EQ(names(contents(d.path())),
                  (std::vector<std::string>{"alone2", "alone2.vrt", "alone3", "alone3.vrt", "in", "out", "out.vrt"}));
    }
}

TEST(Outputs, ReplacedFilesKeepTheirModeAndLinksAreWrittenThrough)
{
    TempDir d;
    vtest::write_raw(d / "in", noise(8 * 6, 6));
    vtest::write_file(d / "kept", "old");
    // 0640 differs from the 0644 that a new file gets, so the check below can tell a kept mode
    // from a default one.
    chmod((d / "kept").c_str(), 0640);
    ASSERT_EQ(mkdir((d / "real").c_str(), 0755), 0);
    vtest::write_file(d / "real/target", "old");
    ASSERT_EQ(symlink("real/target", (d / "link").c_str()), 0);
    for (const char *out : {"kept", "link", "new"}) {
        Host h({"look", "-i", "in", "-o", out, "-w", "8", "-r", "2"}, d.path());
        ASSERT_EQ(exit_status(h.wait()), 0) << h.err;
    }
    struct stat st;
    ASSERT_EQ(stat((d / "kept").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(stat((d / "new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(lstat((d / "link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // "new" was made by the same call on the same input, so equal bytes show that the result
    // reached the target behind the link. The sidecar carries the link's name, and the directory
    // of the target gains no file.
    EXPECT_EQ(vtest::read_file(d / "real/target"), vtest::read_file(d / "new"));
    EXPECT_NE(vtest::read_file(d / "link.vrt").find("<SourceFilename relativeToVRT=\"1\">link</SourceFilename>"),
              std::string::npos);
    EXPECT_EQ(names(contents(d / "real")), std::vector<std::string>{"target"});
}

// extract-burst on 2 samples of 420 lines: two bursts of 40 output lines.
std::vector<std::string> extract_args(const std::string &input, const std::string &prefix)
{
    return {"extract-burst",
            "-i",
            input,
            "-p",
            prefix,
            "-w",
            "2",
            "--prf",
            "1024",
            "--bandwidth-fraction",
            "0.119140625",
            "--burst-length",
            "20",
            "--burst-gap",
            "80",
            "--burst-start",
            "10",
            "--fm-rate",
            "-2048,0,0,0",
            "--doppler",
            "300,0,0,0"};
}

// The left list is taken by value, so the caller's arguments stay as they were and can serve for
// another run.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Outputs, BurstSetsOfOneDirectoryAndAReadOnlyWorkingDirectory)
{
    TempDir d;
    // The host runs as another user when the tests run as root, since root is not held back by
    // permission bits. That user needs search permission on this directory to reach anything below
    // it.
    chmod(d.path().c_str(), 0755);
    ASSERT_EQ(mkdir((d / "ro").c_str(), 0555), 0);
    ASSERT_EQ(mkdir((d / "out").c_str(), 0777), 0);
    // The mode given to mkdir is reduced by the umask of the test program, so write permission for
    // others has to be set separately.
    chmod((d / "out").c_str(), 0777);
    vtest::write_raw(d / "in.slc", noise(2 * 420, 7));
    chmod((d / "in.slc").c_str(), 0644);

    // Two runs at once in one directory, each with its own log.
    Host a(extract_args("in.slc", "out/a"), d.path(), true);
    Host b(extract_args("in.slc", "out/b"), d.path(), true);
    ASSERT_EQ(exit_status(a.wait()), 0) << a.err;
    ASSERT_EQ(exit_status(b.wait()), 0) << b.err;
    EXPECT_EQ(a.out, "out/a_01.slc\nout/a_02.slc\n");
    EXPECT_EQ(b.out, "out/b_01.slc\nout/b_02.slc\n");
    // And one whose working directory it may not write in.
    Host c(extract_args("../in.slc", "../out/c"), d / "ro", true);
    ASSERT_EQ(exit_status(c.wait()), 0) << c.err;
    EXPECT_EQ(c.out, "../out/c_01.slc\n../out/c_02.slc\n");
    EXPECT_EQ(names(contents(d / "ro")), std::vector<std::string>{});

    const auto files = contents(d / "out");
    std::vector<std::string> want;
    // Built in the order that names() returns: "a.log" sorts before "a_01.slc" because "."
    // precedes "_".
    for (const char *p : {"a", "b", "c"})
        for (const std::string s : {".log", "_01.slc", "_01.slc.vrt", "_02.slc", "_02.slc.vrt"})
            want.push_back(p + s);
    EXPECT_EQ(names(files), want);
    for (const auto &[p, in] : std::vector<std::pair<std::string, std::string>>{
             {"out/a", "in.slc"}, {"out/b", "in.slc"}, {"../out/c", "../in.slc"}}) {
        // The last character of the prefix is the key to the file names: "../out/c" gives "c.log".
        // The log must repeat the paths as the user typed them, relative to that run's working
        // directory.
        const std::string log = files.at(p.substr(p.size() - 1) + ".log");
        EXPECT_EQ(log.rfind("\n\ninput parameters:\ninput file: " + in + "\nprefix of output files: " + p + "\n", 0),
                  0u)
            << log;
        EXPECT_NE(log.find("total number of bursts extracted:   2\n"), std::string::npos) << log;
        // The same bursts whatever the run.
        EXPECT_EQ(files.at(p.substr(p.size() - 1) + "_02.slc"), files.at("a_02.slc"));
    }
}

TEST(Outputs, AShorterBurstSetReplacesOnlyWhatTheEarlierLogListed)
{
    TempDir d;
    vtest::write_raw(d / "in.slc", noise(2 * 420, 8));
    Host two(extract_args("in.slc", "p"), d.path());
    ASSERT_EQ(exit_status(two.wait()), 0) << two.err;
    vtest::write_file(d / "p_03.slc", "not listed by p.log"); // another file of the prefix
    const std::string second = vtest::read_file(d / "p_02.slc");

    // Three lines fewer than the 420 of the file cost the second burst, so this run has one output
    // where the earlier log lists two.
    Host one(extract_args("in.slc", "p") + std::vector<std::string>{"--length", "417"}, d.path());
    ASSERT_EQ(exit_status(one.wait()), 0) << one.err;
    EXPECT_EQ(one.out, "p_01.slc\n");
    auto files = contents(d.path());
    // p_02.slc and its sidecar are gone because the earlier log listed that burst, while p_03.slc
    // stays.
    EXPECT_EQ(names(files), (std::vector<std::string>{"in.slc", "p.log", "p_01.slc", "p_01.slc.vrt", "p_03.slc"}));
    EXPECT_NE(files["p.log"].find("total number of bursts extracted:   1\n"), std::string::npos);

    // A p.log that the processor did not write is not replaced.
    vtest::write_file(d / "p.log", "notes");
    Host refused(extract_args("in.slc", "p"), d.path());
    EXPECT_EQ(exit_status(refused.wait()), 2);
    EXPECT_EQ(refused.err, "varnolt extract-burst: error: output file p.log exists and was not written by varnolt "
                           "extract-burst\n");
    // The expected state is the earlier snapshot with only the log changed by hand, so the refused
    // run must not have touched any file.
    files["p.log"] = "notes";
    EXPECT_EQ(contents(d.path()), files);
}

TEST(Outputs, AMosaicWithoutOverlapFilesRemovesTheEarlierOnes)
{
    TempDir d;
    vtest::write_raw(d / "a.slc", noise(10 * 3, 9));
    vtest::write_raw(d / "b.slc", noise(10 * 3, 10));
    const std::vector<std::string> args = {"mosaic", "-s", "a.slc:10:0:0", "-s", "b.slc:10:-6:0", "-o", "m.slc"};
    Host with(args + std::vector<std::string>{"--overlap-files"}, d.path());
    ASSERT_EQ(exit_status(with.wait()), 0) << with.err;
    EXPECT_EQ(names(contents(d.path())), (std::vector<std::string>{"a.slc", "b.slc", "m.slc", "m.slc.0-1.int",
                                                                   "m.slc.0-1.int.vrt", "m.slc.log", "m.slc.vrt"}));
    // The same mosaic under the same name, without the option. The interferogram of the overlap,
    // its sidecar and the log come from the first run and would no longer belong to the new
    // output.
    Host without(args, d.path());
    ASSERT_EQ(exit_status(without.wait()), 0) << without.err;
    EXPECT_EQ(names(contents(d.path())), (std::vector<std::string>{"a.slc", "b.slc", "m.slc", "m.slc.vrt"}));
}

TEST(Outputs, RefusalsNameTheOperatingSystemsReason)
{
    // As an unprivileged user: an unreadable input and an output directory
    // without write permission.
    TempDir d;
    chmod(d.path().c_str(), 0755);
    vtest::write_raw(d / "in", noise(8 * 4, 11));
    vtest::write_raw(d / "secret", noise(8 * 4, 11));
    chmod((d / "in").c_str(), 0644);
    // No permission bits at all, so the open fails for the owner as well when the tests do not run
    // as root.
    chmod((d / "secret").c_str(), 0);
    ASSERT_EQ(mkdir((d / "ro").c_str(), 0555), 0);
    ASSERT_EQ(mkdir((d / "rw").c_str(), 0777), 0);
    chmod((d / "rw").c_str(), 0777);
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string e = "varnolt look: error: ";
    // The last case joins the readable input of the second with the writable directory of the
    // first and must succeed, which ties the two refusals to the permissions alone.
    for (const Case &c :
         {Case{{"look", "-i", "secret", "-o", "rw/out", "-w", "8"}, e + "input file secret: Permission denied\n"},
          Case{{"look", "-i", "in", "-o", "ro/out", "-w", "8"}, e + "output file ro/out: Permission denied\n"},
          Case{{"look", "-i", "in", "-o", "rw/out", "-w", "8"}, ""}}) {
        Host h(c.args, d.path(), true);
        const int st = exit_status(h.wait());
        EXPECT_EQ(h.err, c.err);
        // The expected status follows from the expected text: 2 with an error message, 0 with an
        // empty one.
        EXPECT_EQ(st, c.err.find("error") == std::string::npos ? 0 : 2);
    }
    EXPECT_EQ(names(contents(d / "ro")), std::vector<std::string>{});
    EXPECT_EQ(names(contents(d / "rw")), (std::vector<std::string>{"out", "out.vrt"}));
}

} // namespace
