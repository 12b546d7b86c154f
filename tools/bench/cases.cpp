// The benchmark's inputs and calls: one case per processor at three sizes
// (quick: seconds; full: the sizes of the performance targets; real: about
// 10^8 input samples, a real scene), the unavoidable work of each, its file
// calls and its memory bound.
#include "bench.hpp"

#include "burst_timing.hpp"
#include "mbf_design.hpp"
#include "row_io.hpp"
#include "varnolt.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace bench {

Size parse_size(const std::string &s)
{
    if (s == "quick")
        return Size::quick;
    if (s == "full")
        return Size::full;
    if (s == "real")
        return Size::real;
    throw std::runtime_error("unknown size " + s);
}

std::string size_name(Size s) { return s == Size::quick ? "quick" : (s == Size::full ? "full" : "real"); }

namespace {

std::string path(const std::string &dir, const std::string &name) { return dir + "/" + name; }

// Writes lines x width complex samples of speckle-like noise, and makes
// them durable, so that no write-back of the inputs runs during the timed
// calls.
void write_image(const std::string &file, int64_t lines, int64_t width, uint64_t seed)
{
    FILE *fp = std::fopen(file.c_str(), "wb");
    if (fp == nullptr)
        throw std::runtime_error("cannot create " + file);
    Random rng(seed);
    std::vector<fcomplex> line(static_cast<size_t>(width));
    for (int64_t j = 0; j < lines; ++j) {
        for (auto &c : line)
            c = fcomplex{rng.uniform(), rng.uniform()};
        if (std::fwrite(line.data(), sizeof(fcomplex), line.size(), fp) != line.size())
            throw std::runtime_error("cannot write " + file);
    }
    if (std::fflush(fp) != 0 || fsync(fileno(fp)) != 0 || std::fclose(fp) != 0)
        throw std::runtime_error("cannot write " + file);
}

std::string dims(int64_t lines, int64_t width) { return std::to_string(lines) + " x " + std::to_string(width); }

template <class T> T pick(Size s, T quick, T full, T real)
{
    return s == Size::quick ? quick : (s == Size::full ? full : real);
}

constexpr double kFcomplex = 8.0;
constexpr double kMiB = 1024.0 * 1024.0;
// Stdio buffers, FFTW plan tables, the thread runtime: small allowances
// beyond the design's arrays; and per thread its stack's touched pages.
constexpr double kSlack = 4.0 * kMiB;
constexpr double kThreadSlack = 0.25 * kMiB;

IoOp rd(int file, double bytes) { return IoOp{IoOp::read, file, static_cast<int64_t>(bytes)}; }
IoOp wr(int file, double bytes) { return IoOp{IoOp::write, file, static_cast<int64_t>(bytes)}; }

// ---------------------------------------------------------------- look

class LookCase : public Case {
  public:
    explicit LookCase(Size s)
        : naz_(pick(s, 2000, 20000, 12500)), nrg_(pick(s, 500, 5000, 8000)), rl_(pick(s, 5, 5, 16)),
          al_(pick(s, 1, 1, 4))
    {
    }
    std::string processor() const override { return "look"; }
    std::string size() const override
    {
        return dims(naz_, nrg_) + ", " + std::to_string(rl_) + "x" + std::to_string(al_) + " looks";
    }
    double samples() const override { return static_cast<double>(naz_) * nrg_; }
    bool io_bound() const override { return true; }
    std::vector<std::string> inputs() const override { return {"look.in"}; }
    void generate(const std::string &in) const override { write_image(path(in, "look.in"), naz_, nrg_, 1); }
    void run(const std::string &in) const override
    {
        look(path(in, "look.in").c_str(), "look.out", nrg_, rl_, al_, 4, 0, 1);
    }
    Work work() const override { return Work{{}, 0, 0, "none beyond the file calls"}; }
    int64_t in_row() const { return 8 * static_cast<int64_t>(al_) * nrg_; }
    int64_t out_row() const { return 8 * static_cast<int64_t>(nrg_ / rl_); }
    IoPattern io() const override
    {
        IoPattern p{{"look.in"}, {"look.out"}, {}};
        const int64_t rows = naz_ / al_, b = varnolt::rows_per_batch(in_row());
        if (rows / b > 0)
            p.phases.push_back(IoPhase{rows / b, {rd(0, b * in_row()), wr(0, b * out_row())}});
        if (rows % b > 0)
            p.phases.push_back(IoPhase{1, {rd(0, (rows % b) * in_row()), wr(0, (rows % b) * out_row())}});
        return p;
    }
    // A batch of window rows (four with a read-ahead thread) and its output
    // lines.
    double memory_bound(int threads) const override
    {
        const double b = static_cast<double>(varnolt::rows_per_batch(in_row()));
        return b * (varnolt::reader_slots(threads > 1) * in_row() + out_row()) + kSlack + kThreadSlack * threads;
    }
    std::string memory_formula() const override
    {
        return "batches of max(1 window row, 1 MiB): one (four with threads) of input, one of output lines";
    }

