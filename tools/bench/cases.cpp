// The benchmark's inputs and calls: one case per processor, with the
// sizes of the processors' performance targets (or small ones for the
// quick mode), the unavoidable work of each and its memory bound.
#include "bench.hpp"

#include "burst_timing.hpp"
#include "varnolt.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace bench {

namespace {

std::string path(const std::string &dir, const std::string &name) { return dir + "/" + name; }

// Writes lines x width complex samples of speckle-like noise.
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
    if (std::fclose(fp) != 0)
        throw std::runtime_error("cannot write " + file);
}

std::string dims(int64_t lines, int64_t width) { return std::to_string(lines) + " x " + std::to_string(width); }

constexpr double kFcomplex = 8.0;
// Stdio buffers, FFTW plan tables, thread stacks: small allowances beyond
// the design's arrays.
constexpr double kSlack = 4.0 * 1024 * 1024;

// ---------------------------------------------------------------- look

class LookCase : public Case {
  public:
    explicit LookCase(bool quick) : naz_(quick ? 2000 : 20000), nrg_(quick ? 500 : 5000) {}
    std::string processor() const override { return "look"; }
    std::string size() const override { return dims(naz_, nrg_) + ", 5x1 looks"; }
    double samples() const override { return static_cast<double>(naz_) * nrg_; }
    double target_ratio() const override { return 1.0; }
    void generate(const std::string &dir) const override { write_image(path(dir, "look.in"), naz_, nrg_, 1); }
    void run(const std::string &dir) const override
    {
        look(path(dir, "look.in").c_str(), path(dir, "look.out").c_str(), nrg_, rl_, al_, 4, 0, 1);
    }
    Work work() const override
    {
        Work w;
        double in = samples() * kFcomplex, out = static_cast<double>(naz_ / al_) * (nrg_ / rl_) * kFcomplex;
        w.bytes = in + out;
        w.formula = "bytes read + written at half the copy bandwidth";
        return w;
    }
    double memory_bound() const override { return kFcomplex * (static_cast<double>(al_) * nrg_ + nrg_ / rl_) + kSlack; }

  private:
    int64_t naz_, nrg_;
    int rl_ = 5, al_ = 1;
};

// ---------------------------------------------------------------- rg_filter

