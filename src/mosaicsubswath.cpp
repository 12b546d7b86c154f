// Subswath mosaicking: the complex images of adjacent subswaths, in range
// order, joined line by line into one wider image. Each subswath is placed
// by an azimuth offset (its first line's position in the mosaic) and a range
// offset (its first sample's position in the previous subswath), may be
// rotated by a constant phase, and every overlap of two neighbours is merged
// by a mode of its own. On request every pair of neighbours also writes an
// overlap file with the co-located valid samples of both subswaths.
//
// Lines move between files and memory in batches of about a megabyte (one
// call per batch), and with more than one thread the subswaths are read
// ahead while lines are built; the mosaic, the overlap records and every
// text come out exactly as when every line is read, built and written on
// its own.
#include "arrays.hpp"
#include "fatal.hpp"
#include "image_io.hpp"
#include "kernels.hpp"
#include "row_io.hpp"
#include "varnolt.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <omp.h>
#include <sys/stat.h>
#include <vector>

namespace varnolt {

// The stream handle arrays of the call.
template <> struct Allocator<FILE *> {
    static FILE **one(int64_t n) { return array1d_FILE(n); }
    static void free_one(FILE **p) { free_array1d_FILE(p); }
};

} // namespace varnolt

namespace {

using varnolt::fail;
using varnolt::failf;

// A part is non-zero when it does not compare equal to 0 (-0 is zero, NaN
// is not). A sample is present (data, not a gap) unless both its parts are
// zero, the rule of look: samples quantised from integers often have one
// zero part. The merge modes choose and average by presence; the overlap
// files keep the stricter rule and store only pairs whose four parts are
// non-zero (valid).
inline bool present(fcomplex a) { return a.re != 0.0f || a.im != 0.0f; }

inline bool both_present(fcomplex a, fcomplex b) { return present(a) && present(b); }

inline bool both_valid(fcomplex a, fcomplex b) { return a.re != 0.0f && a.im != 0.0f && b.re != 0.0f && b.im != 0.0f; }

inline fcomplex sum(fcomplex a, fcomplex b) { return fcomplex{a.re + b.re, a.im + b.im}; }

void fill(fcomplex *x, int64_t n, fcomplex value)
{
    if (value.re == 0.0f && value.im == 0.0f && !std::signbit(value.re) && !std::signbit(value.im)) {
        std::memset(x, 0, static_cast<size_t>(n) * sizeof(fcomplex));
        return;
    }
    for (int64_t i = 0; i < n; ++i)
        x[i] = value;
}

void copy(fcomplex *dst, const fcomplex *src, int64_t n)
{
    if (n > 0)
        std::memcpy(dst, src, static_cast<size_t>(n) * sizeof(fcomplex));
}

// The amplitude-matched cross-fade of sample n (1..N) of a merged part of N
// samples: B scaled by g = |A| / |B| to the amplitude of A, the weight of A
// falling from (N - 0.5)/N to 0.5/N while that of g*B rises.
inline fcomplex crossfade(fcomplex a, fcomplex b, int64_t n, int64_t N)
{
    float pa = a.re * a.re + a.im * a.im;
    float pb = b.re * b.re + b.im * b.im;
    float q = pa / pb;
    float g = static_cast<float>(std::sqrt(static_cast<double>(q)));
    double wa = static_cast<double>(N - n) + 0.5;
    double wb = static_cast<double>(g) * (static_cast<double>(n) - 0.5);
    double dn = static_cast<double>(N);
    fcomplex r;
    r.re = static_cast<float>((wa * static_cast<double>(a.re) + static_cast<double>(b.re) * wb) / dn);
    r.im = static_cast<float>((wa * static_cast<double>(a.im) + static_cast<double>(b.im) * wb) / dn);
    return r;
}

// Output samples nedge .. ovr - nedge - 1 of an overlap of ovr samples,
// from A (the right end of subswath k) and B (the left end of subswath
// k + 1), both indexed from the start of the overlap.
void merge(fcomplex *out, const fcomplex *a, const fcomplex *b, int64_t nedge, int64_t ovr, int mode)
{
    const int64_t lo = nedge, hi = ovr - nedge, N = hi - lo;
    switch (mode) {
    case 0: { // nearest: the subswath of this half of the overlap where present
        const int64_t half = ovr / 2;
        int64_t s = lo;
        for (; s < hi && s < half; ++s)
            out[s] = present(a[s]) ? a[s] : b[s];
        for (; s < hi; ++s)
            out[s] = present(b[s]) ? b[s] : a[s];
        break;
    }
    case 1: copy(out + lo, a + lo, N); break;
    case 2: copy(out + lo, b + lo, N); break;
    case 3: // average where both are present, else the sum
        for (int64_t s = lo; s < hi; ++s) {
            fcomplex r = sum(a[s], b[s]);
            if (both_present(a[s], b[s])) {
                r.re = static_cast<float>(static_cast<double>(r.re) / 2.0);
                r.im = static_cast<float>(static_cast<double>(r.im) / 2.0);
            }
            out[s] = r;
        }
        break;
    default: // cross-fade where both are present, else the sum
        for (int64_t s = lo; s < hi; ++s)
            out[s] = both_present(a[s], b[s]) ? crossfade(a[s], b[s], s - lo + 1, N) : sum(a[s], b[s]);
        break;
    }
}

// The records of one overlap file for one line: the N samples of both
// subswaths in the merged part where all four parts are non-zero, 0 + 0i
// elsewhere.
void overlap_records(fcomplex *r1, fcomplex *r2, const fcomplex *a, const fcomplex *b, int64_t N)
{
    const fcomplex zero{0.0f, 0.0f};
    for (int64_t i = 0; i < N; ++i) {
        bool v = both_valid(a[i], b[i]);
        r1[i] = v ? a[i] : zero;
        r2[i] = v ? b[i] : zero;
    }
}

// "%d-%d.int" for the pair (k, k + 1).
struct OverlapName {
    char text[32];
    explicit OverlapName(int k) { std::snprintf(text, sizeof text, "%d-%d.int", k, k + 1); }
};

struct Params {
    const char *outputfile;
    int nrgout, nazout, nedge, nswath;
    bool write_ov;
    const char **inputfile;
    const int *nrgin, *nrgoff, *nazoff;
    const float *phc;
    const int *ovflag;
};

// Parameters that leave nothing to mosaic, or nothing to read from, are
// refused before any file is touched.
void refuse_parameters(const Params &c)
{
    if (c.outputfile == nullptr)
        fail("Error: no output file name\n");
    if (c.nswath < 1)
        failf("Error: number of subswaths must be at least 1: %d\n", c.nswath);
    if (c.inputfile == nullptr || c.nrgin == nullptr || c.nrgoff == nullptr || c.nazoff == nullptr ||
        c.phc == nullptr || (c.nswath > 1 && c.ovflag == nullptr))
        fail("Error: missing subswath parameter array\n");
    if (c.nrgout < 1)
        failf("Error: samples per output line must be at least 1: %d\n", c.nrgout);
    if (c.nazout < 0)
        failf("Error: number of output lines must not be negative: %d\n", c.nazout);
    if (c.nedge < 0)
        failf("Error: number of edge samples must not be negative: %d\n", c.nedge);
    for (int k = 0; k < c.nswath; ++k) {
        if (c.inputfile[k] == nullptr)
            failf("Error: no file name for subswath %d\n", k);
        if (c.nrgin[k] < 1)
            failf("Error: samples per line of subswath %d must be at least 1: %d\n", k, c.nrgin[k]);
    }
    // Creating the mosaic truncates it: a name that is one of the subswath
    // files is refused before that.
    for (int k = 0; k < c.nswath; ++k)
        varnolt::refuse_same_file(c.outputfile, c.inputfile[k]);
}

// Lines per batch of a stream whose lines have row_bytes bytes.
int64_t batch_of(int64_t row_bytes) { return varnolt::rows_per_batch(row_bytes); }

// The files of the call: the mosaic, then the handle arrays, then every
// subswath file with its checks, in the order of the description.
struct Files {
    FILE *out = nullptr;
    varnolt::Array1d<FILE *> in, ov;
    varnolt::Array1d<int> nazin;
};

Files open_files(const Params &c)
{
    using namespace varnolt;
    Files f;
    f.out = openfile(c.outputfile, "wb");
    unbuffered_for_calls(f.out, batch_of(8 * static_cast<int64_t>(c.nrgout)) * 8 * c.nrgout);
    f.in = Array1d<FILE *>(c.nswath);
    f.nazin = Array1d<int>(c.nswath);
    f.ov = Array1d<FILE *>(c.nswath - 1);
    for (int k = 0; k < c.nswath; ++k) {
        const int64_t row = 8 * static_cast<int64_t>(c.nrgin[k]);
        f.in[k] = openfile(c.inputfile[k], "rb");
        unbuffered_for_calls(f.in[k], batch_of(row) * row);
        // A subswath name that only came to exist as the mosaic just created.
        if (same_file(c.inputfile[k], f.out))
            fail_same_file(c.outputfile, c.inputfile[k]);
        int64_t lines = file_length(f.in[k], c.nrgin[k], 8);
        if (c.nrgoff[k] > 0)
            failf("Error: positive range offset: %d\n\n", c.nrgoff[k]);
        if (c.nazoff[k] > 0)
            failf("Error: positive azimuth offset: %d\n\n", c.nazoff[k]);
        int64_t last = lines - c.nazoff[k];
        if (c.nazout < last)
            failf("Error: ouput length < nazin[%d] - nazoff[%d], %d, %lld\n\n", k, k, c.nazout,
                  static_cast<long long>(last));
        f.nazin[k] = static_cast<int>(lines); // lines <= nazout + nazoff[k]: fits
    }
    return f;
}

// The overlap files, created after the working storage. Creating one
// truncates it: neither a subswath file nor the mosaic.
void open_overlap_files(const Params &c, Files &f, int64_t merged_bytes_max)
{
    using namespace varnolt;
    for (int k = 0; k + 1 < c.nswath; ++k) {
        OverlapName name(k);
        struct stat st;
        if (stat(name.text, &st) == 0) {
            for (int j = 0; j < c.nswath; ++j)
                if (same_file(name.text, f.in[j]))
                    fail_same_file(name.text, c.inputfile[j]);
            if (same_file(name.text, f.out))
                failf("Error: overlap file %s is the output file %s\n", name.text, c.outputfile);
        }
        f.ov[k] = openfile(name.text, "wb");
        unbuffered_for_calls(f.ov[k], batch_of(merged_bytes_max) * merged_bytes_max);
    }
}

// The subswaths in order, then the mosaic, then the overlap files.
void close_files(const Params &c, const Files &f)
{
    for (int k = 0; k < c.nswath; ++k)
        std::fclose(f.in[k]);
    varnolt::close_output(f.out);
    if (c.write_ov)
        for (int k = 0; k + 1 < c.nswath; ++k)
            varnolt::close_output(f.ov[k]);
}

// Geometry of the output line, pair by pair in the order the first line is
// built. Returns the first pair whose overlap is narrower than 2*nedge (it
// is reported while the first line is built), or -1. Up to it, overlaps on
// both sides wider than a subswath, an overlap wider than the next
// subswath and a mosaic wider than the output line are refused here, since
// they would place samples outside the line buffers.
int check_geometry(const Params &c)
{
    const int64_t two_edge = 2 * static_cast<int64_t>(c.nedge);
    int64_t p = 0;
    for (int k = 0; k < c.nswath; ++k) {
        int64_t ovl = k > 0 ? static_cast<int64_t>(c.nrgin[k - 1]) + c.nrgoff[k] : 0;
        int64_t ovr = 0;
        if (k + 1 < c.nswath) {
            ovr = static_cast<int64_t>(c.nrgin[k]) + c.nrgoff[k + 1];
            if (ovr < two_edge)
                return k;
        }
        int64_t mid = c.nrgin[k] - ovl - ovr;
        if (mid < 0)
            failf("Error: overlaps of subswath %d with its neighbours (%lld and %lld samples) exceed its %d "
                  "samples\n",
                  k, static_cast<long long>(ovl), static_cast<long long>(ovr), c.nrgin[k]);
        if (k + 1 < c.nswath && ovr > c.nrgin[k + 1])
            failf("Error: overlap between subswath: %d and %d (%lld samples) wider than subswath %d (%d "
                  "samples)\n",
                  k, k + 1, static_cast<long long>(ovr), k + 1, c.nrgin[k + 1]);
        p += mid + ovr;
        if (p > c.nrgout)
            failf("Error: subswath %d ends at output sample %lld, beyond the output line of %d samples\n", k,
                  static_cast<long long>(p - 1), c.nrgout);
    }
    return -1;
}

// The work of one call: for every subswath a batch of its lines and the
// line it shows where it has none (zeros, rotated like its lines), a batch
// of mosaic lines and of every pair's overlap records; and the loop over
// the output lines. The storage is taken in the order of the description
// (subswath lines, output line, overlap records), then the overlap files
// are created.
class Mosaic {
  public:
    Mosaic(const Params &c, Files &f, int narrow, int readers)
        : c_(c), f_(f), narrow_(narrow), last_(c.nswath - 1), readers_ahead_(readers)
    {
        using namespace varnolt;
        int W = c.nrgin[0];
        for (int k = 1; k < c.nswath; ++k)
            W = std::max(W, c.nrgin[k]);
        for (int k = 0; k < c.nswath; ++k) {
            in_batch_.push_back(batch_of(8 * static_cast<int64_t>(c.nrgin[k])));
            in_store_.emplace_back(reader_slots(ahead(k)) * in_batch_[k], c.nrgin[k]);
        }
        absent_ = Array2d<fcomplex>(c.nswath, W);
        const int64_t bout = batch_of(8 * static_cast<int64_t>(c.nrgout));
        out_store_ = Array1d<fcomplex>(checked_product(bout, c.nrgout));
        int64_t merged_max = 0;
        for (int k = 0; k < last_; ++k) {
            const int64_t n = merged(k);
            merged_max = std::max(merged_max, n);
            ov_batch_.push_back(c.write_ov && n > 0 ? batch_of(16 * n) : 1);
            ov_store_.emplace_back(ov_batch_[k], std::max<int64_t>(1, 2 * n));
        }
        if (c.write_ov)
            open_overlap_files(c, f, 16 * merged_max);

        // The line of a subswath where it has none: zeros, rotated as its
        // lines are (a rotation of zeros keeps or flips their signs).
        const fcomplex zero{0.0f, 0.0f};
        for (int k = 0; k < c.nswath; ++k)
            fill(absent_[k], c.nrgin[k], rotating(k) ? varnolt::mul(zero, factor(k)) : zero);
        // Every sample of the mosaic's extent is rewritten on every line;
        // the samples beyond it stay 0 + 0i.
        std::memset(out_store_.get(), 0, sizeof(fcomplex) * static_cast<size_t>(bout) * c.nrgout);

        auto stop = [this] {
            for (auto &r : readers_)
                r->stop();
        };
        for (int k = 0; k < c.nswath; ++k)
            readers_.push_back(std::make_unique<RowReader>(f.in[k], 8 * static_cast<int64_t>(c.nrgin[k]), f.nazin[k],
                                                           in_batch_[k], in_store_[k][0], ahead(k), stop));
        writer_ = std::make_unique<RowWriter>(f.out, 8 * static_cast<int64_t>(c.nrgout), bout, out_store_.get(), stop);
        if (c.write_ov)
            for (int k = 0; k < last_; ++k)
                ov_writers_.push_back(
                    std::make_unique<RowWriter>(f.ov[k], 16 * merged(k), ov_batch_[k], ov_store_[k][0], stop));
    }

