// Offsets of a secondary complex image against a reference, measured by
// correlating windows on a grid over their overlap, and resamp's offset
// polynomials fitted to them with outliers rejected; optionally the
// residual field as resamp's two offset files.
#include "offsets.hpp"
#include "fatal.hpp"
#include "image_io.hpp"
#include "row_io.hpp"
#include "varnolt.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace varnolt;
using namespace varnolt::offsets;

constexpr const char *no_file = "fake"; // offset file name meaning "none"
constexpr int max_span = 4096;          // window plus search range, per direction
constexpr double sigma_floor = 0.001;   // samples: the residual test never asks for less
constexpr int lattice = 256;            // steps of the overlap search per direction
constexpr int windows_per_phase = 200;  // of the measuring loop (progress lines)
const double nan = std::numeric_limits<double>::quiet_NaN();

struct Params {
    const char *slc1, *slc2, *rgoff_file, *azoff_file;
    int nrg1, naz1, nrg2, naz2;
    int wsrg, wsaz, srg, saz, nwrg, nwaz;
    const float *rgcoef0, *azcoef0;
    float azpos_off;
    int coherent;
    float snr_min, coh_min, nsigma;
    int nterms;
    InputForm form;
};

bool given(const char *name) { return std::strcmp(name, no_file) != 0; }

// resamp's ten-term polynomial at (x, y), in double.
template <class T> double poly10(const T *c, double x, double y)
{
    const double sy = static_cast<double>(c[0]) + ((c[9] * y + c[5]) * y + c[2]) * y;
    const double sx = ((c[8] * x + c[4]) * x + c[1]) * x;
    const double sxy = ((c[3] + c[6] * y) + c[7] * x) * (x * y);
    return (sy + sx) + sxy;
}

void echo_parameters(const Params &p)
{
    std::printf("\n\ninput parameters:\n");
    std::printf("slc1: %s\n", p.slc1);
    std::printf("slc2: %s\n", p.slc2);
    std::printf("rgoff_file: %s\n", p.rgoff_file);
    std::printf("azoff_file: %s\n\n", p.azoff_file);
    std::printf("nrg1: %d\n", p.nrg1);
    std::printf("naz1: %d\n", p.naz1);
    std::printf("nrg2: %d\n", p.nrg2);
    std::printf("naz2: %d\n\n", p.naz2);
    std::printf("wsrg: %d\n", p.wsrg);
    std::printf("wsaz: %d\n", p.wsaz);
    std::printf("srg: %d\n", p.srg);
    std::printf("saz: %d\n", p.saz);
    std::printf("nwrg: %d\n", p.nwrg);
    std::printf("nwaz: %d\n\n", p.nwaz);
    for (int k = 0; k < 10; ++k)
        std::printf("rgcoef0[%d]: %e\n", k, static_cast<double>(p.rgcoef0[k]));
    std::printf("\n");
    for (int k = 0; k < 10; ++k)
        std::printf("azcoef0[%d]: %e\n", k, static_cast<double>(p.azcoef0[k]));
    std::printf("\n");
    std::printf("azpos_off: %f\n\n", static_cast<double>(p.azpos_off));
    std::printf("coherent: %d\n", p.coherent);
    std::printf("snr_min: %f\n", static_cast<double>(p.snr_min));
    std::printf("coh_min: %f\n", static_cast<double>(p.coh_min));
    std::printf("nsigma: %f\n", static_cast<double>(p.nsigma));
    std::printf("nterms: %d\n\n", p.nterms);
    echo_input_form(stdout, p.form);
}

// The bytes an input needs, against what the file holds (regular files).
void check_length(const char *name, FILE *fp, int64_t needed, int lines, int samples)
{
    struct stat st;
    if (fstat(fileno(fp), &st) == 0 && S_ISREG(st.st_mode) && st.st_size < needed)
        failf("Error: file %s is too short: %lld bytes, %lld needed for %d lines of %d samples\n", name,
              static_cast<long long>(st.st_size), static_cast<long long>(needed), lines, samples);
}

// Windows needed per direction for nterms terms: the degree plus one.
int grid_needed(int nterms) { return nterms == 1 ? 1 : nterms == 3 ? 2 : nterms == 6 ? 3 : 4; }

// The two inputs, open for the call.
struct Inputs {
    Inputs(const char *slc1, const char *slc2) : ref(openfile(slc1, "rb")), sec(openfile(slc2, "rb")) {}
    ~Inputs()
    {
        std::fclose(ref);
        std::fclose(sec);
    }
    Inputs(const Inputs &) = delete;
    Inputs &operator=(const Inputs &) = delete;
    FILE *ref, *sec;
};