  private:
    int64_t naz_, nrg_;
    int rl_, al_;
};

// ---------------------------------------------------------------- rg_filter

class RgFilterCase : public Case {
  public:
    explicit RgFilterCase(Size s)
        : naz_(pick(s, 200, 4000, 12500)), nrg_(pick(s, 2000, 8000, 8000)), nfilter_(pick(s, 65, 257, 257)),
          nfft_(pick(s, 1024, 4096, 4096))
    {
    }
    std::string processor() const override { return "rg_filter"; }
    std::string size() const override
    {
        return dims(naz_, nrg_) + ", 2 outputs, nfilter " + std::to_string(nfilter_) + ", nfft " +
               std::to_string(nfft_);
    }
    double samples() const override { return static_cast<double>(naz_) * nrg_; }
    std::vector<std::string> inputs() const override { return {"rg.in"}; }
    void generate(const std::string &in) const override { write_image(path(in, "rg.in"), naz_, nrg_, 2); }
    void run(const std::string &in) const override
    {
        const char *outs[2] = {"rg.low", "rg.high"};
        rg_filter(path(in, "rg.in").c_str(), nrg_, naz_, 2, outs, bw_, fc_, nfilter_, nfft_, beta_, 0, 0.0f, 0, 0,
                  8 * static_cast<int64_t>(nrg_));
    }
    // Overlap-save blocks of a line, as the processor forms them.
    int blocks() const
    {
        int half = (nfilter_ - 1) / 2, step = nfft_ - 3 * half;
        if (nrg_ - 2 * half <= 0)
            return 1;
        int q = (nrg_ - 2 * half) / step;
        return (nrg_ - q * step != 2 * half) ? q + 1 : q;
    }
    Work work() const override
    {
        Work w;
        w.ffts[kind()] = static_cast<double>(naz_) * blocks() * (1 + nout_);
        w.formula = "naz * nblocks * (1 + nout) transforms of length " + std::to_string(nfft_) + " (" +
                    (measure_ ? "FFTW_MEASURE" : "FFTW_ESTIMATE") + (out_of_place_ ? ", out of place" : "") + ")";
        return w;
    }
    // Lines in pieces of about 2^15 samples: read line by line, each
    // output written a piece at a time.
    int piece() const { return std::max(1, 32768 / nrg_); }
    IoPattern io() const override
    {
        const double line = 8.0 * nrg_, n = piece();
        IoPattern p{{"rg.in"}, {"rg.low", "rg.high"}, {}};
        if (naz_ / piece() > 0)
            p.phases.push_back(IoPhase{naz_ / piece(), {}});
        for (int j = 0; j < piece(); ++j)
            p.phases.back().ops.push_back(rd(0, line));
        p.phases.back().ops.push_back(wr(0, n * line));
        p.phases.back().ops.push_back(wr(1, n * line));
        const int rest = naz_ % piece();
        if (rest > 0) {
            p.phases.push_back(IoPhase{1, {}});
            for (int j = 0; j < rest; ++j)
                p.phases.back().ops.push_back(rd(0, line));
            p.phases.back().ops.push_back(wr(0, rest * line));
            p.phases.back().ops.push_back(wr(1, rest * line));
        }
        return p;
    }
    // Per thread three pieces on their way, in and out; three transform
    // buffers and a mask; the spectra and the shift's phasors.
    double memory_bound(int threads) const override
    {
        const double piece_bytes = kFcomplex * std::max(nrg_, 32768);
        return kFcomplex * nout_ * (nfft_ + nrg_) + kSlack +
               threads * ((1.0 + nout_) * 3.0 * piece_bytes + 3.0 * kFcomplex * nfft_ + 4.0 * nrg_ + kThreadSlack);
    }
    std::string memory_formula() const override
    {
        return "nout (nfft + nrg) 8; per thread (1 + nout) 3 max(nrg, 32768) 8 + 3 nfft 8 + 4 nrg";
    }
    std::vector<FftKind> fft_kinds() const override { return {kind()}; }
    FftKind kind() const { return {nfft_, measure_, out_of_place_}; }
    // scipy's FFT with the same filters, overlap-save over all lines at once.
    std::vector<PeerCall> peers(const std::string &in, const std::string &dir, const std::string &outputs,
                                int workers) const override
    {
        PeerCall p;
        p.label = "scipy.fft overlap-save, " + std::to_string(workers) + " workers";
        p.data = path(dir, "taps");
        p.args = {"/usr/bin/python3",      VARNOLT_BENCH_DIR "/peer_rg_filter.py",
                  path(in, "rg.in"),       std::to_string(nrg_),
                  std::to_string(naz_),    std::to_string(nfft_),
                  std::to_string(workers), p.data};
        const char *names[2] = {"rg.low", "rg.high"};
        for (int k = 0; k < nout_; ++k) {
            char fc[32];
            std::snprintf(fc, sizeof fc, "%.9g", static_cast<double>(fc_[k]));
            p.args.push_back(fc);
            p.args.push_back(names[k]);
            p.against.push_back(path(outputs, names[k]));
        }
        return {p};
    }
    // The taps of every output's filter, centre tap in the middle, as the
    // processor designs them (its zero-phase array holds tap i at i mod nfft).
    void write_peer_data(const std::string &file) const override
    {
        std::vector<fcomplex> design(static_cast<size_t>(nfft_)), taps;
        const int half = (nfilter_ - 1) / 2;
        for (int k = 0; k < nout_; ++k) {
            bandpass_filter(bw_[k], fc_[k], nfilter_, nfft_, half, beta_, design.data());
            for (int m = 0; m < nfilter_; ++m)
                taps.push_back(design[static_cast<size_t>((m - half + nfft_) % nfft_)]);
        }
        FILE *fp = std::fopen(file.c_str(), "wb");
        if (fp == nullptr || std::fwrite(taps.data(), sizeof(fcomplex), taps.size(), fp) != taps.size() ||
            std::fclose(fp) != 0)
            throw std::runtime_error("cannot write " + file);
    }

