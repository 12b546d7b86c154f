// The correlation of one window: chips, transforms, the peak and its
// sub-sample position (see offsets.hpp).
#include "fatal.hpp"
#include "kernels.hpp"
#include "offsets.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace varnolt::offsets {

namespace {

constexpr double two_pi = 6.283185307179586;
constexpr int margin = 8; // samples around every chip, at least
constexpr int lanes = 8;  // partial sums of the long sums, in a fixed order

using cd = std::complex<double>;

// Copies w samples; true when one of them is missing (both parts +-0, as
// the sign-less bits of both are zero). energy (when given) gains |s|^2 of
// each, as eight partial sums over the parts.
VARNOLT_CLONES bool copy_row(const fcomplex *src, fcomplex *dst, int w, float *energy)
{
    std::memcpy(dst, src, sizeof(fcomplex) * static_cast<size_t>(w));
    uint64_t words[1];
    uint64_t none = ~uint64_t(0);
    for (int c = 0; c < w; ++c) {
        std::memcpy(words, src + c, sizeof words);
        none &= (words[0] & 0x7fffffff7fffffffULL) != 0 ? ~uint64_t(0) : 0;
    }
    if (energy != nullptr) {
        const float *f = reinterpret_cast<const float *>(dst);
        const int n = 2 * w;
        int k = 0;
        for (; k + lanes <= n; k += lanes)
            for (int l = 0; l < lanes; ++l)
                energy[l] += f[k + l] * f[k + l];
        for (int l = 0; k + l < n; ++l)
            energy[l] += f[k + l] * f[k + l];
    }
    return none == 0;
}

// Copies an h x w chip (rows stride apart) into the first h rows of nx
// samples of buf, zero beyond w. False as soon as a row holds a missing
// sample. energy (when given): the sum of |s|^2.
bool load_chip(const fcomplex *src, int64_t stride, int h, int w, fcomplex *buf, int nx, double *energy)
{
    float e[lanes] = {};
    for (int r = 0; r < h; ++r) {
        fcomplex *d = buf + static_cast<int64_t>(r) * nx;
        if (copy_row(src + r * stride, d, w, energy != nullptr ? e : nullptr))
            return false;
        std::fill(d + w, d + nx, fcomplex{0.0f, 0.0f});
    }
    if (energy != nullptr) {
        double sum = 0.0;
        for (float v : e)
            sum += v;
        *energy = sum;
    }
    return true;
}

// dst[c * dst_stride + r] = src[r * src_stride + c] for r < rows, c < cols,
// in blocks that stay in the cache.
void transpose(const fcomplex *src, int rows, int cols, int64_t src_stride, fcomplex *dst, int64_t dst_stride)
{
    constexpr int block = 16;
    for (int r0 = 0; r0 < rows; r0 += block)
        for (int c0 = 0; c0 < cols; c0 += block) {
            const int r1 = std::min(rows, r0 + block), c1 = std::min(cols, c0 + block);
            for (int r = r0; r < r1; ++r)
                for (int c = c0; c < c1; ++c)
                    dst[c * dst_stride + r] = src[r * src_stride + c];
        }
}

// x[i] = s[i] * conj(x[i]): the cross-spectrum of the secondary against the
// reference, in place of the reference's spectrum.
VARNOLT_CLONES void cross_spectrum(fcomplex *x, const fcomplex *s, int64_t n)
{
#pragma omp simd
    for (int64_t i = 0; i < n; ++i)
        x[i] = mul(s[i], conj(x[i]));
}

// One spectral row of the pair: x[k] = S[k] conj(R[k]) from a = Z[k] and
// b[k] = Z[-k] (the mirror row, read backwards from its end).
inline fcomplex split_one(fcomplex a, fcomplex bm)
{
    const fcomplex b = conj(bm);
    const fcomplex r{(a.re + b.re) * 0.5f, (a.im + b.im) * 0.5f};
    const fcomplex s{(a.im - b.im) * 0.5f, (b.re - a.re) * 0.5f};
    return mul(s, conj(r));
}

VARNOLT_CLONES void split_row(const fcomplex *a, const fcomplex *mirror, fcomplex *x, int n)
{
    x[0] = split_one(a[0], mirror[0]);
#pragma omp simd
    for (int k = 1; k < n; ++k)
        x[k] = split_one(a[k], mirror[n - k]);
}

// The spectra R and S of two real images held as z = r + i s, from the
// transform Z of z (n1 rows of n2): R[k] = (Z[k] + conj(Z[-k]))/2, S[k] =
// (Z[k] - conj(Z[-k]))/(2i); x = S conj(R).
void split_cross_spectrum(const fcomplex *z, fcomplex *x, int n1, int n2)
{
    for (int k1 = 0; k1 < n1; ++k1) {
        const int m1 = k1 == 0 ? 0 : n1 - k1;
        split_row(z + static_cast<int64_t>(k1) * n2, z + static_cast<int64_t>(m1) * n2,
                  x + static_cast<int64_t>(k1) * n2, n2);
    }
}

// The magnitudes of n samples; the square roots four at a time where the
// instructions are there (correctly rounded either way: the same bits).
void magnitudes(const fcomplex *src, float *dst, int n)
{
    int x = 0;
#if defined(__SSE2__)
    for (; x + 4 <= n; x += 4) {
        alignas(16) float p[4];
        for (int l = 0; l < 4; ++l)
            p[l] = src[x + l].re * src[x + l].re + src[x + l].im * src[x + l].im;
        _mm_storeu_ps(dst + x, _mm_sqrt_ps(_mm_load_ps(p)));
    }
#endif
    for (; x < n; ++x)
        dst[x] = std::sqrt(src[x].re * src[x].re + src[x].im * src[x].im);
}

// The sum of n floats, and of their squares, over eight partial sums in a
// fixed order, finished in double.
VARNOLT_CLONES void sums(const float *v, int64_t n, double &sum, double &squares)
{
    float a[lanes] = {}, b[lanes] = {};
    int64_t k = 0;
    for (; k + lanes <= n; k += lanes)
        for (int l = 0; l < lanes; ++l) {
            a[l] += v[k + l];
            b[l] += v[k + l] * v[k + l];
        }
    for (int l = 0; k + l < n; ++l) {
        a[l] += v[k + l];
        b[l] += v[k + l] * v[k + l];
    }
    sum = squares = 0.0;
    for (int l = 0; l < lanes; ++l) {
        sum += a[l];
        squares += b[l];
    }
}

// The spectral centroid along one axis of n bins with powers p, as the
// nearest bin to the circular mean frequency (0 for no power).
int centroid_bin(const double *p, int n)
{
    double c = 0.0, s = 0.0;
    for (int k = 0; k < n; ++k) {
        const double a = two_pi * k / n;
        c += p[k] * std::cos(a);
        s += p[k] * std::sin(a);
    }
    if (c == 0.0 && s == 0.0)
        return 0;
    return static_cast<int>(std::lround(std::atan2(s, c) / two_pi * n));
}

// The frequency of storage bin k of an n-point transform, in the interval
// of n frequencies centred on bin kc: kc - n/2 <= f < kc - n/2 + n.
inline int centred_frequency(int k, int kc, int n)
{
    const int lo = kc - n / 2;
    int d = (k - lo) % n;
    if (d < 0)
        d += n;
    return lo + d;
}

inline int wrap(int f, int n)
{
    const int m = f % n;
    return m < 0 ? m + n : m;
}

// The powers of a spectrum of n1 rows of n2: p1 per row, p2 per column.
VARNOLT_CLONES void marginal_powers(const fcomplex *f, int n1, int n2, double *p1, double *p2, float *columns)
{
    std::fill(columns, columns + n2, 0.0f);
    for (int k1 = 0; k1 < n1; ++k1) {
        const fcomplex *r = f + static_cast<int64_t>(k1) * n2;
        float row[lanes] = {};
        int k2 = 0;
        for (; k2 + lanes <= n2; k2 += lanes)
            for (int l = 0; l < lanes; ++l) {
                const float p = r[k2 + l].re * r[k2 + l].re + r[k2 + l].im * r[k2 + l].im;
                columns[k2 + l] += p;
                row[l] += p;
            }
        for (int l = 0; k2 + l < n2; ++l) {
            const float p = r[k2 + l].re * r[k2 + l].re + r[k2 + l].im * r[k2 + l].im;
            columns[k2 + l] += p;
            row[l] += p;
        }
        double sum = 0.0;
        for (float v : row)
            sum += v;
        p1[k1] = sum;
    }
    for (int k2 = 0; k2 < n2; ++k2)
        p2[k2] = columns[k2];
}

// e[wrap(f)] = exp(i 2 pi f t / n) for the n frequencies f from lo on, by
// recurrence in double.
void phasors(int lo, int n, double t, fcomplex *e)
{
    const double a = two_pi * t / n;
    cd cur = std::polar(1.0, a * lo);
    const cd step = std::polar(1.0, a);
    for (int j = 0; j < n; ++j) {
        e[wrap(lo + j, n)] = fcomplex{static_cast<float>(cur.real()), static_cast<float>(cur.imag())};
        cur *= step;
    }
}

// Eight partial sums of p, f p and f^2 p for complex p, kept apart (lane
// l takes the terms l, l + 8, ...) and added in a fixed order at the end, so
// that every build and every thread gives the same bits.
struct Lanes3 {
    float r0[lanes] = {}, i0[lanes] = {}, r1[lanes] = {}, i1[lanes] = {}, r2[lanes] = {}, i2[lanes] = {};