void refuse(const Params &p, const Inputs &in)
{
    check_input_form(p.form);
    if (p.nrg1 < 1 || p.naz1 < 1 || p.nrg2 < 1 || p.naz2 < 1)
        failf("Error: image sizes must be at least 1 (nrg1 %d, naz1 %d, nrg2 %d, naz2 %d)\n", p.nrg1, p.naz1, p.nrg2,
              p.naz2);
    if (p.wsrg < 4 || p.wsaz < 4)
        failf("Error: windows must be at least 4 x 4 samples (wsrg %d, wsaz %d)\n", p.wsrg, p.wsaz);
    if (p.srg < 1 || p.saz < 1)
        failf("Error: the search range must be at least 1 sample and 1 line (srg %d, saz %d)\n", p.srg, p.saz);
    if (static_cast<int64_t>(p.wsrg) + 2 * static_cast<int64_t>(p.srg) > max_span ||
        static_cast<int64_t>(p.wsaz) + 2 * static_cast<int64_t>(p.saz) > max_span)
        failf("Error: a window and its search range must span at most %d samples and lines (wsrg %d, srg %d, wsaz "
              "%d, saz %d)\n",
              max_span, p.wsrg, p.srg, p.wsaz, p.saz);
    if (p.nwrg < 1 || p.nwaz < 1)
        failf("Error: the grid must have at least one window in each direction (nwrg %d, nwaz %d)\n", p.nwrg, p.nwaz);
    if (p.nterms != 1 && p.nterms != 3 && p.nterms != 6 && p.nterms != 10)
        failf("Error: nterms must be 1, 3, 6 or 10 (nterms %d)\n", p.nterms);
    const int need = grid_needed(p.nterms);
    if (p.nwrg < need || p.nwaz < need || static_cast<int64_t>(p.nwrg) * p.nwaz < p.nterms)
        failf("Error: %d x %d windows are too few for %d terms (at least %d x %d)\n", p.nwrg, p.nwaz, p.nterms, need,
              need);
    if (p.nwrg > p.nrg1 || p.nwaz > p.naz1)
        failf("Error: more windows than samples (nwrg %d for nrg1 %d, nwaz %d for naz1 %d)\n", p.nwrg, p.nrg1, p.nwaz,
              p.naz1);
    if (static_cast<int64_t>(p.nwrg) * p.nwaz > INT_MAX)
        failf("Error: too many windows (nwrg %d, nwaz %d)\n", p.nwrg, p.nwaz);
    bool finite = std::isfinite(p.azpos_off);
    for (int k = 0; k < 10; ++k)
        finite = finite && std::isfinite(p.rgcoef0[k]) && std::isfinite(p.azcoef0[k]);
    if (!finite)
        fail("Error: the initial offset polynomials and azpos_off must be finite\n");
    if (!(p.snr_min >= 0.0f && std::isfinite(p.snr_min)) || !(p.coh_min >= 0.0f && p.coh_min <= 1.0f) ||
        !(p.nsigma >= 0.0f && std::isfinite(p.nsigma)))
        failf("Error: snr_min and nsigma must be finite and >= 0, coh_min within 0..1 (snr_min %f, coh_min %f, "
              "nsigma %f)\n",
              static_cast<double>(p.snr_min), static_cast<double>(p.coh_min), static_cast<double>(p.nsigma));
    check_length(p.slc1, in.ref, 8 * static_cast<int64_t>(p.nrg1) * p.naz1, p.naz1, p.nrg1);
    // The secondary's last line ends at imageoffset + (naz2 - 1) lineoffset
    // + 8 nrg2 (a sum beyond 64 bits is more than any file holds).
    int64_t end = 0;
    if (__builtin_mul_overflow(p.form.lineoffset, static_cast<int64_t>(p.naz2) - 1, &end) ||
        __builtin_add_overflow(end, p.form.imageoffset, &end) ||
        __builtin_add_overflow(end, 8 * static_cast<int64_t>(p.nrg2), &end))
        end = INT64_MAX;
    check_length(p.slc2, in.sec, end, p.naz2, p.nrg2);
    // Outputs: never one of the inputs, never both in one file.
    for (const char *out : {p.rgoff_file, p.azoff_file})
        if (given(out)) {
            refuse_same_file(out, p.slc1);
            refuse_same_file(out, p.slc2);
        }
    if (given(p.rgoff_file) && given(p.azoff_file) &&
        (std::strcmp(p.rgoff_file, p.azoff_file) == 0 || same_file(p.rgoff_file, p.azoff_file)))
        failf("Error: the range and azimuth offset files are the same file %s\n", p.rgoff_file);
}