    void run()
    {
        std::vector<fcomplex *> line(static_cast<size_t>(c_.nswath));
        for (int l = 0; l < c_.nazout; ++l) {
            if ((l + 1) % 1000 == 0)
                std::fprintf(stderr, "processing line: %6d of %6d\r", l + 1, c_.nazout);
            if (l + 1 == c_.nazout)
                std::fprintf(stderr, "processing line: %6d of %6d\n\n", l + 1, c_.nazout);

            // The line of each subswath on this output line, rotated, or
            // the line it shows where it has none.
            for (int k = 0; k < c_.nswath; ++k) {
                const int64_t f = static_cast<int64_t>(l) + c_.nazoff[k];
                if (f >= 0 && f < f_.nazin[k]) {
                    line[k] = static_cast<fcomplex *>(readers_[k]->next());
                    if (rotating(k))
                        varnolt::multiply_by(line[k], factor(k), c_.nrgin[k]);
                } else {
                    line[k] = absent_[k];
                }
            }
            build(line.data());
        }
        writer_->flush();
        for (auto &w : ov_writers_)
            w->flush();
    }

  private:
    // Subswath k is read ahead on a thread of its own.
    bool ahead(int k) const { return k < readers_ahead_; }
    bool rotating(int k) const { return c_.phc[k] != 0.0f; }
    fcomplex factor(int k) const { return varnolt::unit_phasor(static_cast<double>(c_.phc[k])); }
    int64_t overlap(int k) const { return static_cast<int64_t>(c_.nrgin[k]) + c_.nrgoff[k + 1]; }
    int64_t merged(int k) const { return std::max<int64_t>(0, overlap(k) - 2 * static_cast<int64_t>(c_.nedge)); }

