// Coherence of two complex images of one size: over a window of azwin
// lines by rgwin samples,
//
//     |sum r conj(s)| / sqrt(sum |r|^2 * sum |s|^2),
//
// the sums taken over the pairs of samples of the window where both
// images are non-zero (a sample is missing when both its parts are zero).
// Every term is formed and summed in double precision from the samples;
// the result, at most 1, is rounded to a 32-bit float. A window without a
// counted pair gives 0 (missing, as everywhere in this system); a window
// with a counted pair that is not finite (NaN or infinite part) gives NaN.
//
// Sliding windows give an output of the images' size: output (i, j) is
// the window centred on input (i, j), lines i - azwin/2 .. i + azwin/2 and
// samples j - rgwin/2 .. j + rgwin/2 (both sizes odd), clipped at the
// image's borders, where windows hold fewer pairs. Decimated windows give
// one output per window, as multilooking does: window (i, j) covers lines
// i*azwin .. i*azwin + azwin - 1 and samples j*rgwin .. j*rgwin + rgwin - 1;
// the samples and lines beyond the last whole window are ignored.
//
// Sliding sums are running sums, a constant cost per sample whatever the
// window: the sums of a column over the window lines are carried from one
// output line to the next (the line that enters added, the one that leaves
// subtracted), and the window sums from one sample to the next along a
// line in the same way. Both start afresh from direct sums at fixed
// places (every block_lines output lines, every run_samples samples), so
// that rounding never accumulates over a long run and every output is
// computed the same way whichever thread makes it.
#include "arrays.hpp"
#include "fatal.hpp"
#include "image_io.hpp"
#include "image_pair.hpp"
#include "varnolt.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>

namespace varnolt {
template <> struct Allocator<double> {
    static double *one(int64_t n) { return array1d_double(n); }
    static void free_one(double *p) { free_array1d_double(p); }
};
} // namespace varnolt

namespace {

using varnolt::InputForm;

// The sums of a set of pairs: r conj(s) (re, im), |r|^2, |s|^2, the pairs
// counted, and the counted pairs that are not finite (left out of the
// sums, so that running sums stay finite).
struct Sums {
    double re = 0.0, im = 0.0, p1 = 0.0, p2 = 0.0;
    int64_t n = 0, bad = 0;

    // sign +1 adds the pair, -1 takes it out again.
    void add(fcomplex r, fcomplex s, double sign)
    {
        if ((r.re == 0.0f && r.im == 0.0f) || (s.re == 0.0f && s.im == 0.0f))
            return;
        const int64_t k = sign > 0 ? 1 : -1;
        if (!(std::isfinite(r.re) && std::isfinite(r.im) && std::isfinite(s.re) && std::isfinite(s.im))) {
            bad += k;
            return;
        }
        const double a = r.re, b = r.im, c = s.re, d = s.im;
        re += sign * (a * c + b * d);
        im += sign * (b * c - a * d);
        p1 += sign * (a * a + b * b);
        p2 += sign * (c * c + d * d);
        n += k;
    }

    void add(const Sums &o, double sign)
    {
        re += sign * o.re;
        im += sign * o.im;
        p1 += sign * o.p1;
        p2 += sign * o.p2;
        const int64_t k = sign > 0 ? 1 : -1;
        n += k * o.n;
        bad += k * o.bad;
    }

    float value() const
    {
        if (bad > 0)
            return std::numeric_limits<float>::quiet_NaN();
        const double d = std::sqrt(p1 * p2);
        // A running sum of positive terms that rounding took to 0 or below
        // counts as a window without power.
        if (n == 0 || !(d > 0.0))
            return 0.0f;
        const double g = std::sqrt(re * re + im * im) / d;
        return static_cast<float>(g > 1.0 ? 1.0 : g);
    }
};

void echo(const char *reference, const char *secondary, const char *outputfile, int nrg, int naz, int rgwin, int azwin,
          int decimate, const InputForm &form)
{
    std::printf("reference file: %s\n", reference);
    std::printf("secondary file: %s\n", secondary);
    std::printf("output file: %s\n", outputfile);
    std::printf("file width: %d, file length: %d\n", nrg, naz);
    std::printf("window: %d lines x %d samples, %s\n", azwin, rgwin,
                decimate != 0 ? "one output per window" : "sliding");
    std::printf("input form of the secondary:\n");
    varnolt::echo_input_form(stdout, form);
    std::printf("\n");
}

void refuse(int nrg, int naz, int rgwin, int azwin, int decimate, const InputForm &form)
{
    varnolt::check_input_form(form);
    if (nrg < 1 || naz < 1)
        varnolt::failf("Error: image sizes must be at least 1 (nrg %d, naz %d)\n", nrg, naz);
    if (rgwin < 1 || azwin < 1)
        varnolt::fail("Error: the window must be at least 1 line x 1 sample\n");
    if (rgwin > nrg || azwin > naz)
        varnolt::failf("Error: the window of %d lines x %d samples is larger than the image of %d lines x %d "
                       "samples\n",
                       azwin, rgwin, naz, nrg);
    if (decimate == 0 && (rgwin % 2 == 0 || azwin % 2 == 0))
        varnolt::failf("Error: a sliding window is centred on its sample: its %d lines x %d samples must both be "
                       "odd\n",
                       azwin, rgwin);
}

// One output per window of azwin lines x rgwin samples.
class DecimatedCoherence {
  public:
    using Out = float;

    DecimatedCoherence(int nrg, int rgwin, int azwin) : nrg_(nrg), nrgout_(nrg / rgwin), rw_(rgwin), aw_(azwin) {}

    int64_t first_input(int o) const { return static_cast<int64_t>(o) * aw_; }
    int64_t end_input(int o) const { return (static_cast<int64_t>(o) + 1) * aw_; }

