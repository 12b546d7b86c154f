// The column loop of burst-mode azimuth filtering, shared by its two
// modes: every column of an image in memory filtered on its own, in strips
// of columns on every thread, with the progress counter of the columns;
// and the per-range-sample quantities the column filters read.
#pragma once

#include "arrays.hpp"
#include "mbf_design.hpp"
#include "varnolt.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <omp.h>
#include <vector>

namespace varnolt::mbf_design {

using burst_filter::sample_scale;

inline bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Columns gathered from (and scattered to) the rows in one pass over the
// image: up to 64 samples, 512 contiguous bytes of every row. Strips are
// narrower when the image is, so that every thread gets several and all
// threads' strips together stay a quarter of the image at most.
constexpr int max_strip_columns = 64;
constexpr int strips_per_thread = 4;

// Rows ahead whose strip is requested from memory while the current one is
// copied: the rows lie far apart, so the hardware does not fetch them ahead.
constexpr int prefetch_rows = 8;

inline void prefetch_strip(const fcomplex *p, int n, int for_write)
{
    const char *b = reinterpret_cast<const char *>(p);
    const char *e = reinterpret_cast<const char *>(p + n);
    for (; b < e; b += 64) {
        if (for_write)
            __builtin_prefetch(b, 1);
        else
            __builtin_prefetch(b, 0);
    }
}

// The progress counter of the columns, printed on the calling thread only:
// "processing: %6d of %6d\r" for every 100th column and the last, which is
// followed by a newline.
class ColumnProgress {
  public:
    explicit ColumnProgress(int nrg) : nrg_(nrg) {}
    // Prints the counters of columns up to end - 1 not printed yet.
    void through(int end)
    {
        for (; next_ < end; ++next_) {
            const int i = next_;
            if ((i + 1) % 100 == 0 || i + 1 == nrg_)
                std::fprintf(stderr, "processing: %6d of %6d\r", i + 1, nrg_);
            if (i + 1 == nrg_)
                std::fprintf(stderr, "\n");
        }
    }

  private:
    int nrg_;
    int next_ = 0;
};

// Filters every column of image (naz rows of nrg samples) in place with f,
// which provides
//   Scratch scratch() const: the working storage of one thread;
//   void column(Scratch &, int i, const fcomplex *in, fcomplex *out) const:
//     column i from its naz input samples, divided by the sample scale, to
//     its naz output samples.
// A thread takes one strip of columns at a time, gathers it from the rows,
// filters its columns and scatters the results back; no two threads touch
// the same column. Which thread filters a column, and in which order, does
// not change its result as long as f.column depends on its arguments only.
template <class Filter> void filter_columns(fcomplex *const *image, int nrg, int naz, const Filter &f)
{
    const int team = std::max(1, omp_get_max_threads());
    const int strip = std::clamp(nrg / (strips_per_thread * team), 1, max_strip_columns);
    const int nstrips = (nrg + strip - 1) / strip;
    struct ThreadWork {
        Array1d<fcomplex> columns; // the strip, column k at k*naz
        Array1d<fcomplex> out;     // one filtered column
        typename Filter::Scratch scratch;
    };
    std::vector<ThreadWork> work;
    work.reserve(static_cast<size_t>(team));
    for (int t = 0; t < team; ++t)
        work.push_back(ThreadWork{Array1d<fcomplex>(checked_product(strip, naz)), Array1d<fcomplex>(naz), f.scratch()});
    std::unique_ptr<std::atomic<bool>[]> done(new std::atomic<bool>[static_cast<size_t>(nstrips)]);
    for (int s = 0; s < nstrips; ++s)
        done[s].store(false, std::memory_order_relaxed);
    ColumnProgress progress(nrg);
    int printed = 0; // strips whose counters are printed

    auto run_strip = [&](ThreadWork &w, int s) {
        const int s0 = s * strip, ns = std::min(strip, nrg - s0);
        fcomplex *cols = w.columns.data();
        for (int l = 0; l < naz; ++l) {
            const fcomplex *row = image[l] + s0;
            if (l + prefetch_rows < naz)
                prefetch_strip(image[l + prefetch_rows] + s0, ns, 0);
            for (int k = 0; k < ns; ++k)
                cols[static_cast<int64_t>(k) * naz + l] = fcomplex{row[k].re / sample_scale, row[k].im / sample_scale};
        }
        for (int k = 0; k < ns; ++k) {
            fcomplex *col = cols + static_cast<int64_t>(k) * naz;
            f.column(w.scratch, s0 + k, col, w.out.data());
            std::copy(w.out.data(), w.out.data() + naz, col);
        }
        for (int l = 0; l < naz; ++l) {
            fcomplex *row = image[l] + s0;
            if (l + prefetch_rows < naz)
                prefetch_strip(image[l + prefetch_rows] + s0, ns, 1);
            for (int k = 0; k < ns; ++k)
                row[k] = cols[static_cast<int64_t>(k) * naz + l];
        }
    };

#pragma omp parallel num_threads(team)
    {
        const int t = omp_get_thread_num();
#pragma omp for schedule(dynamic, 1) nowait
        for (int s = 0; s < nstrips; ++s) {
            run_strip(work[t], s);
            done[s].store(true, std::memory_order_release);
            if (t == 0) {
                while (printed < nstrips && done[printed].load(std::memory_order_acquire))
                    ++printed;
                progress.through(std::min(nrg, printed * strip));
            }
        }
    }
    progress.through(nrg);
}

// The per-range-sample quantities, one array each.
class SampleBands {
  public:
    explicit SampleBands(int nrg)
        : ka_(nrg), dc1_(nrg), dc2_(nrg), fcmin_(nrg), fcmax_(nrg), lmin_(nrg), lmax_(nrg), nsub_(nrg)
    {
    }
    SampleBand operator[](int i) const
    {
        return SampleBand{ka_[i], dc1_[i], dc2_[i], fcmin_[i], fcmax_[i], lmin_[i], lmax_[i], nsub_[i]};
    }
    void set(int i, const SampleBand &b)
    {
        ka_[i] = b.ka;
        dc1_[i] = b.dc1;
        dc2_[i] = b.dc2;
        fcmin_[i] = b.fcmin;
        fcmax_[i] = b.fcmax;
        lmin_[i] = b.lmin;
        lmax_[i] = b.lmax;
        nsub_[i] = b.nsub;
    }

  private:
    Array1d<float> ka_, dc1_, dc2_, fcmin_, fcmax_, lmin_, lmax_;
    Array1d<int> nsub_;
};

// The two modes: the band of the common bursts in the admissible band
// (mbf), or the band common to both calls of a pair (mbf_common_band).
enum class Band { bursts, common };

// Filters every column of image (naz rows of nrg samples) in place in the
// common-band mode; tc is the pair's common burst centre (pair_centre).
void filter_common_band(fcomplex *const *image, int nrg, int naz, const BurstSetup &s, const SampleBands &bands,
                        float prf, float tc);

} // namespace varnolt::mbf_design