    // The output line: mid_0, overlap 0, mid_1, overlap 1, ..., mid_last.
    void build(fcomplex *const *line)
    {
        const int64_t nedge = c_.nedge;
        fcomplex *outline = static_cast<fcomplex *>(writer_->slot());
        int64_t p = 0;
        for (int k = 0; k < c_.nswath; ++k) {
            if (k == narrow_) {
                // The overlap records of the pairs before it are written.
                for (auto &w : ov_writers_)
                    w->flush();
                for (auto &r : readers_)
                    r->stop();
                failf("Error: not enough overlap area between subswath: %d and %d\n\n", k, k + 1);
            }
            const int64_t ovl = k > 0 ? overlap(k - 1) : 0;
            const int64_t ovr = k < last_ ? overlap(k) : 0;
            const int64_t mid = c_.nrgin[k] - ovl - ovr;
            copy(outline + p, line[k] + ovl, mid);
            p += mid;
            if (k == last_)
                break;

            const fcomplex *a = line[k] + ovl + mid; // the overlap in subswath k
            const fcomplex *b = line[k + 1];         // the overlap in subswath k + 1
            fcomplex *o = outline + p;
            copy(o, a, nedge);
            copy(o + ovr - nedge, b + ovr - nedge, nedge);
            merge(o, a, b, nedge, ovr, c_.ovflag[k]);
            p += ovr;
            if (c_.write_ov) {
                const int64_t N = merged(k);
                fcomplex *r = static_cast<fcomplex *>(ov_writers_[k]->slot());
                overlap_records(r, r + N, a + nedge, b + nedge, N);
                ov_writers_[k]->commit();
            }
        }
        writer_->commit();
    }

