// Products of two complex images of one size (interferogram, coherence):
// their files, the reading of whole lines in an input form, and the rounds
// in which the output lines are made.
//
// Output lines are made in rounds: the team makes the lines of one round
// (in units of whole lines that are computed the same way whichever thread
// makes them) while the calling thread writes the previous round and reads
// the input lines of the next one, in order. A round gives every thread
// at least samples_per_thread input samples, so that it lasts long enough
// for a team to be worth starting, also on a busy machine. A read that
// comes short or a write that fails ends the call where a run of one line
// after the other meets it: after the output lines before it and their
// progress lines, whatever the team.
#pragma once

#include "arrays.hpp"
#include "fatal.hpp"
#include "image_io.hpp"
#include "row_io.hpp"
#include "varnolt.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <omp.h>

namespace varnolt {

struct PairFiles {
    FILE *ref, *sec, *out;
};

// Both inputs, then the output (created or truncated now): an output that
// is one of the inputs is refused before it is truncated.
inline PairFiles open_pair(const char *reference, const char *secondary, const char *outputfile)
{
    PairFiles f{};
    f.ref = openfile(reference, "rb");
    f.sec = openfile(secondary, "rb");
    if (same_file(outputfile, f.ref))
        fail_same_file(outputfile, reference);
    if (same_file(outputfile, f.sec))
        fail_same_file(outputfile, secondary);
    f.out = openfile(outputfile, "wb");
    return f;
}

inline void close_pair(const PairFiles &f)
{
    std::fclose(f.ref);
    std::fclose(f.sec);
    close_output(f.out);
}

// Lines first .. first + n - 1 of an image of nrg samples per line stored
// in the form f, into consecutive rows, bytes reversed as the form says.
// Returns the lines read whole: fewer than n where the file ends (the last
// line of the file needs no trailer) or a read fails.
inline int64_t read_lines(FILE *fp, int64_t nrg, const InputForm &f, int64_t first, int64_t n, fcomplex *rows)
{
    const int64_t bytes = 8 * nrg;
    int64_t got = 0;
    if (n < 1)
        return 0;
    int64_t pos;
    if (__builtin_mul_overflow(f.lineoffset, first, &pos) || __builtin_add_overflow(pos, f.imageoffset, &pos) ||
        fseeko(fp, pos, SEEK_SET) != 0)
        return 0;
    if (f.lineoffset == bytes) {
        // Lines without gaps: one call.
        got = static_cast<int64_t>(std::fread(rows, static_cast<size_t>(bytes), static_cast<size_t>(n), fp));
    } else {
        for (; got < n; ++got) {
            if (got > 0 && fseeko(fp, f.lineoffset - bytes, SEEK_CUR) != 0)
                break;
            if (std::fread(rows + got * nrg, static_cast<size_t>(bytes), 1, fp) != 1)
                break;
        }
    }
    if (f.byteorder != 0)
        reverse_bytes(rows, got * nrg);
    return got;
}

// Input samples (of each image) a thread gets in a round at least.
constexpr int64_t samples_per_thread = int64_t{1} << 18;
// A progress line every this many output lines.
constexpr int progress_every = 100;

// The rounds of a product P of two images. P tells which input lines an
// output line needs and makes output lines:
//   using Out = ...;                     the output sample type
//   int64_t first_input(int o) const;    first input line output line o needs
//   int64_t end_input(int o) const;      one past its last
//   void make(const fcomplex *ref, const fcomplex *sec, int64_t in0, int o0, int o1, Out *out, int thread);
//     output lines o0 .. o1 - 1 (one unit, or its first lines) into out,
//     from the input lines held from line in0 on, on thread `thread`.
// Units are `unit` consecutive output lines from a multiple of unit on;
// both functions of input lines grow with o. There may be up to INT_MAX
// output lines: a line plus a count of lines is taken in 64 bits.
template <class P> class PairRounds {
  public:
    using Out = typename P::Out;

    PairRounds(P &p, int64_t nrg, const InputForm &form, int64_t nout, int nazout, int unit, int team)
        : p_(p), nrg_(nrg), form_(form), nout_(nout), nazout_(nazout), unit_(unit), team_(team),
          round_(round_lines(p, nrg, nazout, unit, team)),
          in_lines_(input_lines(p, round_, nazout)), slots_{Slot(in_lines_, nrg, round_, nout),
                                                            Slot(in_lines_, nrg, round_, nout)}
    {
    }

    // The team that a product of nazout lines in units of unit lines uses.
    static int team_for(int nazout, int unit)
    {
        const int64_t units = (static_cast<int64_t>(nazout) + unit - 1) / unit;
        return static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(omp_get_max_threads(), units)));
    }

    // Every output line, in order, each progress line before the line it
    // counts; the last progress line after the last line.
    void run(const PairFiles &f)
    {
        Slot *cur = &slots_[0], *prev = &slots_[1];
        prev->clear(0);
        read_round(f, *prev, *cur);
        prev->clear(0);
        for (;;) {
            Slot *next = prev;
            const bool more = cur->end == cur->o1 && cur->o1 < nazout_;
            int failed_write = -1;
#pragma omp parallel num_threads(team_) if (team_ > 1 && cur->end - cur->o0 > unit_)
            {
#pragma omp master
                {
                    failed_write = write_round(f, *prev);
                    if (failed_write < 0) {
                        if (more)
                            read_round(f, *cur, *next);
                        else
                            next->clear(cur->o1);
                    }
                }
#pragma omp for schedule(dynamic, 1)
                for (int64_t o = cur->o0; o < cur->end; o += unit_) {
                    const int o1 = static_cast<int>(std::min<int64_t>(cur->end, o + unit_));
                    p_.make(cur->ref.data(), cur->sec.data(), cur->in0, static_cast<int>(o), o1,
                            cur->out.data() + static_cast<int64_t>(o - cur->o0) * nout_, omp_get_thread_num());
                }
            }
            if (failed_write >= 0)
                fail_write();
            if (!more) {
                if (write_round(f, *cur) >= 0)
                    fail_write();
                if (cur->end < cur->o1)
                    fail_read();
                break;
            }
            prev = cur;
            cur = next;
        }
        std::fprintf(stderr, "processing line: %6d of %6d\n", nazout_, nazout_);
    }

  private:
    // Output lines o0 .. o1 - 1 of a round; its input lines in0 .. in1 - 1
    // (those before `read` were read); its output lines before `end` can
    // be made.
    struct Slot {
        int o0 = 0, o1 = 0, end = 0;
        int64_t in0 = 0, in1 = 0, read = 0;
        Array1d<fcomplex> ref, sec;
        Array1d<Out> out;
        Slot(int64_t in_lines, int64_t nrg, int lines, int64_t nout)
            : ref(checked_product(in_lines, nrg)), sec(checked_product(in_lines, nrg)),
              out(checked_product(lines, nout))
        {
        }
        void clear(int o)
        {
            o0 = o1 = end = o;
            in0 = in1 = read = 0;
        }
    };

    static int round_lines(const P &p, int64_t nrg, int nazout, int unit, int team)
    {
        const int64_t unit_samples = std::max<int64_t>(1, (p.end_input(unit - 1) - p.first_input(0)) * nrg);
        const int64_t units = std::max<int64_t>(1, (samples_per_thread + unit_samples - 1) / unit_samples);
        return static_cast<int>(std::min<int64_t>(nazout, units * team * unit));
    }

    // The most input lines a round of `lines` output lines needs.
    static int64_t input_lines(const P &p, int lines, int nazout)
    {
        int64_t most = 1;
        for (int64_t o0 = 0; o0 < nazout; o0 += lines)
            most = std::max(most, p.end_input(static_cast<int>(std::min<int64_t>(nazout, o0 + lines) - 1)) -
                                      p.first_input(static_cast<int>(o0)));
        return most;
    }

    // The round after `from` into `to`: the input lines that both need are
    // copied, the rest read from the files.
    void read_round(const PairFiles &f, const Slot &from, Slot &to) const
    {
        to.o0 = from.o1;
        to.o1 = static_cast<int>(std::min<int64_t>(nazout_, int64_t{to.o0} + round_));
        to.in0 = p_.first_input(to.o0);
        to.in1 = p_.end_input(to.o1 - 1);
        const int64_t kept = std::max<int64_t>(0, std::min(to.in1, from.in1) - to.in0);
        if (kept > 0) {
            const int64_t at = (to.in0 - from.in0) * nrg_;
            std::memcpy(to.ref.data(), from.ref.data() + at, static_cast<size_t>(kept * nrg_) * sizeof(fcomplex));
            std::memcpy(to.sec.data(), from.sec.data() + at, static_cast<size_t>(kept * nrg_) * sizeof(fcomplex));
        }
        const int64_t first = to.in0 + kept, n = to.in1 - first;
        const InputForm plain{0, 0, 8 * nrg_};
        const int64_t r = read_lines(f.ref, nrg_, plain, first, n, to.ref.data() + kept * nrg_);
        // The secondary's lines that the reference holds (where the reference
        // ends first, the lines before its end are still made).
        const int64_t s = read_lines(f.sec, nrg_, form_, first, r, to.sec.data() + kept * nrg_);
        to.read = first + s;
        to.end = to.o0;
        while (to.end < to.o1 && p_.end_input(to.end) <= to.read)
            ++to.end;
    }

    // Writes the lines of a round that were made, each after its progress
    // line; returns the line whose write failed, or -1.
    int write_round(const PairFiles &f, const Slot &s) const
    {
        const size_t bytes = sizeof(Out) * static_cast<size_t>(nout_);
        for (int o = s.o0; o < s.end; ++o) {
            if ((o + 1) % progress_every == 0)
                std::fprintf(stderr, "processing line: %6d of %6d\r", o + 1, nazout_);
            if (std::fwrite(s.out.data() + static_cast<int64_t>(o - s.o0) * nout_, bytes, 1, f.out) != 1)
                return o;
        }
        return -1;
    }

    P &p_;
    const int64_t nrg_;
    const InputForm form_;
    const int64_t nout_;
    const int nazout_, unit_, team_;
    const int round_;        // output lines per round
    const int64_t in_lines_; // input lines a round holds at the most
    Slot slots_[2];
};

} // namespace varnolt
