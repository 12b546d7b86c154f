// The least-squares fit of resamp's offset polynomials to window offsets.
#include "offsets.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace varnolt::offsets {

namespace {

// resamp's terms in its order: the powers of x and of y.
constexpr int term_x[10] = {0, 1, 0, 1, 2, 0, 1, 2, 3, 0};
constexpr int term_y[10] = {0, 0, 1, 1, 0, 2, 2, 1, 0, 3};

int term_index(int px, int py)
{
    for (int t = 0; t < 10; ++t)
        if (term_x[t] == px && term_y[t] == py)
            return t;
    return -1;
}

double binomial(int n, int k)
{
    double r = 1.0;
    for (int i = 1; i <= k; ++i)
        r = r * (n - k + i) / i;
    return r;
}

// Centre and half-width of the values, the half-width 1 for a single value.
void span(const std::vector<double> &v, double &centre, double &half)
{
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    centre = 0.5 * (*lo + *hi);
    half = 0.5 * (*hi - *lo);
    if (!(half > 0.0))
        half = 1.0;
}

// The polynomial of coefficients a (nterms of resamp's terms) at (u, v).
double evaluate(const double *a, int nterms, double u, double v)
{
    double s = 0.0;
    for (int t = 0; t < nterms; ++t)
        s += a[t] * std::pow(u, term_x[t]) * std::pow(v, term_y[t]);
    return s;
}

} // namespace

FitResult fit_polynomials(const FitInput &in, int nterms)
{
    FitResult r;
    const size_t n = in.x.size();
    if (n < static_cast<size_t>(nterms))
        return r;
    double xm, xs, ym, ys;
    span(in.x, xm, xs);
    span(in.y, ym, ys);

    // The design matrix in the scaled coordinates, column by column, and
    // the two right-hand sides.
    const int m = nterms;
    std::vector<double> a(n * m), b0(in.rg), b1(in.az);
    for (size_t i = 0; i < n; ++i) {
        const double u = (in.x[i] - xm) / xs, v = (in.y[i] - ym) / ys;
        for (int t = 0; t < m; ++t)
            a[t * n + i] = std::pow(u, term_x[t]) * std::pow(v, term_y[t]);
    }
    // Householder QR: column t is reflected onto its diagonal element, and
    // the reflection applied to the later columns and to both sides.
    std::vector<double> diag(m);
    double largest = 0.0;
    for (int t = 0; t < m; ++t) {
        double *col = a.data() + t * n;
        double norm = 0.0;
        for (size_t i = t; i < n; ++i)
            norm += col[i] * col[i];
        norm = std::sqrt(norm);
        largest = std::max(largest, norm);
        // A column that is (nearly) a combination of the earlier ones: the
        // points do not determine this term.
        if (!(norm > 1e-9 * std::max(largest, 1.0)))
            return r;
        const double alpha = col[t] > 0.0 ? -norm : norm;
        const double head = col[t];
        col[t] = head - alpha; // the reflector v = col - alpha e_t, in place
        const double vv = norm * norm - head * head + col[t] * col[t];
        auto reflect = [&](double *y) {
            double d = 0.0;
            for (size_t i = t; i < n; ++i)
                d += col[i] * y[i];
            const double f = 2.0 * d / vv;
            for (size_t i = t; i < n; ++i)
                y[i] -= f * col[i];
        };
        for (int u = t + 1; u < m; ++u)
            reflect(a.data() + u * n);
        reflect(b0.data());
        reflect(b1.data());
        diag[t] = alpha;
    }
    // Back substitution in R (diagonal alpha, above it the reflected
    // columns' upper parts).
    double c0[10] = {}, c1[10] = {};
    for (int t = m - 1; t >= 0; --t) {
        double s0 = b0[t], s1 = b1[t];
        for (int u = t + 1; u < m; ++u) {
            s0 -= a[u * n + t] * c0[u];
            s1 -= a[u * n + t] * c1[u];
        }
        c0[t] = s0 / diag[t];
        c1[t] = s1 / diag[t];
    }

    r.rgfit.resize(n);
    r.azfit.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const double u = (in.x[i] - xm) / xs, v = (in.y[i] - ym) / ys;
        r.rgfit[i] = evaluate(c0, m, u, v);
        r.azfit[i] = evaluate(c1, m, u, v);
    }
    // u^i v^j = ((x - xm)/xs)^i ((y - ym)/ys)^j expanded into the powers of
    // x and y, which are resamp's terms again (the degree does not grow).
    for (int t = 0; t < m; ++t) {
        const int i = term_x[t], j = term_y[t];
        const double scale = 1.0 / (std::pow(xs, i) * std::pow(ys, j));
        for (int p = 0; p <= i; ++p)
            for (int q = 0; q <= j; ++q) {
                const double w = scale * binomial(i, p) * std::pow(-xm, i - p) * binomial(j, q) * std::pow(-ym, j - q);
                const int k = term_index(p, q);
                r.rgcoef[k] += c0[t] * w;
                r.azcoef[k] += c1[t] * w;
            }
    }
    r.ok = true;
    return r;
}

double robust_sigma(std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    for (double &x : v)
        x = std::fabs(x);
    const size_t h = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(h), v.end());
    double med = v[h];
    if (v.size() % 2 == 0) {
        const double below = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(h));
        med = 0.5 * (med + below);
    }
    return 1.4826 * med;
}

} // namespace varnolt::offsets
