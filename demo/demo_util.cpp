/*
 * Runs processing stages in child processes, moves headerless rasters between disk and memory, and
 * measures peaks, spectra and phases in them. A stage runs in a forked child, so what it changes
 * in memory is lost to the caller: its results must come back through files, its exit status and
 * its log. The raster functions treat a sample of exactly zero as no data, and unwrap uses NaN for
 * the same purpose. Peak measurement takes the image's median power from the caller as the
 * background level.
 */
#include "demo_util.hpp"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <queue>
#include <sys/wait.h>
#include <unistd.h>

namespace demo {

namespace {
constexpr double pi = 3.14159265358979323846;
}

// ---------------------------------------------------------------- stages

StageResult run_stage(const std::function<void()> &fn, const std::string &cwd, const std::string &log, int max_threads)
{
    StageResult r;
    // Text still buffered at the fork would be copied into the child and come out a second time,
    // in the log, when the child flushes.
    std::fflush(stdout);
    std::fflush(stderr);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid < 0) {
        r.message = "cannot start a child process";
        return r;
    }
    if (pid == 0) {
        // The log is opened before the chdir, so a relative path means the same file here and in
        // the parent, which reads it back after a failure.
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
            std::fprintf(stderr, "cannot change to directory %s\n", cwd.c_str());
            _exit(1);
        }
        // Set in the child, so the parent's thread count is untouched. With 16 threads available,
        // a limit of 4 gives 4 and a limit of 0 gives 1.
        omp_set_num_threads(std::max(1, std::min(omp_get_max_threads(), max_threads)));
        fn();
        std::fflush(stdout);
        std::fflush(stderr);
        // _exit skips the exit handlers and static destructors inherited from the parent; it does
        // not flush stdio either, hence the two calls above.
        _exit(0);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (WIFSIGNALED(st)) {
        r.signaled = true;
        r.status = WTERMSIG(st);
    } else {
        r.status = WEXITSTATUS(st);
    }
    r.ok = !r.signaled && r.status == 0;
    if (!r.ok) {
        // The last non-empty line of the log (progress lines end in '\r').
        std::ifstream f(log, std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        for (char &c : all)
            if (c == '\r')
                c = '\n';
        // For a log ending in "step 1\nfailed: x\n", end is at the x, start at the newline before
        // "failed", and the message is "failed: x". An empty log leaves the message as it was.
        size_t end = all.find_last_not_of("\n ");
        if (end != std::string::npos) {
            size_t start = all.find_last_of('\n', end);
            r.message = all.substr(start == std::string::npos ? 0 : start + 1,
                                   end - (start == std::string::npos ? 0 : start + 1) + 1);
        }
    }
    return r;
}

// ---------------------------------------------------------------- rasters

bool read_complex(const std::string &path, int width, Raster &r)
{
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f || width < 1)
        return false;
    auto bytes = static_cast<int64_t>(f.tellg());
    // A sample is two 4-byte floats. At width 100 a line takes 800 bytes, so a file of 2000 bytes
    // gives 2 lines and its last 400 bytes are ignored.
    int64_t lines = bytes / (8 * static_cast<int64_t>(width));
    r.width = width;
    r.lines = static_cast<int>(lines);
    r.v.assign(static_cast<size_t>(lines) * width, cfloat(0, 0));
    f.seekg(0);
    f.read(reinterpret_cast<char *>(r.v.data()), static_cast<std::streamsize>(r.v.size() * 8));
    return static_cast<bool>(f) && lines > 0;
}

bool read_floats(const std::string &path, std::vector<float> &v)
{
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f)
        return false;
    auto bytes = static_cast<size_t>(f.tellg());
    v.assign(bytes / 4, 0.0f);
    f.seekg(0);
    f.read(reinterpret_cast<char *>(v.data()), static_cast<std::streamsize>(v.size() * 4));
    return static_cast<bool>(f);
}

bool write_bytes(const std::string &path, const void *data, size_t bytes)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = bytes == 0 || std::fwrite(data, 1, bytes, f) == bytes;
    // Buffered data may reach the disk only at fclose, so its result counts as much as that of
    // fwrite.
    ok = (std::fclose(f) == 0) && ok;
    return ok;
}

// ---------------------------------------------------------------- measurements