    void make(const fcomplex *ref, const fcomplex *sec, int64_t in0, int o0, int o1, float *out, int) const
    {
        for (int o = o0; o < o1; ++o) {
            const int64_t base = (first_input(o) - in0) * nrg_;
            float *line = out + static_cast<int64_t>(o - o0) * nrgout_;
            for (int64_t j = 0; j < nrgout_; ++j) {
                Sums s;
                for (int k = 0; k < aw_; ++k) {
                    const int64_t at = base + k * nrg_ + j * rw_;
                    for (int l = 0; l < rw_; ++l)
                        s.add(ref[at + l], sec[at + l], 1.0);
                }
                line[j] = s.value();
            }
        }
    }

  private:
    const int64_t nrg_, nrgout_;
    const int rw_, aw_;
};

// Sums take the room of six doubles, with a double's alignment.
constexpr int64_t doubles_per_sums = sizeof(Sums) / sizeof(double);
static_assert(sizeof(Sums) % sizeof(double) == 0 && alignof(Sums) <= alignof(double));

// Output lines a sliding block starts afresh at, and samples a run along a
// line starts afresh at.
int block_lines(int azwin) { return std::max(32, azwin); }
constexpr int64_t run_samples = 256;

// Windows centred on every sample, made in blocks of block_lines output
// lines; each thread has the column sums of its block.
class SlidingCoherence {
  public:
    using Out = float;

    SlidingCoherence(int nrg, int naz, int rgwin, int azwin, int team)
        : nrg_(nrg), naz_(naz), hr_(rgwin / 2), ha_(azwin / 2),
          columns_(varnolt::checked_product(varnolt::checked_product(team, nrg), doubles_per_sums))
    {
    }

    int64_t first_input(int o) const { return std::max<int64_t>(0, static_cast<int64_t>(o) - ha_); }
    int64_t end_input(int o) const { return std::min<int64_t>(naz_, static_cast<int64_t>(o) + ha_ + 1); }

    void make(const fcomplex *ref, const fcomplex *sec, int64_t in0, int o0, int o1, float *out, int thread)
    {
        // The thread's part of the storage, as column sums starting at 0.
        Sums *col = std::uninitialized_fill_n(reinterpret_cast<Sums *>(columns_.data() + static_cast<int64_t>(thread) *
                                                                                             nrg_ * doubles_per_sums),
                                              nrg_, Sums{}) -
                    nrg_;
        for (int64_t l = first_input(o0); l < end_input(o0); ++l)
            add_line(col, ref, sec, (l - in0) * nrg_, 1.0);
        for (int o = o0; o < o1; ++o) {
            if (o > o0) {
                const int64_t leave = static_cast<int64_t>(o) - ha_ - 1, enter = static_cast<int64_t>(o) + ha_;
                if (leave >= 0)
                    add_line(col, ref, sec, (leave - in0) * nrg_, -1.0);
                if (enter < naz_)
                    add_line(col, ref, sec, (enter - in0) * nrg_, 1.0);
            }
            row(col, out + static_cast<int64_t>(o - o0) * nrg_);
        }
    }

  private:
    void add_line(Sums *col, const fcomplex *ref, const fcomplex *sec, int64_t at, double sign) const
    {
        for (int64_t j = 0; j < nrg_; ++j)
            col[j].add(ref[at + j], sec[at + j], sign);
    }

    // One output line from the column sums.
    void row(const Sums *col, float *out) const
    {
        Sums w;
        for (int64_t j = 0; j < nrg_; ++j) {
            if (j % run_samples == 0) {
                w = Sums{};
                for (int64_t c = std::max<int64_t>(0, j - hr_); c <= std::min<int64_t>(nrg_ - 1, j + hr_); ++c)
                    w.add(col[c], 1.0);
            } else {
                if (j - hr_ - 1 >= 0)
                    w.add(col[j - hr_ - 1], -1.0);
                if (j + hr_ < nrg_)
                    w.add(col[j + hr_], 1.0);
            }
            out[j] = w.value();
        }
    }

    const int64_t nrg_, naz_;
    const int hr_, ha_;
    varnolt::Array1d<double> columns_; // per thread, nrg column sums
};

template <class P>
void run(P &product, const varnolt::PairFiles &files, int nrg, const InputForm &form, int64_t nrgout, int nazout,
         int unit, int team)
{
    varnolt::PairRounds<P> work(product, nrg, form, nrgout, nazout, unit, team);
    work.run(files);
}

} // namespace

extern "C" int coherence(const char *reference, const char *secondary, const char *outputfile, int nrg, int naz,
                         int rgwin, int azwin, int decimate, int byteorder, int64_t imageoffset, int64_t lineoffset)
{
    using namespace varnolt;
    const InputForm form{byteorder, imageoffset, lineoffset};
    const PairFiles files = open_pair(reference, secondary, outputfile);
    echo(reference, secondary, outputfile, nrg, naz, rgwin, azwin, decimate, form);
    refuse(nrg, naz, rgwin, azwin, decimate, form);

    if (decimate != 0) {
        const int nazout = naz / azwin;
        DecimatedCoherence product(nrg, rgwin, azwin);
        run(product, files, nrg, form, nrg / rgwin, nazout, 1, PairRounds<DecimatedCoherence>::team_for(nazout, 1));
    } else {
        const int unit = block_lines(azwin), team = PairRounds<SlidingCoherence>::team_for(naz, unit);
        SlidingCoherence product(nrg, naz, rgwin, azwin, team);
        run(product, files, nrg, form, nrg, naz, unit, team);
    }
    close_pair(files);
    return 0;
}