// n positions evenly from lo to hi, rounded half up.
std::vector<int> spread(int lo, int hi, int n)
{
    std::vector<int> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        v[static_cast<size_t>(i)] =
            n == 1 ? lo + (hi - lo) / 2
                   : lo + static_cast<int>((2 * static_cast<int64_t>(hi - lo) * i + (n - 1)) / (2 * (n - 1)));
    return v;
}

// Where one window lies: its reference window's first sample and line, its
// centre, and the secondary window's first sample and line (the search
// area's), from the initial offsets at the centre.
struct Placement {
    int xr0, yr0;
    double xc, yc;
    int64_t xs0, ys0;
    bool inside; // both chips, margins included, in their images
};

// The windows and what their chips read: the grid over the overlap.
class Grid {
  public:
    explicit Grid(const Params &p)
        : p_(p), reach_(chip_reach(p.wsrg, p.wsaz, p.srg, p.saz)), rx_(reach_.ref_x), ry_(reach_.ref_y),
          sx_(reach_.sec_x), sy_(reach_.sec_y)
    {
    }

    // The windows, row by row. Refuses windows whose chips do not fit in
    // the images and images whose overlap holds no window.
    std::vector<Placement> windows() const
    {
        const int64_t ref_x = int64_t(rx_.before) + p_.wsrg + rx_.after;
        const int64_t ref_y = int64_t(ry_.before) + p_.wsaz + ry_.after;
        const int64_t sec_x = int64_t(sx_.before) + p_.wsrg + 2 * p_.srg + sx_.after;
        const int64_t sec_y = int64_t(sy_.before) + p_.wsaz + 2 * p_.saz + sy_.after;
        if (ref_x > p_.nrg1 || ref_y > p_.naz1 || sec_x > p_.nrg2 || sec_y > p_.naz2)
            failf("Error: windows of %d x %d with a search range of %d x %d read %lld x %lld reference and %lld x "
                  "%lld secondary samples, more than the images hold (%d x %d and %d x %d)\n",
                  p_.wsrg, p_.wsaz, p_.srg, p_.saz, static_cast<long long>(ref_x), static_cast<long long>(ref_y),
                  static_cast<long long>(sec_x), static_cast<long long>(sec_y), p_.nrg1, p_.naz1, p_.nrg2, p_.naz2);
        int xlo = 0, xhi = 0, ylo = 0, yhi = 0;
        if (!overlap(xlo, xhi, ylo, yhi))
            fail("Error: the images do not overlap: with the initial offsets no window's search area lies in the "
                 "secondary image\n");
        const std::vector<int> cols = spread(xlo, xhi, p_.nwrg), rows = spread(ylo, yhi, p_.nwaz);
        std::vector<Placement> w;
        for (int k = 0; k < p_.nwaz; ++k)
            for (int i = 0; i < p_.nwrg; ++i)
                w.push_back(place(cols[static_cast<size_t>(i)], rows[static_cast<size_t>(k)]));
        return w;
    }

    // Reference windows whose chips lie in the reference: first samples
    // xlo..xhi, first lines ylo..yhi. False when there are none.
    bool reference_range(int &xlo, int &xhi, int &ylo, int &yhi) const
    {
        xlo = rx_.before;
        xhi = p_.nrg1 - p_.wsrg - rx_.after;
        ylo = ry_.before;
        yhi = p_.naz1 - p_.wsaz - ry_.after;
        return xlo <= xhi && ylo <= yhi;
    }

    Placement place(int xr0, int yr0) const
    {
        Placement w;
        w.xr0 = xr0;
        w.yr0 = yr0;
        w.xc = xr0 + 0.5 * (p_.wsrg - 1);
        w.yc = yr0 + 0.5 * (p_.wsaz - 1);
        const double y = w.yc - static_cast<double>(p_.azpos_off);
        const double ox = std::floor(poly10(p_.rgcoef0, w.xc, y) + 0.5);
        const double oy = std::floor(poly10(p_.azcoef0, w.xc, y) + 0.5);
        w.inside = false;
        w.xs0 = w.ys0 = 0;
        if (!(std::fabs(ox) < 1e15 && std::fabs(oy) < 1e15))
            return w;
        w.xs0 = xr0 + static_cast<int64_t>(ox) - p_.srg;
        w.ys0 = yr0 + static_cast<int64_t>(oy) - p_.saz;
        w.inside = w.xs0 - sx_.before >= 0 && w.xs0 + p_.wsrg + 2 * p_.srg + sx_.after <= p_.nrg2 &&
                   w.ys0 - sy_.before >= 0 && w.ys0 + p_.wsaz + 2 * p_.saz + sy_.after <= p_.naz2;
        return w;
    }