  private:
    int naz_, nrg_;
    int nout_ = 2, nfilter_, nfft_;
    bool measure_ = true, out_of_place_ = true; // the plans from the measured-plan cache
    float beta_ = 2.5f;
    float bw_[2] = {0.35f, 0.35f}, fc_[2] = {-0.25f, 0.25f};
};

// ---------------------------------------------------------------- resamp

class ResampCase : public Case {
  public:
    explicit ResampCase(Size s) : n_(pick(s, 400, 4000, 10000)) {}
    std::string processor() const override { return "resamp"; }
    std::string size() const override { return dims(n_, n_) + ", Doppler cubic, fractional offsets"; }
    double samples() const override { return static_cast<double>(n_) * n_; }
    bool compute_bound() const override { return true; }
    std::vector<std::string> inputs() const override { return {"resamp.in"}; }
    void generate(const std::string &in) const override { write_image(path(in, "resamp.in"), n_, n_, 3); }
    void run(const std::string &in) const override
    {
        resamp(path(in, "resamp.in").c_str(), "resamp.out", "fake", "fake", n_, n_, n_, n_, prf_, dop_, rg_, az_, 0.0f,
               0, 0, 8 * static_cast<int64_t>(n_), 0);
    }
    // The offset polynomial as the processor evaluates it (single precision).
    static float poly(const float *c, float x, float y)
    {
        float sy = c[0] + ((c[9] * y + c[5]) * y + c[2]) * y;
        float sx = ((c[8] * x + c[4]) * x + c[1]) * x;
        float sxy = ((c[3] + c[6] * y) + c[7] * x) * (x * y);
        return (sy + sx) + sxy;
    }
    // Output samples whose 9 x 9 neighbourhood lies inside the image.
    double interior() const
    {
        double count = 0;
        for (int i = 0; i < n_; ++i)
            for (int j = 0; j < n_; ++j) {
                float x = static_cast<float>(j), y = static_cast<float>(i);
                int rgint = roundfi(x + poly(rg_, x, y)), azint = roundfi(y + poly(az_, x, y));
                if (azint >= 4 && azint <= n_ - 5 && rgint >= 4 && rgint <= n_ - 5)
                    count += 1;
            }
        return count;
    }
    Work work() const override
    {
        Work w;
        w.cmadd = 81.0 * samples();
        w.sincos = 10.0 * interior();
        w.formula = "81 complex multiply-adds per output sample + 10 cosine-sine pairs per interior sample";
        return w;
    }
    // The secondary (gapless lines) in one read, the output line by line.
    IoPattern io() const override
    {
        const double line = 8.0 * n_;
        return IoPattern{{"resamp.in"}, {"resamp.out"}, {IoPhase{1, {rd(0, line * n_)}}, IoPhase{n_, {wr(0, line)}}}};
    }
    // The secondary image, its row table, the kernel tables; per thread two
    // rounds of output lines (no offset files here).
    double memory_bound(int threads) const override
    {
        double n = n_;
        return kFcomplex * n * n + 8.0 * n + 3.0 * 90001 * 4 + kSlack +
               threads * (2.0 * kFcomplex * std::max(4.0 * n, 65536.0) + kThreadSlack);
    }
    std::string memory_formula() const override
    {
        return "the secondary image, kernel tables; per thread 16 max(4 nrg1, 65536) (32 with both offset files)";
    }

  private:
    int n_;
    float prf_ = 1700.0f;
    float dop_[4] = {120.0f, -0.012f, 2.0e-6f, -1.0e-10f};
    float rg_[10] = {3.27f, 1.3e-4f, 2.1e-4f, 1.0e-9f, -2.0e-9f, 3.0e-9f, 0, 0, 0, 0};
    float az_[10] = {-2.61f, 5.0e-5f, 1.2e-4f, -3.0e-10f, 1.0e-9f, -1.5e-9f, 0, 0, 0, 0};
};

// First burst start at or after line 0, as both burst-mode processors find it.
float first_start(float bsl, float cycle)
{
    int k;
    float s;
    if (!varnolt::first_burst_start(bsl, cycle, &k, &s))
        throw std::runtime_error("no burst start at or after line 0");
    return s;
}

// ---------------------------------------------------------------- mbf

class MbfCase : public Case {
  public:
    explicit MbfCase(Size s) : naz_(pick(s, 1200, 4000, 10000)), nrg_(pick(s, 200, 4000, 10000)) {}
    std::string processor() const override { return "mbf"; }
    std::string size() const override { return dims(naz_, nrg_) + ", 400-line cycle"; }
    double samples() const override { return static_cast<double>(naz_) * nrg_; }
    std::vector<std::string> inputs() const override { return {"mbf.in"}; }
    void generate(const std::string &in) const override { write_image(path(in, "mbf.in"), naz_, nrg_, 4); }
    void run(const std::string &in) const override
    {
        mbf(path(in, "mbf.in").c_str(), "mbf.out", nrg_, naz_, prf_, prf_frac_, nb_, nbg_, nboff_, bsl_, ka_, dc1_,
            dc2_, 0, 0, 8 * static_cast<int64_t>(nrg_));
    }
    int ncyc() const { return static_cast<int>(static_cast<double>(nb_ + nbg_) + 0.5); }
    int nfft() const { return static_cast<int>(next_pow2(ncyc() + 512)); }