    void add(int l, fcomplex p, float f)
    {
        r0[l] += p.re;
        i0[l] += p.im;
        const float qr = f * p.re, qi = f * p.im;
        r1[l] += qr;
        i1[l] += qi;
        r2[l] += f * qr;
        i2[l] += f * qi;
    }
};

// Row sums of the interpolation and of its first two derivatives along the
// row: s[0] = sum x e, s[1] = sum f x e, s[2] = sum f^2 x e, products and
// sums in float.
VARNOLT_CLONES void row_sums3(const fcomplex *x, const fcomplex *e, const float *f, int n, cd *s)
{
    Lanes3 a;
    int i = 0;
    for (; i + lanes <= n; i += lanes)
        for (int l = 0; l < lanes; ++l)
            a.add(l, mul(x[i + l], e[i + l]), f[i + l]);
    for (int l = 0; i + l < n; ++l)
        a.add(l, mul(x[i + l], e[i + l]), f[i + l]);
    double r[6] = {};
    for (int l = 0; l < lanes; ++l) {
        r[0] += a.r0[l];
        r[1] += a.i0[l];
        r[2] += a.r1[l];
        r[3] += a.i1[l];
        r[4] += a.r2[l];
        r[5] += a.i2[l];
    }
    s[0] = cd(r[0], r[1]);
    s[1] = cd(r[2], r[3]);
    s[2] = cd(r[4], r[5]);
}

// The same for the value alone.
VARNOLT_CLONES cd row_sum(const fcomplex *x, const fcomplex *e, int n)
{
    float ar[lanes] = {}, ai[lanes] = {};
    int i = 0;
    for (; i + lanes <= n; i += lanes)
        for (int l = 0; l < lanes; ++l) {
            const fcomplex p = mul(x[i + l], e[i + l]);
            ar[l] += p.re;
            ai[l] += p.im;
        }
    for (int l = 0; i + l < n; ++l) {
        const fcomplex p = mul(x[i + l], e[i + l]);
        ar[l] += p.re;
        ai[l] += p.im;
    }
    double re = 0.0, im = 0.0;
    for (int l = 0; l < lanes; ++l) {
        re += ar[l];
        im += ai[l];
    }
    return cd(re, im);
}

// The band-limited interpolation C(to, ti) = sum over k of X[ko][ki]
// exp(i 2 pi (fo to / no + fi ti / ni)) of a cross-spectrum X held as no
// rows of ni (the outer and the inner axis), with its derivatives.
struct Interpolant {
    const fcomplex *x;
    int no, ni;
    int loo, loi;      // lowest centred frequency along each axis
    const float *fo;   // centred frequency of every row
    const float *fi;   // of every column
    fcomplex *eo, *ei; // phasor scratch