    // The box of reference windows whose search area lies in the secondary,
    // from a lattice of up to 257 x 257 window positions. False when no
    // position of the lattice has one.
    bool overlap(int &xlo, int &xhi, int &ylo, int &yhi) const
    {
        int ax, bx, ay, by;
        if (!reference_range(ax, bx, ay, by))
            return false;
        bool any = false;
        for (int j = 0; j <= lattice; ++j) {
            const int y = ay + static_cast<int>((static_cast<int64_t>(by - ay) * j) / lattice);
            for (int i = 0; i <= lattice; ++i) {
                const int x = ax + static_cast<int>((static_cast<int64_t>(bx - ax) * i) / lattice);
                if (!place(x, y).inside)
                    continue;
                if (!any) {
                    xlo = xhi = x;
                    ylo = yhi = y;
                    any = true;
                }
                xlo = std::min(xlo, x);
                xhi = std::max(xhi, x);
                ylo = std::min(ylo, y);
                yhi = std::max(yhi, y);
            }
        }
        return any;
    }

  private:
    const Params &p_;
    ChipReach reach_;

  public:
    const Reach rx_, ry_, sx_, sy_; // what the chips read beyond their windows
};

// Reads bytes at pos from a file descriptor (any number of threads may
// read one descriptor at once); false when the file ends or fails first.
bool read_at(int fd, int64_t pos, void *dst, int64_t bytes)
{
    auto *p = static_cast<char *>(dst);
    while (bytes > 0) {
        const ssize_t n = pread(fd, p, static_cast<size_t>(bytes), static_cast<off_t>(pos));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        pos += n;
        bytes -= n;
    }
    return true;
}

// Storage that keeps its largest size from one task to the next and is
// never cleared (every sample used is read first).
class Lines {
  public:
    fcomplex *take(int64_t n)
    {
        if (n > size_) {
            data_.reset();
            data_.reset(new fcomplex[static_cast<size_t>(n)]);
            size_ = n;
        }
        return data_.get();
    }

  private:
    std::unique_ptr<fcomplex[]> data_;
    int64_t size_ = 0;
};

// A rectangle of one image: lines first .. first + lines - 1, samples x0
// .. x0 + width - 1, and where it was read to.
struct Span {
    int64_t first = INT64_MAX, lines = 0, x0 = INT64_MAX, width = 0;
    fcomplex *data = nullptr;

    // Grows to hold lines l0 .. l1 - 1, samples s0 .. s1 - 1.
    void cover(int64_t l0, int64_t l1, int64_t s0, int64_t s1)
    {
        const int64_t e = lines > 0 ? first + lines : INT64_MIN, r = width > 0 ? x0 + width : INT64_MIN;
        first = std::min(first, l0);
        x0 = std::min(x0, s0);
        lines = std::max(e, l1) - first;
        width = std::max(r, s1) - x0;
    }
    const fcomplex *at(int64_t line, int64_t x) const { return data + (line - first) * width + (x - x0); }
};

// The work of one call: the correlator with its plans, one set of buffers
// per thread, the windows' placements and measurements.
class Work {
  public:
    Work(const Params &p, const Inputs &in, const Grid &grid, std::vector<Placement> windows)
        : p_(p), fd1_(fileno(in.ref)), fd2_(fileno(in.sec)), grid_(grid),
          correlator_(p.wsrg, p.wsaz, p.srg, p.saz, p.coherent != 0), windows_(std::move(windows)),
          results_(windows_.size())
    {
    }