    // Per column: the blocks that meet the image and the sub-bands of the
    // filter sum, from the column design.
    struct Column {
        int blocks, nsub;
    };
    Column column(int i) const
    {
        float T = 1.0f / prf_, B = prf_ * prf_frac_, cycle = nb_ + nbg_;
        float bsl = first_start(bsl_, cycle);
        float sbsl = nboff_ < 0 ? bsl - nboff_ : bsl;
        float nbc = nb_ - std::fabs(nboff_);
        float t0 = static_cast<float>(sbsl + (nbc - 1.0) / 2.0);
        float x = static_cast<float>(i);
        float ka = -varnolt::poly_from_c3(ka_, x), dc1 = varnolt::poly_from_c0(dc1_, x),
              dc2 = varnolt::poly_from_c0(dc2_, x);
        float w = (B - ka * (nbc * T)) / 2.0f;
        float fcmin = -w + dc1, fcmax = w + dc1, d = dc2 - dc1;
        if (d > 0)
            fcmin += d;
        else
            fcmax += d;
        float lmin = t0 + (fcmin / ka) / T, lmax = t0 + (fcmax / ka) / T;
        int Ls = dc1 > dc2 ? roundfi(lmax) + 1 : roundfi(lmin);
        int n = ncyc(), bs = Ls - 128, be = Ls + n - 1 + 128;
        Column c{0, 0};
        for (int q = -10000; q <= 9999; ++q) {
            long is = bs + static_cast<long>(q) * n, ie = be + static_cast<long>(q) * n;
            if (ie < 0)
                continue;
            if (is >= naz_)
                break;
            ++c.blocks;
        }
        float num = std::fabs(fcmax - fcmin), den = ka * (cycle * T);
        c.nsub = static_cast<int>(std::ceil(static_cast<double>(num) / static_cast<double>(den)));
        return c;
    }
    Work work() const override
    {
        Work w;
        double ffts = 0, pairs = 0;
        for (int i = 0; i < nrg_; ++i) {
            Column c = column(i);
            ffts += 2.0 * c.blocks;
            pairs += nfft() + 257.0 * c.nsub;
        }
        w.ffts[{nfft(), false}] = ffts;
        w.sincos = pairs;
        w.formula = "per column: forward + inverse transform per block (FFTW_ESTIMATE), "
                    "nfft deramp + 257 * nsub filter-tap cosine-sine pairs";
        return w;
    }
    IoPattern io() const override
    {
        const double line = 8.0 * nrg_;
        return IoPattern{{"mbf.in"}, {"mbf.out"}, {IoPhase{naz_, {rd(0, line)}}, IoPhase{1, {wr(0, line * naz_)}}}};
    }
    // The image, its row table and seven per-range-sample arrays; the
    // threads' gather strips (a quarter of the image at most, all threads
    // together); per thread a column and four transform vectors.
    double memory_bound(int threads) const override { return bound(threads, 4); }
    std::string memory_formula() const override
    {
        return "1.25 x the image (its strips), per-sample arrays; per thread 8 (naz + 4 nfft)";
    }
    std::vector<FftKind> fft_kinds() const override { return {{nfft(), false}}; }

  protected:
    // The bound with the given transform vectors per thread.
    double bound(int threads, int vectors) const
    {
        double n = nrg_, a = naz_;
        return kFcomplex * n * a * 1.25 + 8.0 * a + 7.0 * 4 * n + kSlack +
               threads * (kFcomplex * (a + vectors * nfft()) + kThreadSlack);
    }

