// Measured FFT plans kept as FFTW wisdom in a per-user cache file.
//
// FFTW_MEASURE picks the fastest algorithm by timing candidates, which
// costs a fraction of a second per plan and, on a busy machine, can pick a
// different algorithm in every process (and with it different last bits of
// every result). Here a plan is measured once per machine: the first call
// measures and saves the wisdom, every later call in any process plans from
// that file alone, and all of them get the same algorithm.
//
// The file is $XDG_CACHE_HOME/varnolt/fftw-wisdom-<key hash> (or
// ~/.cache/varnolt/...), its first line the key it was written for: the
// library and FFTW versions, the host name and the CPU model, since FFTW
// takes wisdom from another machine without a word. One lock file around
// reading, measuring and saving makes concurrent first calls agree; the
// file is replaced whole by a rename. A file that exists but cannot be used
// (unreadable, damaged, written for another key) is reported in one line
// on standard error and measured again. Without a usable cache (no home,
// a directory that cannot be made, a lock that cannot be taken, a file that
// cannot be written), and with VARNOLT_FFTW_WISDOM=off, the plans are made
// with FFTW_ESTIMATE, which gives the same algorithm in every process too.
#include "fft_plan.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>

namespace varnolt {

namespace {

// Longer than any wisdom of a few lengths; a larger file is not ours.
constexpr off_t max_file_bytes = 1 << 22;
// A first call measures its two plans in seconds at most; a lock held far
// longer belongs to a process that hangs.
constexpr auto lock_wait = std::chrono::seconds(120);

std::string cpu_model()
{
    if (FILE *f = std::fopen("/proc/cpuinfo", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            if (std::strncmp(line, "model name", 10) != 0)
                continue;
            const char *v = std::strchr(line, ':');
            if (v == nullptr)
                continue;
            std::string s(v + 1);
            while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
                s.pop_back();
            size_t b = s.find_first_not_of(' ');
            std::fclose(f);
            return b == std::string::npos ? std::string() : s.substr(b);
        }
        std::fclose(f);
    }
    struct utsname u;
    return uname(&u) == 0 ? u.machine : "unknown";
}

std::string cache_key()
{
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0)
        std::strcpy(host, "unknown");
    return std::string("varnolt ") + VARNOLT_VERSION + ", " + fftwf_version + ", host " + host + ", cpu " + cpu_model();
}

std::string key_hash(const std::string &key)
{
    uint64_t h = 1469598103934665603ull; // 64-bit FNV-1a
    for (unsigned char c : key)
        h = (h ^ c) * 1099511628211ull;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return hex;
}

// The cache directory, "" when the environment names none.
std::string cache_dir()
{
    const char *xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg != nullptr && xdg[0] == '/')
        return std::string(xdg) + "/varnolt";
    const char *home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return std::string(home) + "/.cache/varnolt";
    return "";
}

bool make_dir(const std::string &d)
{
    if (mkdir(d.c_str(), 0700) == 0)
        return true;
    struct stat st;
    return errno == EEXIST && stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The cache directory and its parent.
bool make_dirs(const std::string &dir)
{
    const size_t slash = dir.rfind('/');
    return (slash == 0 || make_dir(dir.substr(0, slash))) && make_dir(dir);
}

bool file_exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void warn_unusable(const std::string &path, const std::string &why)
{
    std::fprintf(stderr, "Warning: ignoring FFTW wisdom file %s: %s\n", path.c_str(), why.c_str());
}

// An exclusive lock on a file, taken on construction when possible and
// released with the object. The lock belongs to the process; within it the
// planner lock keeps threads apart.
class FileLock {
  public:
    explicit FileLock(const std::string &path)
    {
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0)
            return;
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        const auto until = std::chrono::steady_clock::now() + lock_wait;
        while (!(locked_ = fcntl(fd_, F_SETLK, &fl) == 0)) {
            if ((errno != EACCES && errno != EAGAIN && errno != EINTR) || std::chrono::steady_clock::now() > until)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~FileLock()
    {
        if (fd_ >= 0)
            close(fd_); // releases the lock
    }
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;
    bool locked() const { return locked_; }

  private:
    int fd_ = -1;
    bool locked_ = false;
};

enum class Cache { absent, read, unusable };

// Reads the wisdom below the key line into *wisdom; on unusable, *why says
// why.
Cache read_cache(const std::string &path, const std::string &key, std::string *wisdom, std::string *why)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT)
            return Cache::absent;
        *why = std::strerror(errno);
        return Cache::unusable;
    }
    struct stat st;
    std::string text;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= max_file_bytes;
    if (!ok)
        *why = "not a wisdom file";
    char buf[65536];
    ssize_t got;
    while (ok && (got = read(fd, buf, sizeof buf)) != 0) {
        if (got < 0) {
            *why = std::strerror(errno);
            ok = false;
        } else {
            text.append(buf, static_cast<size_t>(got));
        }
    }
    close(fd);
    if (!ok)
        return Cache::unusable;
    const size_t eol = text.find('\n');
    if (eol == std::string::npos || text.compare(0, eol, key) != 0) {
        *why = "written for another machine or version";
        return Cache::unusable;
    }
    *wisdom = text.substr(eol + 1);
    return Cache::read;
}