    // Measures every window. The work goes in tasks of a few neighbouring
    // windows of one row: a task reads the rectangles of both images its
    // windows need into its thread's buffers (any number of threads read
    // the files at once) and measures them. The tasks run in phases of
    // about windows_per_phase windows, at most ten, so that progress can be
    // told in the same words on any number of threads; each phase holds at
    // least four tasks per thread, so that its end waits for little. A read
    // that fails is reported when the loop is over.
    void measure()
    {
        const int nthreads = std::max(1, omp_get_max_threads());
        const int total = static_cast<int>(windows_.size());
        const int phases = std::clamp(total / windows_per_phase, 1, 10);
        const std::vector<Task> tasks = make_tasks(4 * static_cast<int64_t>(nthreads) * phases);
        const int ntasks = static_cast<int>(tasks.size());
        const int team = std::max(1, std::min(nthreads, ntasks));
        int64_t ref_most = 0, sec_most = 0;
        for (const Task &t : tasks) {
            ref_most = std::max(ref_most, t.ref.lines * t.ref.width);
            sec_most = std::max(sec_most, t.sec.lines * t.sec.width);
        }
        // Every buffer is made here, none in the loop.
        for (int t = 0; t < team; ++t) {
            threads_.emplace_back(correlator_);
            threads_.back().ref.take(ref_most);
            threads_.back().sec.take(sec_most);
        }
        // Phase p holds the tasks whose first window lies below
        // mark(p + 1): the marks, and so the progress lines, do not depend
        // on how the windows went into tasks.
        auto mark = [&](int p) { return static_cast<int>(static_cast<int64_t>(total) * p / phases); };
        std::vector<int> begin(static_cast<size_t>(phases) + 1, ntasks);
        for (int p = phases - 1, t = ntasks; p >= 0; --p) {
            while (t > 0 && tasks[static_cast<size_t>(t - 1)].first >= mark(p))
                --t;
            begin[static_cast<size_t>(p)] = t;
        }
        bool failed = false;
#pragma omp parallel num_threads(team)
        for (int ph = 0; ph < phases; ++ph) {
            const int t0 = begin[static_cast<size_t>(ph)], t1 = begin[static_cast<size_t>(ph) + 1];
#pragma omp for schedule(dynamic, 1)
            for (int t = t0; t < t1; ++t) {
                bool stop;
#pragma omp atomic read
                stop = failed;
                if (!stop && !run(tasks[static_cast<size_t>(t)], threads_[static_cast<size_t>(omp_get_thread_num())]))
#pragma omp atomic write
                    failed = true;
            }
#pragma omp master
            if (ph + 1 < phases && !failed)
                std::fprintf(stderr, "processing windows: %6d of %6d\r", mark(ph + 1), total);
        }
        if (failed)
            fail_read();
        std::fprintf(stderr, "processing windows: %6d of %6d\n", total, total);
    }

    const std::vector<Placement> &windows() const { return windows_; }
    const std::vector<Measurement> &results() const { return results_; }

  private:
    // Windows first .. first + count - 1, all of one row, and the
    // rectangles of the two images they read.
    struct Task {
        int first, count;
        Span ref, sec;
    };

    // One thread's buffers: the correlator's and the two rectangles'.
    struct Thread {
        explicit Thread(const Correlator &c) : scratch(c) {}
        Correlator::Scratch scratch;
        Lines ref, sec;
    };

    // Tasks of up to 16 windows, fewer when that makes at least `wanted`
    // tasks; windows outside the images are flagged here and left out.
    std::vector<Task> make_tasks(int64_t wanted)
    {
        const int64_t all = static_cast<int64_t>(p_.nwrg) * p_.nwaz;
        const int per = static_cast<int>(std::clamp<int64_t>(all / wanted, 1, 16));
        std::vector<Task> tasks;
        for (int k = 0; k < p_.nwaz; ++k)
            for (int i = 0; i < p_.nwrg; i += per) {
                const int first = k * p_.nwrg + i, count = std::min(per, p_.nwrg - i);
                Task t{first, count, Span{}, Span{}};
                bool any = false;
                for (int w = first; w < first + count; ++w) {
                    const Placement &pl = windows_[static_cast<size_t>(w)];
                    if (!pl.inside) {
                        results_[static_cast<size_t>(w)].flag = OFFSETS_OUTSIDE;
                        continue;
                    }
                    any = true;
                    t.ref.cover(pl.yr0 - grid_.ry_.before, pl.yr0 + p_.wsaz + grid_.ry_.after,
                                pl.xr0 - grid_.rx_.before, pl.xr0 + p_.wsrg + grid_.rx_.after);
                    t.sec.cover(pl.ys0 - grid_.sy_.before, pl.ys0 + p_.wsaz + 2 * p_.saz + grid_.sy_.after,
                                pl.xs0 - grid_.sx_.before, pl.xs0 + p_.wsrg + 2 * p_.srg + grid_.sx_.after);
                }
                if (any)
                    tasks.push_back(t);
            }
        return tasks;
    }

    // Reads what a task's windows need and measures them; false when a read
    // fails.
    bool run(const Task &t, Thread &th)
    {
        Span ref = t.ref, sec = t.sec;
        ref.data = th.ref.take(ref.lines * ref.width);
        sec.data = th.sec.take(sec.lines * sec.width);
        if (!read_span(ref, false) || !read_span(sec, true))
            return false;
        for (int w = t.first; w < t.first + t.count; ++w) {
            const Placement &pl = windows_[static_cast<size_t>(w)];
            if (!pl.inside)
                continue;
            const fcomplex *r = ref.at(pl.yr0 - grid_.ry_.before, pl.xr0 - grid_.rx_.before);
            const fcomplex *s = sec.at(pl.ys0 - grid_.sy_.before, pl.xs0 - grid_.sx_.before);
            results_[static_cast<size_t>(w)] = correlator_.measure(r, ref.width, s, sec.width, th.scratch);
        }
        return true;
    }