    int naz_, nrg_;
    float prf_ = 1700.0f, prf_frac_ = 0.9f, nb_ = 100.0f, nbg_ = 300.0f, nboff_ = 10.0f, bsl_ = 37.3f;
    float ka_[4] = {-1800.0f, 0.02f, 0.0f, 0.0f};
    float dc1_[4] = {30.0f, 0.01f, 0.0f, 0.0f};
    float dc2_[4] = {80.0f, 0.01f, 0.0f, 0.0f};
};

// ---------------------------------------------------------------- mbf_common_band

// The same input and call as mbf's in the mode that keeps the band common
// to both calls of a pair. The centroids differ, so every column is cut
// before its comb: two transforms more per block.
class MbfCommonBandCase : public MbfCase {
  public:
    using MbfCase::MbfCase;
    std::string processor() const override { return "mbf_common_band"; }
    void run(const std::string &in) const override
    {
        mbf_common_band(path(in, "mbf.in").c_str(), "mbf.out", nrg_, naz_, prf_, prf_frac_, nb_, nbg_, nboff_, bsl_,
                        ka_, dc1_, dc2_, 0, 0, 8 * static_cast<int64_t>(nrg_));
    }
    std::string compared_with() const override { return "mbf"; }
    double within_of_compared() const override { return 2.5; }
    Work work() const override
    {
        namespace md = varnolt::mbf_design;
        md::BurstSetup s{};
        if (md::burst_setup(prf_, prf_frac_, nb_, nbg_, nboff_, bsl_, &s) != md::SetupStatus::ok)
            throw std::runtime_error("mbf_common_band: no burst timing");
        const float tc = md::pair_centre(s, bsl_, nboff_);
        const int n = md::common_nfft(s);
        double ffts = 0, pairs = 0;
        for (int i = 0; i < nrg_; ++i) {
            md::SampleBand b{};
            md::sample_rates(ka_, dc1_, dc2_, i, &b);
            md::CommonLayout lay{};
            if (!md::common_layout(s, tc, prf_, b, &lay))
                throw std::runtime_error("mbf_common_band: no usable layout");
            // The blocks from the last that ends before line 0 to the one
            // holding the last line, as the column filter runs them.
            int blocks = 0;
            const double cycle = s.cycle;
            for (int64_t q = static_cast<int64_t>(std::floor(-static_cast<double>(lay.L0) / cycle)) - 1;; ++q) {
                const double first = static_cast<double>(lay.L0) + std::floor(static_cast<double>(q) * cycle + 0.5);
                const double end = static_cast<double>(lay.L0) + std::floor(static_cast<double>(q + 1) * cycle + 0.5);
                if (first >= naz_)
                    break;
                if (end > 0)
                    ++blocks;
            }
            ffts += (lay.cut ? 4.0 : 2.0) * blocks;
            pairs += n + 257.0 * (lay.nbands + (lay.cut ? 1 : 0));
        }
        Work w;
        w.ffts[{n, false}] = ffts;
        w.sincos = pairs;
        w.formula = "per column: per block the cut's and the comb's forward and inverse transforms "
                    "(FFTW_ESTIMATE), nfft deramp + 257 * (bands + 1) filter-tap cosine-sine pairs";
        return w;
    }
    // As mbf's, with seven transform vectors per thread.
    double memory_bound(int threads) const override { return bound(threads, 7); }
    std::string memory_formula() const override
    {
        return "1.25 x the image (its strips), per-sample arrays; per thread 8 (naz + 7 nfft)";
    }
};

// ---------------------------------------------------------------- extract_burst

class ExtractCase : public Case {
  public:
    explicit ExtractCase(Size s) : nrg_(pick(s, 200, 4000, 13500))
    {
        // The extents of the first burst, as the processor forms them.
        float T = 1.0f / prf_, cycle = nb_ + nbg_;
        float bsl0 = first_start(bsl_, cycle);
        float mid = static_cast<float>(bsl0 + (nb_ - 1.0) / 2.0);
        bstart_.resize(nrg_);
        bend_.resize(nrg_);
        float bmin = 0, bmax = 0;
        for (int i = 0; i < nrg_; ++i) {
            float x = static_cast<float>(i);
            float ka = -varnolt::poly_from_c3(ka_, x), dc = varnolt::poly_from_c0(dc1_, x);
            float na = (prf_ * prf_frac_ / ka) / T;
            float c = dc / ka / T, h = (na - nb_ - 1.0f) / 2.0f;
            bstart_[i] = static_cast<float>(static_cast<double>(mid) + c - h);
            bend_[i] = static_cast<float>(static_cast<double>(mid) + c + h);
            bmin = i == 0 ? bstart_[i] : std::fmin(bmin, bstart_[i]);
            bmax = i == 0 ? bend_[i] : std::fmax(bmax, bend_[i]);
        }
        bstartmin_ = bmin;
        bendmax_ = bmax;
        nblock_ = roundfi(bendmax_ - bstartmin_ + 256.0f);
        nazout_ = roundfi((bendmax_ - bstartmin_) / az_ratio_);
        // Five blocks fit: the sixth burst's block runs past the last line.
        for (int k = 0; lines_.size() < 5; ++k) {
            int line = roundfi(static_cast<float>(k) * cycle + bstartmin_) - 128;
            if (line >= 0)
                lines_.push_back(line);
        }
        naz_ = lines_.back() + nblock_ + static_cast<int>(cycle / 2);
    }
    std::string processor() const override { return "extract_burst"; }
    std::string size() const override
    {
        return dims(naz_, nrg_) + ", 5 bursts, cycle 1250.2, nfft " + std::to_string(nfft());
    }
    double samples() const override { return static_cast<double>(naz_) * nrg_; }
    bool compute_bound() const override { return true; }
    std::vector<std::string> inputs() const override { return {"eb.in"}; }
    void generate(const std::string &in) const override { write_image(path(in, "eb.in"), naz_, nrg_, 5); }
    void run(const std::string &in) const override
    {
        extract_burst(path(in, "eb.in").c_str(), "eb", nrg_, naz_, prf_, prf_frac_, nb_, nbg_, bsl_, ka_, dc1_,
                      az_ratio_, offset_, 0, 0, 8 * static_cast<int64_t>(nrg_));
    }
    int nfft() const { return static_cast<int>(next_pow2(nblock_ + 256)); }
    Work work() const override
    {
        double reramped = 0;
        for (int i = 0; i < nrg_; ++i) {
            int jfirst = roundfi((bstart_[i] - bstartmin_) / az_ratio_);
            int jlast = roundfi((bend_[i] - bendmax_) / az_ratio_) + nazout_ - 1;
            reramped += jlast - jfirst + 1;
        }
        Work w;
        w.ffts[{nfft(), false}] = bursts_ * 2.0 * nrg_;
        w.sincos = bursts_ * (static_cast<double>(nblock_) * nrg_ + reramped);
        w.formula = "per burst and range sample a forward + inverse transform (FFTW_ESTIMATE); "
                    "a cosine-sine pair per deramped and per reramped sample";
        return w;
    }
    IoPattern io() const override
    {
        IoPattern p{{"eb.in"}, {}, {}};
        const double line = 8.0 * nrg_;
        for (int b = 0; b < bursts_; ++b) {
            char name[32];
            std::snprintf(name, sizeof name, "eb_%02d.slc", b + 1);
            p.outputs.push_back(name);
            // The block of gapless lines in one read.
            p.phases.push_back(IoPhase{1, {IoOp{IoOp::seek, 0, static_cast<int64_t>(lines_[b] * line)}}});
            p.phases.push_back(IoPhase{1, {rd(0, line * nblock_)}});
            p.phases.push_back(IoPhase{1, {wr(b, line * nazout_)}});
        }
        return p;
    }
    // The block, the output burst, the deramp table, the filter spectra of
    // every column, the kernel tables and per-sample arrays; per thread a
    // tile of columns and a transform buffer.
    double memory_bound(int threads) const override
    {
        double n = nrg_;
        return kFcomplex * n * (2.0 * nblock_ + nazout_ + nfft()) + 3.0 * 90001 * 4 + 7.0 * 4 * n +
               8.0 * (2.0 * nblock_ + nazout_ + n) + kSlack +
               threads * (kFcomplex * (2.0 * 32 * nblock_ + nfft()) + kThreadSlack);
    }
    std::string memory_formula() const override
    {
        return "8 nrg (2 nblock + nazout + nfft), kernel tables; per thread 8 (2 32 nblock + nfft)";
    }
    std::vector<FftKind> fft_kinds() const override { return {{nfft(), false}}; }
    // The log states the block, output and transform lengths and the bursts written.
    std::string check(const std::string &out) const override
    {
        std::ifstream f(path(out, "extract_burst.txt"));
        std::stringstream ss;
        ss << f.rdbuf();
        std::string log = ss.str();
        std::string want[] = {"input data block length: " + std::to_string(nblock_) + "\n",
                              "output burst length: " + std::to_string(nazout_) + "\n",
                              "fft length: " + std::to_string(nfft()) + "\n",
                              "total number of bursts extracted: " + fmt3(bursts_) + "\n"};
        for (const auto &w : want)
            if (log.find(w) == std::string::npos)
                return "the log does not show \"" + w.substr(0, w.size() - 1) + "\"; the work counts assume it";
        return "";
    }