    struct Value {
        cd c, co, ci, coo, cii, coi;
    };

    cd value(double to, double ti) const
    {
        phasors(loo, no, to, eo);
        phasors(loi, ni, ti, ei);
        cd c = 0.0;
        for (int k = 0; k < no; ++k)
            c += cd(eo[k].re, eo[k].im) * row_sum(x + static_cast<int64_t>(k) * ni, ei, ni);
        return c;
    }

    Value full(double to, double ti) const
    {
        phasors(loo, no, to, eo);
        phasors(loi, ni, ti, ei);
        cd c = 0.0, si = 0.0, sii = 0.0, so = 0.0, soo = 0.0, soi = 0.0;
        cd r[3];
        for (int k = 0; k < no; ++k) {
            row_sums3(x + static_cast<int64_t>(k) * ni, ei, fi, ni, r);
            const cd e(eo[k].re, eo[k].im);
            const double f = fo[k];
            const cd e0 = e * r[0], e1 = e * r[1];
            c += e0;
            si += e1;
            sii += e * r[2];
            so += f * e0;
            soo += (f * f) * e0;
            soi += f * e1;
        }
        const double ao = two_pi / no, ai = two_pi / ni;
        const cd i(0.0, 1.0);
        return Value{c, i * ao * so, i * ai * si, -(ao * ao) * soo, -(ai * ai) * sii, -(ao * ai) * soi};
    }
};

Reach margins(int window, int chip)
{
    const int before = (chip - window) / 2;
    return Reach{before, chip - window - before};
}

} // namespace

int fft_size(int n)
{
    for (int m = std::max(n, 1);; ++m) {
        int r = m;
        for (int p : {2, 3, 5})
            while (r % p == 0)
                r /= p;
        if (r == 1)
            return m;
    }
}

RowPlan::RowPlan(int count, int n, int sign)
{
    FftBuffer in(static_cast<int64_t>(count) * n), out(static_cast<int64_t>(count) * n);
    PlannerSession session; // the process's wisdom set aside: the plan depends on its problem alone
    int dims[1] = {n};
    plan_ = fftwf_plan_many_dft(1, dims, count, reinterpret_cast<fftwf_complex *>(in.data()), nullptr, 1, n,
                                reinterpret_cast<fftwf_complex *>(out.data()), nullptr, 1, n, sign, FFTW_ESTIMATE);
    if (plan_ == nullptr)
        fail("Error: cannot create FFT plan\n");
}

RowPlan::~RowPlan()
{
    std::lock_guard<std::mutex> lock(planner_mutex());
    fftwf_destroy_plan(plan_);
}

ChipReach chip_reach(int wx, int wy, int sx, int sy)
{
    return ChipReach{margins(wx, fft_size(wx + 2 * margin)), margins(wy, fft_size(wy + 2 * margin)),
                     margins(wx + 2 * sx, fft_size(wx + 2 * sx + 2 * margin)),
                     margins(wy + 2 * sy, fft_size(wy + 2 * sy + 2 * margin))};
}