namespace {

// A band-limited cut: its spectrum by a direct DFT, with every bin given
// the frequency in [fc - 1/2, fc + 1/2) that it stands for.
struct Cut {
    std::vector<cdouble> spectrum_;
    std::vector<double> freq;
    Cut(const std::vector<cdouble> &x, double fc)
    {
        int n = static_cast<int>(x.size());
        spectrum_.assign(n, 0.0);
        freq.resize(n);
        for (int k = 0; k < n; ++k) {
            double f = static_cast<double>(k) / n;
            // Moves the bin by whole cycles into the band around fc: 0.9 becomes -0.1 for fc 0 but
            // stays 0.9 for fc 0.8. The DFT at whole i is the same either way; the values power
            // gives between samples are not.
            f -= std::floor(f - fc + 0.5);
            freq[k] = f;
            for (int i = 0; i < n; ++i)
                spectrum_[k] += x[i] * std::polar(1.0, -2 * pi * f * i);
        }
    }
    double power(double t) const
    {
        cdouble s = 0;
        for (size_t k = 0; k < spectrum_.size(); ++k)
            s += spectrum_[k] * std::polar(1.0, 2 * pi * freq[k] * t);
        return std::norm(s) / (static_cast<double>(spectrum_.size()) * spectrum_.size());
    }
    // The largest power in [lo, hi]: a scan in steps of 1/20, then a
    // golden-section search around the best step (burst-mode responses have
    // fringes a few lines apart, so the scan must see them all).
    double peak(double lo, double hi) const
    {
        double best = lo, bp = -1;
        for (double t = lo; t <= hi; t += 0.05)
            if (power(t) > bp) {
                bp = power(t);
                best = t;
            }
        const double g = 0.6180339887498949;
        // The true maximum lies within one scan step of the best one. Thirty golden-section steps
        // shrink this bracket of 0.1 to about 5e-8.
        double a = best - 0.05, b = best + 0.05;
        for (int it = 0; it < 30; ++it) {
            double c = b - g * (b - a), d = a + g * (b - a);
            if (power(c) > power(d))
                b = d;
            else
                a = c;
        }
        return 0.5 * (a + b);
    }
};

} // namespace

double median_power(const Raster &r)
{
    std::vector<float> p;
    p.reserve(r.v.size() / 7 + 1);
    // Takes one sample in seven and leaves out zeros, so empty areas do not lower the median. With
    // no sample left the result is 0, which measure_peak answers with a pk.db of 0.
    for (size_t i = 0; i < r.v.size(); i += 7)
        if (r.v[i] != cfloat(0, 0))
            p.push_back(std::norm(r.v[i]));
    if (p.empty())
        return 0;
    std::nth_element(p.begin(), p.begin() + p.size() / 2, p.end());
    return p[p.size() / 2];
}

Peak measure_peak(const Raster &r, double line, double sample, double fc_az, double med)
{
    Peak pk;
    const int ha = 48, hr = 24;
    int i0 = static_cast<int>(std::lround(line)), j0 = static_cast<int>(std::lround(sample));
    if (i0 - 3 - ha < 0 || i0 + 3 + ha >= r.lines || j0 - 2 - hr < 0 || j0 + 2 + hr >= r.width)
        return pk;
    // Range sample: the most energy over the lines around the position.
    int bj = j0;
    double best = -1;
    for (int j = j0 - 2; j <= j0 + 2; ++j) {
        double e = 0;
        for (int i = i0 - 3; i <= i0 + 3; ++i)
            e += std::norm(r.at(i, j));
        if (e > best) {
            best = e;
            bj = j;
        }
    }
    std::vector<cdouble> az, rg;
    for (int i = i0 - ha; i < i0 + ha; ++i)
        az.push_back(cdouble(r.at(i, bj)));
    Cut ca(az, fc_az);
    // Index ha of the cut is line i0, so a peak at 48.25 means i0 + 0.25. The range cut then runs
    // through the line found here, where the target is strongest.
    pk.line = i0 - ha + ca.peak(ha - 3.5, ha + 3.5);
    const int bi = static_cast<int>(std::lround(pk.line));
    for (int j = bj - hr; j < bj + hr; ++j)
        rg.push_back(cdouble(r.at(bi, j)));
    Cut cr(rg, 0.0);
    pk.sample = bj - hr + cr.peak(hr - 2.5, hr + 2.5);
    best = 0;
    for (int i = bi - 1; i <= bi + 1; ++i)
        best = std::max(best, static_cast<double>(std::norm(r.at(i, bj))));
    pk.db = med > 0 ? 10 * std::log10(best / med) : 0;
    pk.ok = true;
    return pk;
}