  private:
    static std::string fmt3(int n)
    {
        char b[16];
        std::snprintf(b, sizeof b, "%3d", n);
        return b;
    }
    int nrg_, naz_ = 0, nblock_ = 0, nazout_ = 0;
    int bursts_ = 5;
    // A burst cycle of a fractional number of lines and an output grid
    // between input lines, as in real acquisitions: no burst's deramp
    // phases repeat another's, and no output line falls on a block line.
    float prf_ = 1700.0f, prf_frac_ = 0.85f, nb_ = 250.3f, nbg_ = 999.9f, bsl_ = 800.0f, az_ratio_ = 1.0f;
    float offset_ = 0.25f;
    float ka_[4] = {-1800.0f, 0.02f, 0.0f, 0.0f};
    float dc1_[4] = {50.0f, 0.02f, 0.0f, 0.0f};
    std::vector<float> bstart_, bend_;
    std::vector<int> lines_;
    float bstartmin_ = 0, bendmax_ = 0;
};

// ---------------------------------------------------------------- mosaicsubswath

class MosaicCase : public Case {
  public:
    explicit MosaicCase(Size s)
        : nazin_(pick(s, 400, 4000, 6000)), nrgin_(pick(s, 500, 5000, 5600)), ov_(pick(s, 50, 500, 500))
    {
    }
    std::string processor() const override { return "mosaicsubswath"; }
    std::string size() const override
    {
        return "3 x " + dims(nazin_, nrgin_) + ", overlaps " + std::to_string(ov_) + ", overlap files";
    }
    double samples() const override { return 3.0 * nazin_ * nrgin_; }
    bool io_bound() const override { return true; }
    std::vector<std::string> inputs() const override { return {"sw0", "sw1", "sw2"}; }
    void generate(const std::string &in) const override
    {
        for (int k = 0; k < 3; ++k)
            write_image(path(in, "sw" + std::to_string(k)), nazin_, nrgin_, 6 + k);
    }
    int nazout() const { return nazin_ + 4; }
    int nrgout() const { return nrgin_ + 2 * (nrgin_ - ov_); }
    int merged() const { return ov_ - 2 * edge_; }
    void run(const std::string &in) const override
    {
        std::string f[3] = {path(in, "sw0"), path(in, "sw1"), path(in, "sw2")};
        const char *files[3] = {f[0].c_str(), f[1].c_str(), f[2].c_str()};
        int nrgin[3] = {nrgin_, nrgin_, nrgin_};
        int nrgoff[3] = {0, ov_ - nrgin_, ov_ - nrgin_};
        float phc[3] = {0.0f, 0.3f, -0.2f};
        int ovflag[2] = {0, 4};
        mosaicsubswath("mosaic.out", nrgout(), nazout(), edge_, 0, 3, files, nrgin, nrgoff, nazoff_, phc, ovflag);
    }
    Work work() const override { return Work{{}, 0, 0, "none beyond the file calls"}; }
    // The batched calls in the order the processor makes them, line by line.
    IoPattern io() const override
    {
        IoPattern p{inputs(), {"mosaic.out", "0-1.int", "1-2.int"}, {}};
        const int64_t in_row = 8 * static_cast<int64_t>(nrgin_), out_row = 8 * static_cast<int64_t>(nrgout()),
                      ov_row = 16 * static_cast<int64_t>(merged());
        const int64_t bin = varnolt::rows_per_batch(in_row), bout = varnolt::rows_per_batch(out_row),
                      bov = varnolt::rows_per_batch(ov_row);
        int64_t read[3] = {0, 0, 0}, pending_out = 0, pending_ov = 0;
        auto op = [&](IoOp o) { p.phases.push_back(IoPhase{1, {o}}); };
        for (int l = 0; l < nazout(); ++l) {
            for (int k = 0; k < 3; ++k) {
                int64_t f = l + nazoff_[k];
                if (f < 0 || f >= nazin_)
                    continue;
                if (read[k] % bin == 0)
                    op(rd(k, static_cast<double>(std::min<int64_t>(bin, nazin_ - read[k]) * in_row)));
                ++read[k];
            }
            if (++pending_ov == bov) {
                op(wr(1, static_cast<double>(bov * ov_row)));
                op(wr(2, static_cast<double>(bov * ov_row)));
                pending_ov = 0;
            }
            if (++pending_out == bout) {
                op(wr(0, static_cast<double>(bout * out_row)));
                pending_out = 0;
            }
        }
        if (pending_ov > 0) {
            op(wr(1, static_cast<double>(pending_ov * ov_row)));
            op(wr(2, static_cast<double>(pending_ov * ov_row)));
        }
        if (pending_out > 0)
            op(wr(0, static_cast<double>(pending_out * out_row)));
        return p;
    }
    // A batch of lines of every subswath (four for those read ahead), of
    // the mosaic and of every overlap file, and a line of zeros per subswath.
    double memory_bound(int threads) const override
    {
        auto batch = [](double row) {
            return row * static_cast<double>(varnolt::rows_per_batch(static_cast<int64_t>(row)));
        };
        double in = 0;
        for (int k = 0; k < 3; ++k)
            in += varnolt::reader_slots(k < threads - 1) * batch(8.0 * nrgin_);
        return in + batch(8.0 * nrgout()) + 2.0 * batch(16.0 * merged()) + 3.0 * 8.0 * nrgin_ + kSlack +
               kThreadSlack * threads;
    }
    std::string memory_formula() const override
    {
        return "batches of max(1 line, 1 MiB): one of the mosaic and of every overlap file, one per subswath (four "
               "for the threads - 1 read ahead)";
    }