    // Reads a rectangle line by line: the reference plain, the secondary in
    // its input form (line j at imageoffset + j lineoffset, bytes reversed
    // when byteorder says so).
    bool read_span(const Span &sp, bool secondary) const
    {
        for (int64_t l = 0; l < sp.lines; ++l) {
            const int64_t line = sp.first + l;
            fcomplex *dst = sp.data + l * sp.width;
            const int64_t pos = secondary ? p_.form.imageoffset + p_.form.lineoffset * line + 8 * sp.x0
                                          : 8 * (int64_t(p_.nrg1) * line + sp.x0);
            if (!read_at(secondary ? fd2_ : fd1_, pos, dst, 8 * sp.width))
                return false;
            if (secondary && p_.form.byteorder != 0)
                reverse_bytes(dst, sp.width);
        }
        return true;
    }

    const Params &p_;
    int fd1_, fd2_;
    const Grid &grid_;
    Correlator correlator_;
    std::vector<Thread> threads_;
    std::vector<Placement> windows_;
    std::vector<Measurement> results_;
};

// The window table from the measurements, before the fit.
std::vector<offsets_window> tabulate(const Work &w)
{
    std::vector<offsets_window> table(w.windows().size());
    const auto &pl = w.windows();
    const auto &ms = w.results();
    for (size_t k = 0; k < pl.size(); ++k) {
        offsets_window &t = table[k];
        t.x = pl[k].xc;
        t.y = pl[k].yc;
        t.flag = ms[k].flag;
        t.step = 0;
        t.rgres = t.azres = nan;
        const bool measured = ms[k].flag == OFFSETS_KEPT;
        t.rgoff = measured ? static_cast<double>(pl[k].xs0 - pl[k].xr0) + ms[k].lag_x : nan;
        t.azoff = measured ? static_cast<double>(pl[k].ys0 - pl[k].yr0) + ms[k].lag_y : nan;
        t.snr = ms[k].flag == OFFSETS_KEPT || ms[k].flag == OFFSETS_NO_PEAK ? ms[k].snr : nan;
        t.coherence = measured ? ms[k].coherence : nan;
    }
    return table;
}

int count_flag(const offsets_window *t, int n, int flag)
{
    int c = 0;
    for (int k = 0; k < n; ++k)
        c += t[k].flag == flag;
    return c;
}

double rms(const std::vector<double> &v)
{
    double s = 0.0;
    for (double x : v)
        s += x * x;
    return v.empty() ? 0.0 : std::sqrt(s / static_cast<double>(v.size()));
}