void Correlator::make_upsampler(Upsampler &u, int wx, int wy, Reach rx, Reach ry)
{
    u.rx = rx;
    u.ry = ry;
    u.lx = rx.before + wx + rx.after;
    u.ly = ry.before + wy + ry.after;
    u.ox = 2 * wx - 1;
    u.oy = 2 * wy - 1;
    u.rows_fwd = std::make_unique<RowPlan>(u.ly, u.lx, FFTW_FORWARD);
    u.cols_fwd = std::make_unique<RowPlan>(u.lx, u.ly, FFTW_FORWARD);
    u.cols_inv = std::make_unique<RowPlan>(u.lx, 2 * u.ly, FFTW_BACKWARD);
    u.rows_inv = std::make_unique<RowPlan>(u.oy, 2 * u.lx, FFTW_BACKWARD);
}

Correlator::Correlator(int wx, int wy, int sx, int sy, bool coherent) : coherent_(coherent)
{
    const ChipReach r = chip_reach(wx, wy, sx, sy);
    make_upsampler(ref_up_, wx, wy, r.ref_x, r.ref_y);
    make_upsampler(sec_up_, wx + 2 * sx, wy + 2 * sy, r.sec_x, r.sec_y);
    nx_ = fft_size(sec_up_.ox);
    ny_ = fft_size(sec_up_.oy);
    lag_x_ = 4 * sx;
    lag_y_ = 4 * sy;
    if (coherent_)
        ref_rows_ = std::make_unique<RowPlan>(ref_up_.oy, nx_, FFTW_FORWARD);
    sec_rows_ = std::make_unique<RowPlan>(sec_up_.oy, nx_, FFTW_FORWARD);
    cols_fwd_ = std::make_unique<RowPlan>(nx_, ny_, FFTW_FORWARD);
    cols_inv_ = std::make_unique<RowPlan>(nx_, ny_, FFTW_BACKWARD);
    rows_inv_ = std::make_unique<RowPlan>(lag_y_ + 1, nx_, FFTW_BACKWARD);
}

Correlator::~Correlator() = default;

namespace {

int64_t work_size(int lx, int ly, int oy, int nx, int lags)
{
    const int64_t a = 2 * static_cast<int64_t>(lx) * ly, b = 2 * static_cast<int64_t>(oy) * lx;
    return std::max({a, b, static_cast<int64_t>(oy) * nx, static_cast<int64_t>(lags) * nx});
}

} // namespace

Correlator::Scratch::Scratch(const Correlator &c)
    : p(work_size(c.sec_up_.lx, c.sec_up_.ly, c.sec_up_.oy, c.nx_, c.lag_y_ + 1)),
      q(work_size(c.sec_up_.lx, c.sec_up_.ly, c.sec_up_.oy, c.nx_, c.lag_y_ + 1)),
      t(static_cast<int64_t>(c.nx_) * c.ny_), r(static_cast<int64_t>(c.nx_) * c.ny_),
      x(static_cast<int64_t>(c.nx_) * c.ny_), corr(static_cast<int64_t>(c.lag_y_ + 1) * c.nx_),
      amp(static_cast<size_t>(c.sec_up_.oy) * static_cast<size_t>(c.sec_up_.ox)),
      sat1(static_cast<size_t>(c.sec_up_.oy) * static_cast<size_t>(c.lag_x_ + 1)), sat2(c.coherent_ ? 0 : sat1.size()),
      energy(static_cast<size_t>(c.lag_y_ + 1) * (c.lag_x_ + 1)), energy2(c.coherent_ ? 0 : energy.size()),
      colsum2(2 * static_cast<size_t>(c.sec_up_.ox)), eo(static_cast<size_t>(c.nx_)), ei(static_cast<size_t>(c.ny_)),
      fo(static_cast<size_t>(c.nx_)), fi(static_cast<size_t>(c.ny_)), po(static_cast<size_t>(c.sec_up_.lx)),
      pi(static_cast<size_t>(c.sec_up_.ly)), colsum(static_cast<size_t>(c.sec_up_.ly)),
      map(static_cast<size_t>(std::max(c.sec_up_.lx, c.sec_up_.ly)))
{
}