  private:
    int nazin_, nrgin_, ov_;
    int edge_ = 10;
    int nazoff_[3] = {0, -2, -4};
};

// ---------------------------------------------------------------- offsets

// Smallest n' >= n whose only prime factors are 2, 3 and 5: the
// transform sizes the offsets chips grow to.
int fast_size(int n)
{
    for (int m = std::max(n, 1);; ++m) {
        int r = m;
        for (int f : {2, 3, 5})
            while (r % f == 0)
                r /= f;
        if (r == 1)
            return m;
    }
}

// Writes two speckle images of lines x width samples, band-limited to
// 1/1.2 of the sampling rate in both directions (oversampling 1.2), the
// second the first shifted by (dx, dy) samples: white noise through a
// separable 16-tap Kaiser-windowed sinc, the second through the same
// kernel moved by the shift, so that both are samples of one field.
void write_shifted_pair(const std::string &first, const std::string &second, int64_t lines, int64_t width,
                        uint64_t seed, double dx, double dy)
{
    constexpr int taps = 16, before = 7;
    const double band = 1.0 / 1.2, pi = 3.14159265358979323846;
    auto kernel = [&](double shift) {
        std::vector<float> h(taps);
        for (int k = 0; k < taps; ++k) {
            const double t = k - before + shift, u = t / 8.5;
            const double sinc = std::fabs(t) < 1e-12 ? 1.0 : std::sin(pi * band * t) / (pi * band * t);
            const double w = std::fabs(u) < 1
                                 ? static_cast<double>(bessi0(static_cast<float>(6.0 * std::sqrt(1 - u * u)))) /
                                       static_cast<double>(bessi0(6.0f))
                                 : 0.0;
            h[static_cast<size_t>(k)] = static_cast<float>(band * sinc * w);
        }
        return h;
    };
    const std::vector<float> h0 = kernel(0.0), hx = kernel(dx), hy = kernel(dy);
    FILE *f1 = std::fopen(first.c_str(), "wb"), *f2 = std::fopen(second.c_str(), "wb");
    if (f1 == nullptr || f2 == nullptr)
        throw std::runtime_error("cannot create " + first + " or " + second);
    Random rng(seed);
    const size_t w = static_cast<size_t>(width), pad = w + taps;
    // The last taps noise lines filtered along range, for each image.
    std::vector<std::vector<fcomplex>> r1(taps, std::vector<fcomplex>(w)), r2(taps, std::vector<fcomplex>(w));
    std::vector<fcomplex> noise(pad), o1(w), o2(w);
    auto row = [&](const std::vector<float> &h, std::vector<fcomplex> &out) {
        for (size_t j = 0; j < w; ++j) {
            float re = 0, im = 0;
            for (int k = 0; k < taps; ++k) {
                re += h[static_cast<size_t>(k)] * noise[j + static_cast<size_t>(k)].re;
                im += h[static_cast<size_t>(k)] * noise[j + static_cast<size_t>(k)].im;
            }
            out[j] = fcomplex{re, im};
        }
    };
    for (int64_t n = 0; n < lines + taps - 1; ++n) {
        for (auto &c : noise)
            c = fcomplex{rng.uniform(), rng.uniform()};
        row(h0, r1[static_cast<size_t>(n % taps)]);
        row(hx, r2[static_cast<size_t>(n % taps)]);
        if (n < taps - 1)
            continue;
        const int64_t i = n - (taps - 1); // output line i takes noise lines i .. i + taps - 1
        for (size_t j = 0; j < w; ++j) {
            float a = 0, b = 0, c = 0, d = 0;
            for (int k = 0; k < taps; ++k) {
                const size_t slot = static_cast<size_t>((i + k) % taps);
                a += h0[static_cast<size_t>(k)] * r1[slot][j].re;
                b += h0[static_cast<size_t>(k)] * r1[slot][j].im;
                c += hy[static_cast<size_t>(k)] * r2[slot][j].re;
                d += hy[static_cast<size_t>(k)] * r2[slot][j].im;
            }
            o1[j] = fcomplex{a, b};
            o2[j] = fcomplex{c, d};
        }
        if (std::fwrite(o1.data(), sizeof(fcomplex), w, f1) != w ||
            std::fwrite(o2.data(), sizeof(fcomplex), w, f2) != w)
            throw std::runtime_error("cannot write " + first + " or " + second);
    }
    if (std::fflush(f1) != 0 || fsync(fileno(f1)) != 0 || std::fclose(f1) != 0 || std::fflush(f2) != 0 ||
        fsync(fileno(f2)) != 0 || std::fclose(f2) != 0)
        throw std::runtime_error("cannot write " + first + " or " + second);
}

// Offsets of a secondary against a reference: windows of 64 x 64 searched
// over +-8 on a grid over two speckle images (the secondary shifted by a
// fraction of a sample and a line), complex samples; a constant fit.
class OffsetsCase : public Case {
  public:
    explicit OffsetsCase(Size s, bool coherent = true)
        : n_(pick(s, 512, 4096, 10000)), grid_(pick(s, 4, 32, 64)), coherent_(coherent)
    {
    }
    std::string processor() const override { return coherent_ ? "offsets" : "offsets_amp"; }
    std::string size() const override
    {
        return "2 x " + dims(n_, n_) + ", " + std::to_string(grid_) + "x" + std::to_string(grid_) + " windows of " +
               std::to_string(w_) + ", search " + std::to_string(s_) + (coherent_ ? "" : ", amplitudes");
    }
    double samples() const override { return 2.0 * n_ * n_; }
    std::vector<std::string> inputs() const override { return {"offsets.ref", "offsets.sec"}; }
    void generate(const std::string &in) const override
    {
        write_shifted_pair(path(in, "offsets.ref"), path(in, "offsets.sec"), n_, n_, 21, 0.3, -0.2);
    }
    void run(const std::string &in) const override
    {
        const float zero[10] = {};
        std::vector<offsets_window> table(static_cast<size_t>(grid_) * grid_);
        offsets_fit fit;
        offsets(path(in, "offsets.ref").c_str(), path(in, "offsets.sec").c_str(), "fake", "fake", n_, n_, n_, n_, w_,
                w_, s_, s_, grid_, grid_, zero, zero, 0.0f, coherent_ ? 1 : 0, 4.0f, coherent_ ? 0.3f : 0.1f, 3.0f, 1,
                0, 0, 8 * static_cast<int64_t>(n_), table.data(), &fit, 0);
    }
    // The transforms of the chips, each grown by margins of at least 8
    // samples to a fast size: reference Lr and secondary Ls forward, and
    // both inverse at twice the size (the interpolation to twice the
    // sampling); the correlation at N2, the doubled search area: the two
    // spectra and the inverse (complex samples), or one transform of both
    // amplitudes and the inverse.
    int lr() const { return fast_size(w_ + 16); }
    int ls() const { return fast_size(w_ + 2 * s_ + 16); }
    int n2() const { return fast_size(2 * (w_ + 2 * s_) - 1); }
    FftKind square(int n) const { return FftKind{n, true, false, n}; }
    Work work() const override
    {
        const double windows = units();
        Work w;
        w.ffts[square(lr())] += windows;
        w.ffts[square(2 * lr())] += windows;
        w.ffts[square(ls())] += windows;
        w.ffts[square(2 * ls())] += windows;
        w.ffts[square(n2())] += (coherent_ ? 3.0 : 2.0) * windows;
        w.formula = "per window 2-D transforms (FFTW_MEASURE): Lr^2 and (2 Lr)^2, Ls^2 and (2 Ls)^2, " +
                    std::string(coherent_ ? "3" : "2") + " N2^2, with Lr " + std::to_string(lr()) + ", Ls " +
                    std::to_string(ls()) + ", N2 " + std::to_string(n2());
        return w;
    }
    std::vector<FftKind> fft_kinds() const override
    {
        return {square(lr()), square(2 * lr()), square(ls()), square(2 * ls()), square(n2())};
    }
    // Per row of windows, the lines its chips read of both images.
    IoPattern io() const override
    {
        IoPattern p{inputs(), {}, {}};
        const double line = 8.0 * n_;
        for (int k = 0; k < grid_; ++k) {
            const int64_t first = static_cast<int64_t>(k) * (n_ - ls()) / std::max(1, grid_ - 1);
            for (int f = 0; f < 2; ++f) {
                p.phases.push_back(IoPhase{1, {IoOp{IoOp::seek, f, static_cast<int64_t>(first * line)}}});
                p.phases.push_back(IoPhase{1, {rd(f, line * (f == 0 ? lr() : ls()))}});
            }
        }
        return p;
    }
    // Per thread the rectangles of both images that a task of neighbouring
    // windows reads (at most whole lines of the chips' heights) and six
    // transform buffers of (2 Ls)^2; the table of windows.
    double memory_bound(int threads) const override
    {
        const double buffers = 6.0 * kFcomplex * (2.0 * ls()) * (2.0 * ls());
        return 72.0 * grid_ * grid_ + kSlack + threads * (kFcomplex * n_ * (lr() + ls()) + buffers + kThreadSlack);
    }
    std::string memory_formula() const override
    {
        return "the table; per thread 8 nrg (Lr + Ls) of chip lines and 6 (2 Ls)^2 8 of transform buffers";
    }
    double one_core_within() const override { return 2.0; }
    double all_cores_within() const override { return 2.0; }
    std::string speedup_as() const override { return "resamp"; }
    double units() const override { return static_cast<double>(grid_) * grid_; }
    std::string unit_name() const override { return "windows"; }

  private:
    int n_, grid_;
    bool coherent_;
    int w_ = 64, s_ = 8;
};

} // namespace

std::vector<std::unique_ptr<Case>> make_cases(Size size)
{
    std::vector<std::unique_ptr<Case>> v;
    v.push_back(std::make_unique<LookCase>(size));
    v.push_back(std::make_unique<RgFilterCase>(size));
    v.push_back(std::make_unique<ResampCase>(size));
    v.push_back(std::make_unique<MbfCase>(size));
    v.push_back(std::make_unique<MbfCommonBandCase>(size));
    v.push_back(std::make_unique<ExtractCase>(size));
    v.push_back(std::make_unique<MosaicCase>(size));
    v.push_back(std::make_unique<OffsetsCase>(size, true));
    v.push_back(std::make_unique<OffsetsCase>(size, false));
    return v;
}

std::vector<FftKind> extra_fft_kinds(Size size)
{
    std::vector<FftKind> v;
    for (int n : {1024, 2048, 4096, 8192, 16384})
        if (size != Size::quick || n == 1024)
            for (bool oop : {false, true})
                for (bool m : {false, true})
                    v.push_back({n, m, oop});
    return v;
}

} // namespace bench