double range_centroid(const Raster &r)
{
    cdouble acc = 0;
    for (int i = 0; i < r.lines; ++i)
        for (int j = 0; j + 1 < r.width; ++j) {
            cfloat a = r.at(i, j), b = r.at(i, j + 1);
            if (a != cfloat(0, 0) && b != cfloat(0, 0))
                acc += cdouble(b) * std::conj(cdouble(a));
        }
    // The mean phase step from sample to sample is 2 pi times the centre frequency in cycles per
    // sample: a step of pi/10 gives 0.05.
    return std::arg(acc) / (2 * pi);
}

// Maps p into [-pi, pi): 4 becomes 4 - 2 pi = -2.283, and pi itself becomes -pi.
double wrap(double p) { return p - 2 * pi * std::floor((p + pi) / (2 * pi)); }

std::vector<double> unwrap(const std::vector<double> &phase, const std::vector<double> &quality, int width, int lines)
{
    std::vector<double> out(phase.size(), std::nan(""));
    size_t start = phase.size();
    double bestq = -1;
    for (size_t i = 0; i < phase.size(); ++i)
        if (!std::isnan(phase[i]) && quality[i] > bestq) {
            bestq = quality[i];
            start = i;
        }
    if (start == phase.size())
        return out;
    // Best-first growth: the most coherent pixel next to the unwrapped area.
    using Item = std::pair<double, size_t>;
    std::priority_queue<Item> q;
    out[start] = phase[start];
    auto push_neighbours = [&](size_t i) {
        int x = static_cast<int>(i % width), y = static_cast<int>(i / width);
        const int dx[4] = {1, -1, 0, 0}, dy[4] = {0, 0, 1, -1};
        for (int k = 0; k < 4; ++k) {
            int xx = x + dx[k], yy = y + dy[k];
            if (xx < 0 || yy < 0 || xx >= width || yy >= lines)
                continue;
            size_t j = static_cast<size_t>(yy) * width + xx;
            // The code packs the pixel and the direction it was reached from: at width 10, pixel
            // 25 reached by k 0 is 100, which decodes back to neighbour 24. A pixel can be queued
            // from several sides; the first one popped fixes its value.
            if (std::isnan(out[j]) && !std::isnan(phase[j]))
                q.push({quality[j], j * 4 + static_cast<size_t>(k)});
        }
    };
    push_neighbours(start);
    while (!q.empty()) {
        auto [qq, code] = q.top();
        q.pop();
        size_t j = code / 4;
        int k = static_cast<int>(code % 4);
        if (!std::isnan(out[j]))
            continue;
        const int dx[4] = {1, -1, 0, 0}, dy[4] = {0, 0, 1, -1};
        int x = static_cast<int>(j % width) - dx[k], y = static_cast<int>(j / width) - dy[k];
        size_t from = static_cast<size_t>(y) * width + x;
        // Adds the shortest step from the finished neighbour: from 9.0 to a wrapped phase of -3.0
        // the difference -12 wraps to 0.566, giving 9.566. Areas cut off from the start by NaN
        // stay NaN.
        out[j] = out[from] + wrap(phase[j] - out[from]);
        push_neighbours(j);
    }
    return out;
}

FringeRate fringe_rate(const Raster &z, int azimuth_looks, double fm_rate, double prf)
{
    FringeRate f;
    cdouble sum = 0;
    for (int i = 0; i + 1 < z.lines; ++i)
        for (int j = 0; j < z.width; ++j) {
            const cdouble p = cdouble(z.at(i + 1, j)) * std::conj(cdouble(z.at(i, j)));
            if (z.at(i, j) == cfloat(0) || z.at(i + 1, j) == cfloat(0) || p == cdouble(0))
                continue;
            sum += p / std::abs(p);
            ++f.pairs;
        }
    f.agreement = f.pairs > 0 ? std::abs(sum) / static_cast<double>(f.pairs) : 0.0;
    // Random phases give an agreement of about 1/sqrt(pairs), so the product is near 1 for pure
    // noise. With 10000 pairs an agreement of 0.05 is needed.
    f.used = f.pairs > 0 && f.agreement * std::sqrt(static_cast<double>(f.pairs)) >= 5.0;
    if (f.used) {
        f.rate = std::arg(sum) / azimuth_looks;
        // The divisor is the phase rate's change per line: fm_rate 2000 and prf 1000 give 0.01257
        // rad per line squared, so a rate of 0.0628 rad per line means a shift of -5 lines.
        f.shift = -f.rate / (2 * std::acos(-1.0) * fm_rate / (prf * prf));
    }
    return f;
}

} // namespace demo