// The chip's transform (rows into q, transposed into p, its rows into q:
// q[kx][ky]); each spectral row put into one twice as long with the gap
// opposite the centroid (p, lx rows of 2 ly) and transformed back along y
// (q); the rows of the window on the doubled grid moved into spectra twice
// as long along kx (p, oy rows of 2 lx) and transformed back along x (q).
// The centroid (cycles per sample) is the chip's own when asked for, else
// the one given. False when the chip holds a missing sample.
bool Correlator::upsample(const Upsampler &u, const fcomplex *chip, int64_t stride, double &fcx, double &fcy,
                          bool centroid, Scratch &s) const
{
    fcomplex *p = s.p.data(), *q = s.q.data();
    if (!load_chip(chip, stride, u.ly, u.lx, p, u.lx, nullptr))
        return false;
    u.rows_fwd->execute(p, q);
    transpose(q, u.ly, u.lx, u.lx, p, u.ly);
    u.cols_fwd->execute(p, q);
    if (centroid) {
        marginal_powers(q, u.lx, u.ly, s.po.data(), s.pi.data(), s.colsum.data());
        fcx = static_cast<double>(centroid_bin(s.po.data(), u.lx)) / u.lx;
        fcy = static_cast<double>(centroid_bin(s.pi.data(), u.ly)) / u.ly;
    }
    const int kcx = static_cast<int>(std::lround(fcx * u.lx)), kcy = static_cast<int>(std::lround(fcy * u.ly));

    const int by = 2 * u.ly, bx = 2 * u.lx;
    const float scale = 1.0f / (static_cast<float>(u.lx) * static_cast<float>(u.ly));
    int *map = s.map.data();
    for (int k = 0; k < u.ly; ++k)
        map[k] = wrap(centred_frequency(k, kcy, u.ly), by);
    std::fill(p, p + static_cast<int64_t>(u.lx) * by, fcomplex{0.0f, 0.0f});
    for (int kx = 0; kx < u.lx; ++kx) {
        const fcomplex *src = q + static_cast<int64_t>(kx) * u.ly;
        fcomplex *dst = p + static_cast<int64_t>(kx) * by;
        for (int ky = 0; ky < u.ly; ++ky)
            dst[map[ky]] = fcomplex{src[ky].re * scale, src[ky].im * scale};
    }
    u.cols_inv->execute(p, q);

    for (int k = 0; k < u.lx; ++k)
        map[k] = wrap(centred_frequency(k, kcx, u.lx), bx);
    std::fill(p, p + static_cast<int64_t>(u.oy) * bx, fcomplex{0.0f, 0.0f});
    const int y0 = 2 * u.ry.before;
    constexpr int block = 16;
    for (int k0 = 0; k0 < u.lx; k0 += block)
        for (int r0 = 0; r0 < u.oy; r0 += block) {
            const int k1 = std::min(u.lx, k0 + block), r1 = std::min(u.oy, r0 + block);
            for (int kx = k0; kx < k1; ++kx) {
                const fcomplex *src = q + static_cast<int64_t>(kx) * by + y0;
                for (int y = r0; y < r1; ++y)
                    p[static_cast<int64_t>(y) * bx + map[kx]] = src[y];
            }
        }
    u.rows_inv->execute(p, q);
    return true;
}

Correlator::Fine Correlator::fine(const Upsampler &u, Scratch &s) const
{
    return Fine{s.q.data() + 2 * u.rx.before, 2 * static_cast<int64_t>(u.lx)};
}

// The window of the last upsample, detected into s.amp (oy rows of ox).
void Correlator::detect(const Upsampler &u, Scratch &s) const
{
    const Fine f = fine(u, s);
    for (int y = 0; y < u.oy; ++y)
        magnitudes(f.data + y * f.stride, s.amp.data() + static_cast<int64_t>(y) * u.ox, u.ox);
}

// The secondary's energy under the reference window at every lag of the
// search: of |s|^2 for the complex window w, or for amplitudes (w null)
// the variance of s.amp. Sums along each row for every lag along x (the
// first in full, the others sliding), then along the columns of those
// sums for every lag along y, in double.
void Correlator::lag_energies(const Fine *w, Scratch &s) const
{
    const int fsy = sec_up_.oy, fsx = sec_up_.ox, fry = ref_up_.oy, frx = ref_up_.ox, nlx = lag_x_ + 1;
    double *h1 = s.sat1.data(), *h2 = s.sat2.data();
    float *v = s.colsum2.data(), *v2 = v + fsx;
    for (int y = 0; y < fsy; ++y) {
        if (w != nullptr) {
            const fcomplex *src = w->data + y * w->stride;
            for (int x = 0; x < fsx; ++x)
                v[x] = src[x].re * src[x].re + src[x].im * src[x].im;
        } else {
            const float *src = s.amp.data() + static_cast<int64_t>(y) * fsx;
            for (int x = 0; x < fsx; ++x) {
                v[x] = src[x];
                v2[x] = src[x] * src[x];
            }
        }
        double first = 0.0, second = 0.0;
        sums(v, frx, first, second);
        double *r1 = h1 + static_cast<int64_t>(y) * nlx;
        r1[0] = first;
        for (int lx = 1; lx < nlx; ++lx)
            r1[lx] = r1[lx - 1] + (static_cast<double>(v[lx - 1 + frx]) - v[lx - 1]);
        if (w != nullptr)
            continue;
        sums(v2, frx, first, second);
        double *r2 = h2 + static_cast<int64_t>(y) * nlx;
        r2[0] = first;
        for (int lx = 1; lx < nlx; ++lx)
            r2[lx] = r2[lx - 1] + (static_cast<double>(v2[lx - 1 + frx]) - v2[lx - 1]);
    }
    const double n = static_cast<double>(fry) * frx;
    double *e = s.energy.data();
    auto columns = [&](const double *h, double *out) {
        std::fill(out, out + nlx, 0.0);
        for (int y = 0; y < fry; ++y)
            for (int lx = 0; lx < nlx; ++lx)
                out[lx] += h[static_cast<int64_t>(y) * nlx + lx];
        for (int ly = 1; ly <= lag_y_; ++ly)
            for (int lx = 0; lx < nlx; ++lx)
                out[static_cast<int64_t>(ly) * nlx + lx] =
                    out[static_cast<int64_t>(ly - 1) * nlx + lx] +
                    (h[static_cast<int64_t>(ly - 1 + fry) * nlx + lx] - h[static_cast<int64_t>(ly - 1) * nlx + lx]);
    };
    columns(h1, e);
    if (w != nullptr)
        return;
    double *e2 = s.energy2.data();
    columns(h2, e2);
    const int64_t total = static_cast<int64_t>(lag_y_ + 1) * nlx;
    for (int64_t k = 0; k < total; ++k)
        e[k] = e2[k] - e[k] * e[k] / n;
}