    const Params c_;
    Files &f_;
    const int narrow_, last_, readers_ahead_;
    std::vector<int64_t> in_batch_, ov_batch_; // lines per batch
    std::vector<varnolt::Array2d<fcomplex>> in_store_;
    varnolt::Array2d<fcomplex> absent_;
    varnolt::Array1d<fcomplex> out_store_;
    std::vector<varnolt::Array2d<fcomplex>> ov_store_;
    std::vector<std::unique_ptr<varnolt::RowReader>> readers_;
    std::unique_ptr<varnolt::RowWriter> writer_;
    std::vector<std::unique_ptr<varnolt::RowWriter>> ov_writers_;
};

} // namespace

extern "C" int mosaicsubswath(const char *outputfile, int nrgout, int nazout, int nedge, int no_ovfiles, int nswath,
                              const char **inputfile, const int *nrgin, const int *nrgoff, const int *nazoff,
                              const float *phc, const int *ovflag)
{
    const Params c{outputfile, nrgout, nazout, nedge,  nswath, no_ovfiles == 0,
                   inputfile,  nrgin,  nrgoff, nazoff, phc,    ovflag};
    refuse_parameters(c);
    Files f = open_files(c);
    const int narrow = check_geometry(c);
    {
        // With a team of T threads, T - 1 subswaths (all, at most) are
        // read ahead, each on a thread of its own: the building of a line
        // overlaps the reading of the next ones.
        Mosaic work(c, f, narrow, std::min(nswath, omp_get_max_threads() - 1));
        work.run();
    }
    close_files(c, f);
    return 0;
}