// Replaces the file with the key line and the wisdom: written in full to a
// temporary file beside it, then renamed over it.
bool write_cache(const std::string &dir, const std::string &path, const std::string &key, const std::string &wisdom)
{
    std::string tmpl = dir + "/.fftw-wisdom-XXXXXX";
    int fd = mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    const std::string text = key + "\n" + wisdom;
    bool ok = true;
    for (size_t done = 0; ok && done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(tmpl.c_str(), path.c_str()) == 0;
    if (!ok)
        unlink(tmpl.c_str());
    return ok;
}

std::string exported_wisdom()
{
    char *w = fftwf_export_wisdom_to_string();
    std::string s = w != nullptr ? w : "";
    std::free(w);
    return s;
}

// The two plans from the planner's present wisdom, or null plans when the
// wisdom lacks either.
struct RawPlans {
    fftwf_plan forward = nullptr, inverse = nullptr;
};

RawPlans plan_pair(int n, fcomplex *in, fcomplex *out, unsigned flags)
{
    auto *i = reinterpret_cast<fftwf_complex *>(in);
    auto *o = reinterpret_cast<fftwf_complex *>(out);
    RawPlans p;
    p.forward = fftwf_plan_dft_1d(n, i, o, FFTW_FORWARD, flags);
    p.inverse = fftwf_plan_dft_1d(n, i, o, FFTW_BACKWARD, flags);
    if (p.forward == nullptr || p.inverse == nullptr) {
        if (p.forward != nullptr)
            fftwf_destroy_plan(p.forward);
        if (p.inverse != nullptr)
            fftwf_destroy_plan(p.inverse);
        return RawPlans{};
    }
    return p;
}

bool wisdom_off()
{
    const char *v = std::getenv("VARNOLT_FFTW_WISDOM");
    return v != nullptr && std::strcmp(v, "off") == 0;
}

// The plans from the cache, measuring and saving them first when the file
// lacks them; null plans when the cache cannot be used.
RawPlans cached_plans(int n, fcomplex *in, fcomplex *out)
{
    const std::string dir = cache_dir();
    if (dir.empty())
        return RawPlans{};
    const std::string key = cache_key();
    const std::string path = dir + "/fftw-wisdom-" + key_hash(key);
    if (!make_dirs(dir)) {
        if (file_exists(path))
            warn_unusable(path, "its directory cannot be used");
        return RawPlans{};
    }
    FileLock lock(path + ".lock");
    if (!lock.locked()) {
        if (file_exists(path))
            warn_unusable(path, "its lock cannot be taken");
        return RawPlans{};
    }
    std::string wisdom, why;
    Cache c = read_cache(path, key, &wisdom, &why);
    if (c == Cache::read && fftwf_import_wisdom_from_string(wisdom.c_str()) == 0) {
        why = "not FFTW wisdom";
        c = Cache::unusable;
    }
    if (c == Cache::unusable) {
        warn_unusable(path, why);
        fftwf_forget_wisdom(); // whatever a damaged file left
    }
    if (c == Cache::read) {
        RawPlans p = plan_pair(n, in, out, FFTW_MEASURE | FFTW_WISDOM_ONLY);
        if (p.forward != nullptr)
            return p;
        // The file holds other lengths: measure this one beside them.
    }
    RawPlans measured = plan_pair(n, in, out, FFTW_MEASURE);
    if (measured.forward == nullptr)
        return RawPlans{};
    fftwf_destroy_plan(measured.forward);
    fftwf_destroy_plan(measured.inverse);
    wisdom = exported_wisdom();
    if (!write_cache(dir, path, key, wisdom))
        return RawPlans{};
    // Planned from the file's text, as every later process plans.
    fftwf_forget_wisdom();
    fftwf_import_wisdom_from_string(wisdom.c_str());
    return plan_pair(n, in, out, FFTW_MEASURE | FFTW_WISDOM_ONLY);
}

} // namespace

MeasuredPlans measured_plans(int n)
{
    PlannerSession session;
    FftBuffer in(n), out(n);
    RawPlans p;
    if (!wisdom_off())
        p = cached_plans(n, in.data(), out.data());
    if (p.forward == nullptr) {
        fftwf_forget_wisdom();
        p = plan_pair(n, in.data(), out.data(), FFTW_ESTIMATE);
        if (p.forward == nullptr)
            fail("Error: cannot create FFT plan\n");
    }
    return MeasuredPlans{FftPlan(p.forward), FftPlan(p.inverse)};
}

} // namespace varnolt
