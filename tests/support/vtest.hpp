// Test support: run library calls in a child process (failures end the
// process), run a program under a chosen thread count and CPU mask, the
// thread counts of the thread tests, temporary directories, and raw file
// helpers.
#pragma once

#include "varnolt.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace vtest {

struct ChildResult {
    int status = -1; // exit status, or 128 + signal number when killed
    bool signaled = false;
    std::string out; // everything written on standard output
    std::string err; // everything written on standard error
};

// Runs fn in a forked child with standard output and error captured, in
// directory cwd when given. The child exits with status 0 when fn returns.
// OpenMP runs with one thread in the child (the runtime is not fork-safe).
ChildResult run_child(const std::function<void()> &fn, const std::string &cwd = "");

// How run_program starts a program.
struct ProgramRun {
    std::string cwd; // working directory; "" keeps this process's
    // OMP_NUM_THREADS of the program: n > 0 sets it to n; 0 removes it, so
    // that the OpenMP team follows the CPUs the program may use; -1 leaves
    // the variable as this process has it.
    int threads = -1;
    // When > 0, the program runs under a CPU affinity mask of the first
    // `cores` CPUs this process may use (all of them when it may use
    // fewer).
    int cores = 0;
    // Further environment variables of the program, NAME=value.
    std::vector<std::string> env;
};

// Runs the program argv[0] (a path) with the arguments argv[1..] in a
// child process and captures its status and its two streams, as run_child
// does. The child sets its affinity mask and then replaces itself with the
// program (execve): the program starts a fresh OpenMP runtime, which reads
// OMP_NUM_THREADS and the mask as any process does. This is the sound way
// to run many threads in a child: a forked child of a process whose
// OpenMP runtime has started cannot start a team of its own, which is why
// run_child runs one thread. Argument and environment vectors are made
// before the fork.
ChildResult run_program(const std::vector<std::string> &argv, const ProgramRun &how = {});

// A library call run in a fresh process of this test program:
//
//   VTEST_CHILD_CALL(resamp_call) { resamp(...); }
//   auto r = vtest::run_child_call("resamp_call", {.cwd = d.path(), .threads = 8});
//
// run_child_call starts this program again (through run_program, so the
// thread count and mask apply) with VTEST_CHILD_CALL=name in its
// environment; while the program's static objects are made, before the
// test framework starts, the call of that name runs and the process exits
// with status 0 when it returns. Its streams hold the call's texts only.
// The call reads further parameters from the environment (ProgramRun::env).
class ChildCall {
  public:
    ChildCall(const char *name, void (*fn)());
};

#define VTEST_CHILD_CALL(name)                                                                                         \
    static void vtest_child_call_##name();                                                                             \
    static const vtest::ChildCall vtest_child_call_object_##name(#name, vtest_child_call_##name);                      \
    static void vtest_child_call_##name()

ChildResult run_child_call(const std::string &name, const ProgramRun &how = {});

// The thread counts the thread tests compare: 1, 2, 3, the number of CPUs
// this process may use, and twice that (more threads than CPUs); in
// increasing order, without repeats. In-process tests set each with
// omp_set_num_threads.
std::vector<int> thread_counts();

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
bool file_exists(const std::string &path);
int64_t file_size(const std::string &path);

template <class T> std::vector<T> read_raw(const std::string &path)
{
    std::string b = read_file(path);
    std::vector<T> v(b.size() / sizeof(T));
    if (!v.empty())
        std::memcpy(v.data(), b.data(), v.size() * sizeof(T));
    return v;
}

template <class T> void write_raw(const std::string &path, const std::vector<T> &v)
{
    write_file(path, std::string(reinterpret_cast<const char *>(v.data()), v.size() * sizeof(T)));
}

// Bytes of a vector of floats stored big-endian.
std::string big_endian_bytes(const std::vector<fcomplex> &v);

// Directory of the shared real SLC pair, or "" when it is not there.
std::string real_data_dir();

} // namespace vtest