class RgFilterCase : public Case {
  public:
    explicit RgFilterCase(bool quick) : naz_(quick ? 200 : 4000), nrg_(quick ? 2048 : 8192) {}
    std::string processor() const override { return "rg_filter"; }
    std::string size() const override { return dims(naz_, nrg_) + ", 2 outputs, nfilter 65, nfft 1024"; }
    double samples() const override { return static_cast<double>(naz_) * nrg_; }
    bool threaded() const override { return true; }
    void generate(const std::string &dir) const override { write_image(path(dir, "rg.in"), naz_, nrg_, 2); }
    void run(const std::string &dir) const override
    {
        std::string o0 = path(dir, "rg.low"), o1 = path(dir, "rg.high");
        const char *outs[2] = {o0.c_str(), o1.c_str()};
        const float bw[2] = {0.35f, 0.35f}, fc[2] = {-0.25f, 0.25f};
        rg_filter(path(dir, "rg.in").c_str(), nrg_, naz_, 2, outs, bw, fc, nfilter_, nfft_, 2.5f, 0, 0.0f, 0, 0,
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
        w.ffts[{nfft_, true}] = static_cast<double>(naz_) * blocks() * (1 + nout_);
        w.formula = "naz * nblocks * (1 + nout) transforms of length 1024 (FFTW_MEASURE)";
        return w;
    }
    double memory_bound() const override
    {
        return kFcomplex * (nrg_ * (1.0 + nout_) + nfft_ * (nout_ + 3.0)) + 4.0 * nrg_ + kSlack;
    }
    std::vector<FftKind> fft_kinds() const override { return {{nfft_, true}}; }

  private:
    int naz_, nrg_;
    int nout_ = 2, nfilter_ = 65, nfft_ = 1024;
};

// ---------------------------------------------------------------- resamp

class ResampCase : public Case {
  public:
    explicit ResampCase(bool quick) : n_(quick ? 400 : 4000) {}
    std::string processor() const override { return "resamp"; }
    std::string size() const override { return dims(n_, n_) + ", Doppler cubic, fractional offsets"; }
    double samples() const override { return static_cast<double>(n_) * n_; }
    void generate(const std::string &dir) const override { write_image(path(dir, "resamp.in"), n_, n_, 3); }
    void run(const std::string &dir) const override
    {
        resamp(path(dir, "resamp.in").c_str(), path(dir, "resamp.out").c_str(), "fake", "fake", n_, n_, n_, n_, prf_,
               dop_, rg_, az_, 0.0f, 0, 0, 8 * static_cast<int64_t>(n_), 0);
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
    double memory_bound() const override
    {
        double n = n_;
        return kFcomplex * n * n + 8.0 * n + 3.0 * 90001 * 4 + kFcomplex * n + 2.0 * 4 * n + kSlack;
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
    explicit MbfCase(bool quick) : naz_(quick ? 1200 : 4000), nrg_(quick ? 200 : 4000) {}
    std::string processor() const override { return "mbf"; }
    std::string size() const override { return dims(naz_, nrg_) + ", 400-line cycle"; }
    double samples() const override { return static_cast<double>(naz_) * nrg_; }
    bool threaded() const override { return true; }
    void generate(const std::string &dir) const override { write_image(path(dir, "mbf.in"), naz_, nrg_, 4); }
    void run(const std::string &dir) const override
    {
        mbf(path(dir, "mbf.in").c_str(), path(dir, "mbf.out").c_str(), nrg_, naz_, prf_, prf_frac_, nb_, nbg_, nboff_,
            bsl_, ka_, dc1_, dc2_, 0, 0, 8 * static_cast<int64_t>(nrg_));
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
    // The image, its row table, the output column, seven per-range-sample
    // arrays, the per-column vectors, and the cache-friendly column gather:
    // strips of up to 64 columns, in and out.
    double memory_bound() const override
    {
        double n = nrg_, a = naz_;
        return kFcomplex * n * a + 8.0 * a + kFcomplex * a + 7.0 * 4 * n + 5.0 * kFcomplex * nfft() +
               2.0 * 64 * kFcomplex * a + kSlack;
    }
    std::vector<FftKind> fft_kinds() const override { return {{nfft(), false}}; }

  private:
    int naz_, nrg_;
    float prf_ = 1700.0f, prf_frac_ = 0.9f, nb_ = 100.0f, nbg_ = 300.0f, nboff_ = 10.0f, bsl_ = 37.3f;
    float ka_[4] = {-1800.0f, 0.02f, 0.0f, 0.0f};
    float dc1_[4] = {30.0f, 0.01f, 0.0f, 0.0f};
    float dc2_[4] = {80.0f, 0.01f, 0.0f, 0.0f};
};

// ---------------------------------------------------------------- extract_burst

class ExtractCase : public Case {
  public:
    explicit ExtractCase(bool quick) : nrg_(quick ? 200 : 4000)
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
        std::vector<int> lines;
        for (int k = 0; lines.size() < 5; ++k) {
            int line = roundfi(static_cast<float>(k) * cycle + bstartmin_) - 128;
            if (line >= 0)
                lines.push_back(line);
        }
        naz_ = lines.back() + nblock_ + static_cast<int>(cycle / 2);
    }
    std::string processor() const override { return "extract_burst"; }
    std::string size() const override
    {
        return dims(naz_, nrg_) + ", 5 bursts, cycle 1250.2, nfft " + std::to_string(nfft());
    }
    double samples() const override { return static_cast<double>(naz_) * nrg_; }
    void generate(const std::string &dir) const override { write_image(path(dir, "eb.in"), naz_, nrg_, 5); }
    void run(const std::string &dir) const override
    {
        extract_burst(path(dir, "eb.in").c_str(), path(dir, "eb").c_str(), nrg_, naz_, prf_, prf_frac_, nb_, nbg_, bsl_,
                      ka_, dc1_, az_ratio_, offset_, 0, 0, 8 * static_cast<int64_t>(nrg_));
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
    double memory_bound() const override
    {
        double n = nrg_;
        return kFcomplex * n * (2.0 * nblock_ + nazout_ + nfft()) + 3.0 * 90001 * 4 + 7.0 * 4 * n +
               8.0 * (2.0 * nblock_ + nazout_ + n) + kFcomplex * nfft() + kSlack;
    }
    std::vector<FftKind> fft_kinds() const override { return {{nfft(), false}}; }
    // The log states the block, output and transform lengths and the bursts written.
    std::string check(const std::string &dir) const override
    {
        std::ifstream f(path(dir, "extract_burst.txt"));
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
    float bstartmin_ = 0, bendmax_ = 0;
};

// ---------------------------------------------------------------- mosaicsubswath

class MosaicCase : public Case {
  public:
    explicit MosaicCase(bool quick) : nazin_(quick ? 400 : 4000), nrgin_(quick ? 500 : 5000), ov_(quick ? 50 : 500) {}
    std::string processor() const override { return "mosaicsubswath"; }
    std::string size() const override
    {
        return "3 x " + dims(nazin_, nrgin_) + ", overlaps " + std::to_string(ov_) + ", overlap files";
    }
    double samples() const override { return 3.0 * nazin_ * nrgin_; }
    double target_ratio() const override { return 1.0; }
    void generate(const std::string &dir) const override
    {
        for (int k = 0; k < 3; ++k)
            write_image(path(dir, "sw" + std::to_string(k)), nazin_, nrgin_, 6 + k);
    }
    int nazout() const { return nazin_ + 4; }
    int nrgout() const { return nrgin_ + 2 * (nrgin_ - ov_); }
    void run(const std::string &dir) const override
    {
        std::string f[3] = {path(dir, "sw0"), path(dir, "sw1"), path(dir, "sw2")};
        const char *in[3] = {f[0].c_str(), f[1].c_str(), f[2].c_str()};
        int nrgin[3] = {nrgin_, nrgin_, nrgin_};
        int nrgoff[3] = {0, ov_ - nrgin_, ov_ - nrgin_};
        int nazoff[3] = {0, -2, -4};
        float phc[3] = {0.0f, 0.3f, -0.2f};
        int ovflag[2] = {0, 4};
        mosaicsubswath(path(dir, "mosaic.out").c_str(), nrgout(), nazout(), edge_, 0, 3, in, nrgin, nrgoff, nazoff, phc,
                       ovflag);
    }
    Work work() const override
    {
        Work w;
        double in = samples() * kFcomplex, out = static_cast<double>(nazout()) * nrgout() * kFcomplex;
        double ovfiles = 2.0 * nazout() * 2.0 * (ov_ - 2 * edge_) * kFcomplex;
        w.bytes = in + out + ovfiles;
        w.formula = "bytes read + written (mosaic and overlap files) at half the copy bandwidth";
        return w;
    }
    double memory_bound() const override
    {
        double W = nrgin_;
        return kFcomplex * (3.0 * W + nrgout() + 2.0 * 2.0 * W) + kSlack;
    }

  private:
    int nazin_, nrgin_, ov_;
    int edge_ = 10;
};

} // namespace

std::vector<std::unique_ptr<Case>> make_cases(bool quick)
{
    std::vector<std::unique_ptr<Case>> v;
    v.push_back(std::make_unique<LookCase>(quick));
    v.push_back(std::make_unique<RgFilterCase>(quick));
    v.push_back(std::make_unique<ResampCase>(quick));
    v.push_back(std::make_unique<MbfCase>(quick));
    v.push_back(std::make_unique<ExtractCase>(quick));
    v.push_back(std::make_unique<MosaicCase>(quick));
    return v;
}

} // namespace bench