// Quality tests, then fits with the residual test until it rejects no
// window. Every step is reported on standard output.
offsets_fit fit_windows(const Params &p, std::vector<offsets_window> &table)
{
    offsets_fit fit{};
    offsets_window *t = table.data();
    const int n = static_cast<int>(table.size());
    int measured = 0;
    for (int k = 0; k < n; ++k) {
        if (t[k].flag != OFFSETS_KEPT)
            continue;
        ++measured;
        if (!(t[k].snr >= static_cast<double>(p.snr_min)))
            t[k].flag = OFFSETS_LOW_SNR;
        else if (!(t[k].coherence >= static_cast<double>(p.coh_min)))
            t[k].flag = OFFSETS_LOW_COHERENCE;
    }
    fit.nwindows = n;
    fit.noutside = count_flag(t, n, OFFSETS_OUTSIDE);
    fit.nmissing = count_flag(t, n, OFFSETS_MISSING);
    fit.nnopeak = count_flag(t, n, OFFSETS_NO_PEAK);
    fit.nlowsnr = count_flag(t, n, OFFSETS_LOW_SNR);
    fit.nlowcoh = count_flag(t, n, OFFSETS_LOW_COHERENCE);
    std::printf("windows: %d, measured %d (outside %d, missing data %d, no peak %d)\n", n, measured, fit.noutside,
                fit.nmissing, fit.nnopeak);
    std::printf("quality: %d below snr %.2f, %d below coherence %.3f, %d left\n", fit.nlowsnr,
                static_cast<double>(p.snr_min), fit.nlowcoh, static_cast<double>(p.coh_min),
                count_flag(t, n, OFFSETS_KEPT));

    FitResult r;
    std::vector<int> kept;
    for (int iteration = 1;; ++iteration) {
        kept.clear();
        for (int k = 0; k < n; ++k)
            if (t[k].flag == OFFSETS_KEPT)
                kept.push_back(k);
        const int nk = static_cast<int>(kept.size());
        if (nk < p.nterms)
            failf("Error: too few windows left for the fit: %d for nterms %d\n", nk, p.nterms);
        FitInput in;
        for (int k : kept) {
            in.x.push_back(t[k].x);
            in.y.push_back(t[k].y - static_cast<double>(p.azpos_off));
            in.rg.push_back(t[k].rgoff);
            in.az.push_back(t[k].azoff);
        }
        r = fit_polynomials(in, p.nterms);
        if (!r.ok)
            failf("Error: the windows left do not determine the fit: %d windows on too few rows or columns for nterms "
                  "%d\n",
                  nk, p.nterms);
        std::vector<double> res_rg(static_cast<size_t>(nk)), res_az(static_cast<size_t>(nk));
        for (int j = 0; j < nk; ++j) {
            res_rg[static_cast<size_t>(j)] = in.rg[static_cast<size_t>(j)] - r.rgfit[static_cast<size_t>(j)];
            res_az[static_cast<size_t>(j)] = in.az[static_cast<size_t>(j)] - r.azfit[static_cast<size_t>(j)];
        }
        const double sig_rg = robust_sigma(res_rg), sig_az = robust_sigma(res_az);
        int rejected = 0;
        if (p.nsigma > 0.0f) {
            const double lim_rg = static_cast<double>(p.nsigma) * std::max(sig_rg, sigma_floor);
            const double lim_az = static_cast<double>(p.nsigma) * std::max(sig_az, sigma_floor);
            for (int j = 0; j < nk; ++j)
                if (std::fabs(res_rg[static_cast<size_t>(j)]) > lim_rg ||
                    std::fabs(res_az[static_cast<size_t>(j)]) > lim_az) {
                    t[kept[static_cast<size_t>(j)]].flag = OFFSETS_RESIDUAL;
                    t[kept[static_cast<size_t>(j)]].step = iteration;
                    ++rejected;
                }
        }
        std::printf("fit %d: %d windows, rms %.4f samples %.4f lines, sigma %.4f %.4f, %d rejected\n", iteration, nk,
                    rms(res_rg), rms(res_az), sig_rg, sig_az, rejected);
        if (rejected == 0) {
            fit.niterations = iteration;
            fit.nkept = nk;
            fit.rgrms = rms(res_rg);
            fit.azrms = rms(res_az);
            fit.rgsigma = sig_rg;
            fit.azsigma = sig_az;
            break;
        }
    }
    fit.nterms = p.nterms;
    fit.nresidual = count_flag(t, n, OFFSETS_RESIDUAL);
    for (int c = 0; c < 10; ++c) {
        fit.rgcoef[c] = r.rgcoef[c];
        fit.azcoef[c] = r.azcoef[c];
    }
    // Residuals of every measured window against the final fit.
    for (int k = 0; k < n; ++k)
        if (std::isfinite(t[k].rgoff)) {
            const double y = t[k].y - static_cast<double>(p.azpos_off);
            t[k].rgres = t[k].rgoff - poly10(fit.rgcoef, t[k].x, y);
            t[k].azres = t[k].azoff - poly10(fit.azcoef, t[k].x, y);
        }
    std::printf("kept %d of %d windows for %d terms: rms %.4f samples, %.4f lines\n", fit.nkept, n, fit.nterms,
                fit.rgrms, fit.azrms);
    for (int c = 0; c < 10; ++c)
        std::printf("rgcoef[%d]: %.9e\n", c, fit.rgcoef[c]);
    for (int c = 0; c < 10; ++c)
        std::printf("azcoef[%d]: %.9e\n", c, fit.azcoef[c]);
    return fit;
}

// Interpolation weights of positions 0 .. n-1 between sorted node
// positions: node index i and weight t of node i + 1; held at the first
// and last node beyond them.
void node_weights(const std::vector<double> &nodes, int n, std::vector<int> &idx, std::vector<double> &w)
{
    idx.assign(static_cast<size_t>(n), 0);
    w.assign(static_cast<size_t>(n), 0.0);
    const int last = static_cast<int>(nodes.size()) - 1;
    int i = 0;
    for (int j = 0; j < n; ++j) {
        const double x = j;
        if (last == 0 || x <= nodes[0]) {
            idx[static_cast<size_t>(j)] = 0;
            continue;
        }
        if (x >= nodes[static_cast<size_t>(last)]) {
            idx[static_cast<size_t>(j)] = last - 1;
            w[static_cast<size_t>(j)] = 1.0;
            continue;
        }
        while (!(x < nodes[static_cast<size_t>(i + 1)]))
            ++i;
        idx[static_cast<size_t>(j)] = i;
        w[static_cast<size_t>(j)] =
            (x - nodes[static_cast<size_t>(i)]) / (nodes[static_cast<size_t>(i + 1)] - nodes[static_cast<size_t>(i)]);
    }
}

