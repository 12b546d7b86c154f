// Test support: run library calls in a child process (failures end the
// process), temporary directories, and raw file helpers.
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