// The transform of h rows of nx_ (zero-padded to ny_ rows): their
// transforms into q, transposed into t (nx_ rows of ny_, zero beyond h),
// t's rows into the spectrum, which is held transposed: [kx][ky].
void Correlator::forward(const fcomplex *rows, const RowPlan &row_plan, int h, fcomplex *spectrum, Scratch &s) const
{
    fcomplex *q = s.q.data(), *t = s.t.data();
    row_plan.execute(rows, q);
    transpose(q, h, nx_, nx_, t, ny_);
    for (int k = 0; k < nx_; ++k)
        std::fill(t + static_cast<int64_t>(k) * ny_ + h, t + static_cast<int64_t>(k + 1) * ny_, fcomplex{0.0f, 0.0f});
    cols_fwd_->execute(t, spectrum);
}

// The correlation on the lags 0 .. lag_y_ (all lags along x) into s.corr,
// rows of nx_, from a transposed cross-spectrum: its rows (along ky) into
// t, the lags needed transposed back into p, and their rows.
void Correlator::inverse(const fcomplex *xt, Scratch &s) const
{
    cols_inv_->execute(xt, s.t.data());
    transpose(s.t.data(), nx_, lag_y_ + 1, ny_, s.p.data(), nx_);
    rows_inv_->execute(s.p.data(), s.corr.data());
}

Measurement Correlator::measure(const fcomplex *ref, int64_t ref_stride, const fcomplex *sec, int64_t sec_stride,
                                Scratch &s) const
{
    Measurement m;
    const int fry = ref_up_.oy, frx = ref_up_.ox, fsy = sec_up_.oy, fsx = sec_up_.ox;
    double fcx = 0.0, fcy = 0.0; // the secondary chip's spectral centroid, used for both
    double eref = 0.0;
    // Copies a window on the doubled grid into rows of nx_ of p.
    auto rows_of = [&](const Fine &f, int h, int w) {
        fcomplex *p = s.p.data();
        for (int y = 0; y < h; ++y) {
            fcomplex *dst = p + static_cast<int64_t>(y) * nx_;
            std::memcpy(dst, f.data + y * f.stride, sizeof(fcomplex) * static_cast<size_t>(w));
            std::fill(dst + w, dst + nx_, fcomplex{0.0f, 0.0f});
        }
        return p;
    };

    if (coherent_) {
        // The secondary on the doubled grid, its energies, its transform
        // into x; then the reference, into r; r becomes x conj(r).
        if (!upsample(sec_up_, sec, sec_stride, fcx, fcy, true, s)) {
            m.flag = OFFSETS_MISSING;
            return m;
        }
        const Fine fs = fine(sec_up_, s);
        lag_energies(&fs, s);
        forward(rows_of(fs, fsy, fsx), *sec_rows_, fsy, s.x.data(), s);
        if (!upsample(ref_up_, ref, ref_stride, fcx, fcy, false, s)) {
            m.flag = OFFSETS_MISSING;
            return m;
        }
        const Fine fr = fine(ref_up_, s);
        for (int y = 0; y < fry; ++y) {
            double sum = 0.0, squares = 0.0;
            sums(reinterpret_cast<const float *>(fr.data + y * fr.stride), 2 * static_cast<int64_t>(frx), sum, squares);
            eref += squares;
        }
        forward(rows_of(fr, fry, frx), *ref_rows_, fry, s.r.data(), s);
        cross_spectrum(s.r.data(), s.x.data(), static_cast<int64_t>(nx_) * ny_);
        inverse(s.r.data(), s);
        // On the doubled grid a frequency of f cycles per sample is f/2.
        return finish(s.r.data(), false, eref, static_cast<int>(std::lround(0.5 * fcx * nx_)),
                      static_cast<int>(std::lround(0.5 * fcy * ny_)), s);
    }

    // Amplitudes: both detected windows with their means removed, the
    // secondary in the imaginary parts of z, the reference in the real
    // parts. The secondary's mean leaves the correlation at every lag of
    // the search unchanged (the reference sums to zero), but without it the
    // correlation at the other lags, which take part in the interpolation,
    // would step where the window meets the zero padding.
    auto remove_mean = [&](int64_t n) {
        double sum = 0.0, squares = 0.0;
        sums(s.amp.data(), n, sum, squares);
        const float mean = static_cast<float>(sum / static_cast<double>(n));
        for (int64_t k = 0; k < n; ++k)
            s.amp[static_cast<size_t>(k)] -= mean;
    };
    fcomplex *z = s.t.data(); // free until the transform
    if (!upsample(sec_up_, sec, sec_stride, fcx, fcy, true, s)) {
        m.flag = OFFSETS_MISSING;
        return m;
    }
    detect(sec_up_, s);
    remove_mean(static_cast<int64_t>(fsy) * fsx);
    lag_energies(nullptr, s);
    for (int y = 0; y < fsy; ++y) {
        fcomplex *row = z + static_cast<int64_t>(y) * nx_;
        const float *src = s.amp.data() + static_cast<int64_t>(y) * fsx;
        for (int x = 0; x < fsx; ++x)
            row[x] = fcomplex{0.0f, src[x]};
        std::fill(row + fsx, row + nx_, fcomplex{0.0f, 0.0f});
    }
    if (!upsample(ref_up_, ref, ref_stride, fcx, fcy, false, s)) {
        m.flag = OFFSETS_MISSING;
        return m;
    }
    detect(ref_up_, s);
    remove_mean(static_cast<int64_t>(fry) * frx);
    for (int y = 0; y < fry; ++y) {
        fcomplex *row = z + static_cast<int64_t>(y) * nx_;
        const float *src = s.amp.data() + static_cast<int64_t>(y) * frx;
        for (int x = 0; x < frx; ++x)
            row[x].re = src[x];
    }
    double sum = 0.0;
    sums(s.amp.data(), static_cast<int64_t>(fry) * frx, sum, eref);
    // z leaves t before forward uses it: into p.
    std::memcpy(s.p.data(), z, sizeof(fcomplex) * static_cast<size_t>(fsy) * static_cast<size_t>(nx_));
    forward(s.p.data(), *sec_rows_, fsy, s.x.data(), s);
    split_cross_spectrum(s.x.data(), s.r.data(), nx_, ny_);
    inverse(s.r.data(), s);
    return finish(s.r.data(), true, eref, 0, 0, s);
}