// One residual field as an offset file of resamp: naz1 lines of nrg1
// float32, bilinear between window centres (0 at windows not kept).
void write_residual_file(const char *name, const Params &p, const offsets_window *t, bool range)
{
    const int nx = p.nwrg, ny = p.nwaz;
    std::vector<double> node(static_cast<size_t>(nx) * ny), xs(static_cast<size_t>(nx)), ys(static_cast<size_t>(ny));
    for (int k = 0; k < ny; ++k)
        for (int i = 0; i < nx; ++i) {
            const offsets_window &w = t[static_cast<size_t>(k) * nx + i];
            node[static_cast<size_t>(k) * nx + i] = w.flag == OFFSETS_KEPT ? (range ? w.rgres : w.azres) : 0.0;
        }
    for (int i = 0; i < nx; ++i)
        xs[static_cast<size_t>(i)] = t[i].x;
    for (int k = 0; k < ny; ++k)
        ys[static_cast<size_t>(k)] = t[static_cast<size_t>(k) * nx].y;
    std::vector<int> ix, iy;
    std::vector<double> wx, wy;
    node_weights(xs, p.nrg1, ix, wx);
    node_weights(ys, p.naz1, iy, wy);
    const int sx = nx > 1 ? 1 : 0, sy = ny > 1 ? nx : 0;
    std::vector<float> line(static_cast<size_t>(p.nrg1));
    FILE *out = openfile(name, "wb");
    for (int l = 0; l < p.naz1; ++l) {
        const double b = wy[static_cast<size_t>(l)];
        const double *r0 = node.data() + static_cast<size_t>(iy[static_cast<size_t>(l)]) * nx;
        const double *r1 = r0 + sy;
        for (int j = 0; j < p.nrg1; ++j) {
            const int i = ix[static_cast<size_t>(j)];
            const double a = wx[static_cast<size_t>(j)];
            const double v0 = (1.0 - a) * r0[i] + a * r0[i + sx];
            const double v1 = (1.0 - a) * r1[i] + a * r1[i + sx];
            line[static_cast<size_t>(j)] = static_cast<float>((1.0 - b) * v0 + b * v1);
        }
        writedata(line.data(), 4 * static_cast<int64_t>(p.nrg1), out);
    }
    close_output(out);
}

} // namespace

extern "C" int offsets(const char *slc1, const char *slc2, const char *rgoff_file, const char *azoff_file, int nrg1,
                       int naz1, int nrg2, int naz2, int wsrg, int wsaz, int srg, int saz, int nwrg, int nwaz,
                       const float *rgcoef0, const float *azcoef0, float azpos_off, int coherent, float snr_min,
                       float coh_min, float nsigma, int nterms, int byteorder, int64_t imageoffset, int64_t lineoffset,
                       offsets_window *windows, offsets_fit *fit, int verbose)
{
    const InputForm form{byteorder, imageoffset, lineoffset};
    const Params p{slc1, slc2, rgoff_file, azoff_file, nrg1,      naz1,     nrg2,    naz2,    wsrg,   wsaz,   srg, saz,
                   nwrg, nwaz, rgcoef0,    azcoef0,    azpos_off, coherent, snr_min, coh_min, nsigma, nterms, form};

    // Storage the allocators of the standard library cannot give ends the
    // call like any other failure (every buffer is made before the loop).
    try {
        const Inputs in(slc1, slc2); // the offset files are written when the fit is made
        if (verbose != 0)
            echo_parameters(p);
        refuse(p, in);
        const Grid grid(p);
        std::vector<Placement> placed = grid.windows(); // refuses what the geometry cannot hold
        std::vector<offsets_window> table;
        {
            Work work(p, in, grid, std::move(placed));
            work.measure();
            table = tabulate(work);
        }
        const offsets_fit result = fit_windows(p, table);
        if (given(rgoff_file))
            write_residual_file(rgoff_file, p, table.data(), true);
        if (given(azoff_file))
            write_residual_file(azoff_file, p, table.data(), false);
        if (windows != nullptr)
            std::copy(table.begin(), table.end(), windows);
        *fit = result;
    } catch (const std::bad_alloc &) {
        fail("Error: cannot allocate memory\n");
    }
    return 0;
}
