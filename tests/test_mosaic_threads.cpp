// mosaicsubswath on any number of threads: the subswaths read ahead on
// threads of their own give the same mosaic and overlap files as on one
// thread, and as a line-by-line computation; under a two-CPU mask too. A
// write that fails part-way gives the same texts and status whatever the
// team.
#include "thread_runs.hpp"
#include "vtest.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using vtest::TempDir;

namespace {

// Three subswaths of 1100 lines of 1200 samples (9600 bytes): lines move in
// batches of 109, so every subswath is ten full batches and a partial one,
// more than the read-ahead's four batches of storage. The mosaic's lines
// (3200 samples) move 40 at a time, the overlap records 364 at a time.
constexpr int nsw = 3, naz = 1100, nrg = 1200, nedge = 10, nazout = 1107, nrgout = 3200;
const int nrgin[nsw] = {nrg, nrg, nrg}, nrgoff[nsw] = {0, -1000, -1000}, nazoff[nsw] = {0, -3, -7};
const float phc[nsw] = {0.0f, 0.7f, 0.0f};
const int ovflag[nsw - 1] = {0, 3};
constexpr int64_t out_row_bytes = 8 * int64_t{nrgout};

std::vector<fcomplex> subswath(int k)
{
    std::mt19937 g(31 + k);
    std::uniform_real_distribution<float> u(-50.0f, 50.0f);
    std::vector<fcomplex> v(static_cast<size_t>(naz) * nrg);
    for (auto &s : v) {
        const unsigned r = g() % 16;
        s = r == 0 ? fcomplex{0.0f, 0.0f} : (r == 1 ? fcomplex{u(g), 0.0f} : fcomplex{u(g), u(g)});
    }
    return v;
}

void write_inputs(const TempDir &d)
{
    for (int k = 0; k < nsw; ++k)
        vtest::write_raw(d / ("s" + std::to_string(k)), subswath(k));
}

void call()
{
    const char *files[nsw] = {"s0", "s1", "s2"};
    mosaicsubswath("mosaic.slc", nrgout, nazout, nedge, 0, nsw, files, nrgin, nrgoff, nazoff, phc, ovflag);
}

bool present(fcomplex a) { return a.re != 0.0f || a.im != 0.0f; }
bool valid(fcomplex a, fcomplex b) { return a.re != 0.0f && a.im != 0.0f && b.re != 0.0f && b.im != 0.0f; }

struct Expected {
    std::vector<fcomplex> mosaic, ov[nsw - 1];
};

// The mosaic and overlap files line by line: each subswath's line (or
// zeros) rotated, the middles copied, the merged parts by mode 0 (nearest
// present) and mode 3 (sum, halved where both are present).
Expected line_by_line()
{
    std::vector<fcomplex> in[nsw];
    fcomplex factor[nsw];
    for (int k = 0; k < nsw; ++k) {
        in[k] = subswath(k);
        factor[k] =
            fcomplex{static_cast<float>(std::cos(double(phc[k]))), static_cast<float>(std::sin(double(phc[k])))};
    }
    Expected e;
    e.mosaic.assign(static_cast<size_t>(nazout) * nrgout, fcomplex{0.0f, 0.0f});
    const int ovr = nrg - 1000, N = ovr - 2 * nedge;
    for (int l = 0; l < nazout; ++l) {
        std::vector<fcomplex> line[nsw];
        for (int k = 0; k < nsw; ++k) {
            const int f = l + nazoff[k];
            line[k].assign(nrg, fcomplex{0.0f, 0.0f});
            if (f >= 0 && f < naz)
                std::memcpy(line[k].data(), &in[k][static_cast<size_t>(f) * nrg], sizeof(fcomplex) * nrg);
            if (phc[k] != 0.0f)
                for (auto &s : line[k])
                    s = cmul(s, factor[k]);
        }
        fcomplex *o = &e.mosaic[static_cast<size_t>(l) * nrgout];
        int p = 0;
        for (int k = 0; k < nsw; ++k) {
            const int ovl = k > 0 ? ovr : 0, right = k + 1 < nsw ? ovr : 0;
            for (int s = ovl; s < nrg - right; ++s)
                o[p++] = line[k][s];
            if (k + 1 == nsw)
                break;
            for (int s = 0; s < ovr; ++s) {
                const fcomplex a = line[k][nrg - ovr + s], b = line[k + 1][s];
                fcomplex m;
                if (s < nedge) {
                    m = a;
                } else if (s >= ovr - nedge) {
                    m = b;
                } else if (ovflag[k] == 0) {
                    m = s < ovr / 2 ? (present(a) ? a : b) : (present(b) ? b : a);
                } else {
                    m = fcomplex{a.re + b.re, a.im + b.im};
                    if (present(a) && present(b))
                        m = fcomplex{float(double(m.re) / 2.0), float(double(m.im) / 2.0)};
                }
                o[p + s] = m;
            }
            for (int s = nedge; s < ovr - nedge; ++s) {
                const fcomplex a = line[k][nrg - ovr + s], b = line[k + 1][s];
                e.ov[k].push_back(valid(a, b) ? a : fcomplex{0.0f, 0.0f});
            }
            for (int s = nedge; s < ovr - nedge; ++s) {
                const fcomplex a = line[k][nrg - ovr + s], b = line[k + 1][s];
                e.ov[k].push_back(valid(a, b) ? b : fcomplex{0.0f, 0.0f});
            }
            p += ovr;
        }
        EXPECT_EQ(e.ov[0].size(), static_cast<size_t>(2 * N) * (l + 1));
    }
    return e;
}

std::string bytes(const std::vector<fcomplex> &v)
{
    return std::string(reinterpret_cast<const char *>(v.data()), v.size() * sizeof(fcomplex));
}

} // namespace