// The peak of the normalised correlation |C|^2 / E (E the secondary's
// energy or variance under the window, at each grid lag; between lags the
// quadratic through the nine around the grid peak), on the lag grid
// (not on its border) and then between lags.
Measurement Correlator::finish(const fcomplex *xt, bool real, double eref, int kcx, int kcy, Scratch &s) const
{
    Measurement m;
    const fcomplex *corr = s.corr.data();
    const int nlx = lag_x_ + 1;
    auto energy = [&](int ly, int lx) { return s.energy[static_cast<size_t>(ly) * nlx + lx]; };
    // |C|^2 / E at a grid lag; for amplitudes only a positive correlation
    // is a match.
    auto level = [&](int ly, int lx) {
        const fcomplex v = corr[static_cast<int64_t>(ly) * nx_ + lx];
        const double e = energy(ly, lx);
        if (real && !(v.re > 0.0f))
            return 0.0;
        const double c2 = static_cast<double>(v.re) * v.re + (real ? 0.0 : static_cast<double>(v.im) * v.im);
        return e > 0.0 ? c2 / e : 0.0;
    };
    double best = -1.0, total = 0.0;
    int bx = -1, by = -1;
    for (int ly = 0; ly <= lag_y_; ++ly)
        for (int lx = 0; lx <= lag_x_; ++lx) {
            const double v = level(ly, lx);
            total += std::sqrt(v);
            if (v > best) {
                best = v;
                bx = lx;
                by = ly;
            }
        }
    const double mean = total / (static_cast<double>(lag_y_ + 1) * nlx);
    m.snr = std::sqrt(best) / mean;
    if (bx < 0 || !std::isfinite(total) || !(best > 0.0) || bx == 0 || bx == lag_x_ || by == 0 || by == lag_y_) {
        m.flag = OFFSETS_NO_PEAK;
        return m;
    }
    const Peak p = locate(xt, bx, by, kcx, kcy, s);
    if (!p.ok) {
        m.flag = OFFSETS_NO_PEAK;
        return m;
    }
    const double scale = static_cast<double>(nx_) * ny_;
    m.lag_x = 0.5 * p.tx;
    m.lag_y = 0.5 * p.ty;
    m.snr = std::sqrt(p.value) / mean;
    m.coherence = std::sqrt(p.value / eref) / scale;
    return m;
}

