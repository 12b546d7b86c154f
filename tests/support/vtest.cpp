/*
 * Runs code and programs in child processes and returns their exit status and both output streams,
 * next to small helpers for temporary directories and whole files. run_child and run_program share
 * one path: capture forks, points the child's streams at temporary files, waits, and reads them
 * back. run_child_call goes through run_program to start this same executable again with a name in
 * its environment. In that new process a ChildCall object with the matching name, built before
 * main, runs its function and exits.
 */
#include "vtest.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <omp.h>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vtest {

namespace {

// FFTW wisdom that processors keep between calls goes to a cache in the
// build tree, not to the user's home: set before any test runs, and passed
// on to every process a test starts.
const bool test_cache_set = [] { return setenv("XDG_CACHE_HOME", VARNOLT_TEST_CACHE, 1) == 0; }();

} // namespace

static std::string slurp_fd(int fd)
{
    std::string s;
    // The child wrote through duplicates of this descriptor, which share its file offset, so the
    // offset stands at the end of the output and a read without the seek would return nothing.
    lseek(fd, 0, SEEK_SET);
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<size_t>(n));
    return s;
}

// Forks; the child, its streams redirected to temporary files and in cwd
// when given, runs fn and exits 0 when it returns.
static ChildResult capture(const std::function<void()> &fn, const std::string &cwd, bool one_thread)
{
    // Text still in the stdio buffers would be copied by fork, and the child would write it a
    // second time into the captured files.
    std::fflush(stdout);
    std::fflush(stderr);
    FILE *out = std::tmpfile();
    FILE *err = std::tmpfile();
    if (!out || !err)
        throw std::runtime_error("tmpfile failed");
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (one_thread)
            omp_set_num_threads(1);
        // Descriptors are replaced, not FILE objects, so the output of a program started by execve
        // is captured too.
        dup2(fileno(out), 1);
        dup2(fileno(err), 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(99);
        fn();
        // exit flushes the stdio buffers, so what fn printed reaches the files; _exit would drop
        // it.
        std::exit(0);
    }
    int st = 0;
    // Files cannot fill up as a pipe does, so the child never blocks on output while the parent
    // waits here.
    waitpid(pid, &st, 0);
    ChildResult r;
    if (WIFEXITED(st)) {
        r.status = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        r.signaled = true;
        // An abort (signal 6) gives 134; signaled tells it from a plain exit with status 134.
        r.status = 128 + WTERMSIG(st);
    }
    r.out = slurp_fd(fileno(out));
    r.err = slurp_fd(fileno(err));
    std::fclose(out);
    std::fclose(err);
    return r;
}

ChildResult run_child(const std::function<void()> &fn, const std::string &cwd) { return capture(fn, cwd, true); }

// The CPUs this process may run on, in increasing order.
static std::vector<int> allowed_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        throw std::runtime_error("sched_getaffinity failed");
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set))
            cpus.push_back(c);
    return cpus;
}

ChildResult run_program(const std::vector<std::string> &argv, const ProgramRun &how)
{
    if (argv.empty())
        throw std::invalid_argument("run_program: no program");
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    std::vector<std::string> env_strings;
    // The 16 characters compared include the equals sign, so a variable whose name merely starts
    // with OMP_NUM_THREADS is kept.
    for (char **e = environ; *e != nullptr; ++e)
        if (how.threads < 0 || std::strncmp(*e, "OMP_NUM_THREADS=", 16) != 0)
            env_strings.emplace_back(*e);
    if (how.threads > 0)
        env_strings.push_back("OMP_NUM_THREADS=" + std::to_string(how.threads));
    env_strings.insert(env_strings.end(), how.env.begin(), how.env.end());
    // Pointers are taken only once env_strings is complete, as growing it could move the strings.
    std::vector<char *> env;
    for (auto &e : env_strings)
        env.push_back(e.data());
    env.push_back(nullptr);

    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (how.cores > 0) {
        std::vector<int> cpus = allowed_cpus();
        // The size is capped so that resize never grows the list: 8 cores asked with 2 allowed
        // gives 2, not six extra entries of CPU 0.
        cpus.resize(std::min(cpus.size(), static_cast<size_t>(how.cores)));
        for (int c : cpus)
            CPU_SET(c, &mask);
    }
    return capture(
        [&] {
            if (how.cores > 0 && sched_setaffinity(0, sizeof mask, &mask) != 0)
                _exit(126);
            execve(args[0], args.data(), env.data());
            // Reached only when execve fails, since on success it does not return.
            _exit(127);
        },
        how.cwd, false);
}

ChildCall::ChildCall(const char *name, void (*fn)())
{
    const char *wanted = std::getenv("VTEST_CHILD_CALL");
    if (wanted == nullptr || std::strcmp(wanted, name) != 0)
        return;
    fn();
    std::exit(0);
}

ChildResult run_child_call(const std::string &name, const ProgramRun &how)
{
    std::error_code ec;
    // The link gives the executable's full path, which still holds after the child changes to
    // how.cwd.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec)
        throw std::runtime_error("cannot find this program: " + ec.message());
    ProgramRun with = how;
    with.env.push_back("VTEST_CHILD_CALL=" + name);
    return run_program({self}, with);
}

std::vector<int> thread_counts()
{
    const int procs = omp_get_num_procs();
    std::vector<int> n{1, 2, 3, procs, 2 * procs};
    // unique drops only neighbouring repeats, hence the sort: 2 CPUs give 1, 2, 3, 2, 4 and then
    // 1, 2, 3, 4.
    std::sort(n.begin(), n.end());
    n.erase(std::unique(n.begin(), n.end()), n.end());
    return n;
}

TempDir::TempDir()
{
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/varnolt-test-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs a writable,
    // null-terminated buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

int64_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

std::string big_endian_bytes(const std::vector<fcomplex> &v)
{
    std::string b(v.size() * 8, '\0');
    std::memcpy(b.data(), v.data(), b.size());
    // Reverses each 4-byte float in place, real part still before imaginary: 1.0f, held as 00 00
    // 80 3f on a little-endian host, becomes 3f 80 00 00.
    for (size_t k = 0; k < b.size(); k += 4) {
        std::swap(b[k], b[k + 3]);
        std::swap(b[k + 1], b[k + 2]);
    }
    return b;
}

std::string real_data_dir()
{
    const char *env = std::getenv("VARNOLT_REAL_DATA");
    std::string d = env ? env : VARNOLT_REAL_DATA_DEFAULT;
    return file_exists(d + "/s1a_iw3_vv_20230331_ref.slc") ? d : "";
}

} // namespace vtest