// In a fresh process: the call in the working directory; with
// VTEST_FSIZE_LINES set, no file may grow beyond that many mosaic lines.
VTEST_CHILD_CALL(mosaic_call)
{
    thread_runs::limit_file_size(out_row_bytes);
    call();
}

TEST(MosaicThreads, EveryThreadCountAndATwoCpuMaskGiveTheLineByLineBytes)
{
    TempDir d;
    write_inputs(d);
    const Expected e = line_by_line();
    struct Team {
        int threads, cores;
    };
    std::vector<Team> teams;
    for (int n : vtest::thread_counts())
        teams.push_back({n, 0});
    teams.push_back({0, 2});
    for (const auto &t : teams) {
        const std::string where = "threads " + std::to_string(t.threads) + ", cores " + std::to_string(t.cores);
        auto r = thread_runs::child("mosaic_call", d.path(), t.threads, t.cores);
        ASSERT_EQ(r.status, 0) << where << ": " << r.err;
        EXPECT_EQ(r.err, "processing line:   1000 of   1107\rprocessing line:   1107 of   1107\n\n") << where;
        EXPECT_TRUE(vtest::read_file(d / "mosaic.slc") == bytes(e.mosaic)) << where;
        EXPECT_TRUE(vtest::read_file(d / "0-1.int") == bytes(e.ov[0])) << where;
        EXPECT_TRUE(vtest::read_file(d / "1-2.int") == bytes(e.ov[1])) << where;
    }
}

// The mosaic may hold 1050 lines: with batches of 40 lines, the write of the
// 27th batch (lines 1041 to 1080) fails, after the progress line of line
// 1000, on one thread and on many.
TEST(MosaicThreads, AWriteFailureGivesTheSameTextsOnAnyTeam)
{
    TempDir d;
    write_inputs(d);
    const std::vector<std::string> env = {"VTEST_FSIZE_LINES=1050"};
    thread_runs::expect_same_failure("mosaic_call", d.path(), env,
                                     "processing line:   1000 of   1107\rError: cannot write data\n");
}