Correlator::Peak Correlator::locate(const fcomplex *xt, int bx, int by, int kcx, int kcy, Scratch &s) const
{
    Peak p;
    // Frequencies centred on the spectral centroid kcx, kcy (xt: rows kx,
    // columns ky).
    for (int k = 0; k < nx_; ++k)
        s.fo[static_cast<size_t>(k)] = static_cast<float>(centred_frequency(k, kcx, nx_));
    for (int k = 0; k < ny_; ++k)
        s.fi[static_cast<size_t>(k)] = static_cast<float>(centred_frequency(k, kcy, ny_));
    const Interpolant f{xt, nx_, ny_, kcx - nx_ / 2, kcy - ny_ / 2, s.fo.data(), s.fi.data(), s.eo.data(), s.ei.data()};

    // The energy between lags: the quadratic through the nine grid values
    // around the peak, in u = tx - bx, v = ty - by.
    const int nlx = lag_x_ + 1;
    auto e = [&](int dy, int dx) { return s.energy[static_cast<size_t>(by + dy) * nlx + bx + dx]; };
    const double q0 = e(0, 0), qx = 0.5 * (e(0, 1) - e(0, -1)), qy = 0.5 * (e(1, 0) - e(-1, 0));
    const double qxx = 0.5 * (e(0, 1) - 2.0 * q0 + e(0, -1)), qyy = 0.5 * (e(1, 0) - 2.0 * q0 + e(-1, 0));
    const double qxy = 0.25 * ((e(1, 1) - e(1, -1)) - (e(-1, 1) - e(-1, -1)));
    struct Objective {
        double f, gx, gy, hxx, hyy, hxy;
    };
    // |C|^2 / q and its gradient and Hessian at (tx, ty).
    auto objective = [&](const Interpolant::Value &v, double tx, double ty) {
        const double u = tx - bx, w = ty - by;
        const double q = q0 + qx * u + qy * w + qxx * u * u + qyy * w * w + qxy * u * w;
        const double q_x = qx + 2.0 * qxx * u + qxy * w, q_y = qy + 2.0 * qyy * w + qxy * u;
        const double c2 = std::norm(v.c);
        const double cx = 2.0 * std::real(std::conj(v.c) * v.co), cy = 2.0 * std::real(std::conj(v.c) * v.ci);
        const double cxx = 2.0 * std::real(std::conj(v.co) * v.co + std::conj(v.c) * v.coo);
        const double cyy = 2.0 * std::real(std::conj(v.ci) * v.ci + std::conj(v.c) * v.cii);
        const double cxy = 2.0 * std::real(std::conj(v.co) * v.ci + std::conj(v.c) * v.coi);
        Objective o;
        o.f = c2 / q;
        o.gx = cx / q - c2 * q_x / (q * q);
        o.gy = cy / q - c2 * q_y / (q * q);
        o.hxx = cxx / q - 2.0 * cx * q_x / (q * q) - c2 * 2.0 * qxx / (q * q) + 2.0 * c2 * q_x * q_x / (q * q * q);
        o.hyy = cyy / q - 2.0 * cy * q_y / (q * q) - c2 * 2.0 * qyy / (q * q) + 2.0 * c2 * q_y * q_y / (q * q * q);
        o.hxy = cxy / q - (cx * q_y + cy * q_x) / (q * q) - c2 * qxy / (q * q) + 2.0 * c2 * q_x * q_y / (q * q * q);
        return o;
    };
    auto value = [&](double tx, double ty) {
        const double u = tx - bx, w = ty - by;
        const double q = q0 + qx * u + qy * w + qxx * u * u + qyy * w * w + qxy * u * w;
        return std::norm(f.value(tx, ty)) / q;
    };

    // Newton iterations from the grid peak; a step that does not raise the
    // objective is halved, and where it does not bend down in both
    // directions the step follows the gradient. Steps are at most a quarter
    // of a lag.
    double tx = bx, ty = by;
    Objective o = objective(f.full(tx, ty), tx, ty);
    for (int it = 0; it < 30; ++it) {
        const double det = o.hxx * o.hyy - o.hxy * o.hxy;
        double dx, dy;
        if (o.hxx < 0.0 && det > 0.0) {
            dx = -(o.hyy * o.gx - o.hxy * o.gy) / det;
            dy = -(o.hxx * o.gy - o.hxy * o.gx) / det;
        } else {
            const double half = 0.5 * (o.hxx - o.hyy);
            const double lam = std::fabs(0.5 * (o.hxx + o.hyy)) + std::sqrt(half * half + o.hxy * o.hxy);
            if (!(lam > 0.0))
                break;
            dx = o.gx / lam;
            dy = o.gy / lam;
        }
        const double len = std::max(std::fabs(dx), std::fabs(dy));
        if (!(len > 1e-7))
            break;
        if (len > 0.25) {
            dx *= 0.25 / len;
            dy *= 0.25 / len;
        }
        Objective t = objective(f.full(tx + dx, ty + dy), tx + dx, ty + dy);
        if (!(t.f >= o.f)) {
            int halvings = 0;
            double ft = 0.0;
            do {
                dx *= 0.5;
                dy *= 0.5;
                ft = value(tx + dx, ty + dy);
            } while (!(ft >= o.f) && ++halvings < 30);
            if (!(ft >= o.f))
                break;
            t = objective(f.full(tx + dx, ty + dy), tx + dx, ty + dy);
        }
        tx += dx;
        ty += dy;
        o = t;
        if (std::max(std::fabs(dx), std::fabs(dy)) < 1e-6)
            break;
    }
    if (!std::isfinite(tx) || !std::isfinite(ty) || std::fabs(tx - bx) > 1.0 || std::fabs(ty - by) > 1.0 ||
        !std::isfinite(o.f) || !(o.f > 0.0))
        return p;
    p.ok = true;
    p.tx = tx;
    p.ty = ty;
    p.value = o.f;
    return p;
}

} // namespace varnolt::offsets
