/*
 * Turns a raster into a small annotated PNG: lines are summed into blocks, blocks become colours
 * between a title strip and a colour bar, and the pixels go out through libpng. reduce_file drives
 * a Reducer, giving it each line once before asking for the block values; figure maps those values
 * through a scale to one of four colour tables; write_png takes any finished image, also one
 * joined by side_by_side. The size functions and figure share scale_of, title_height and
 * bar_height, so a size planned beforehand matches the image drawn. NaN marks a block without a
 * usable value from the Reducer to the pixel. Failures to open, read or write a file come back as
 * text.
 */
#include "quicklook.hpp"

#include "font.hpp"

#include <png.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <map>

namespace quicklook {

namespace {

constexpr double pi = 3.14159265358979323846;
// Colours of a map: the three maps, black and white fit the 256 colours of
// a palette, so that a PNG of several pictures stays small.
constexpr int levels = 80;
// Three maps of 80 levels need at most 240 palette entries, and these colours bring that to 243 of
// the 256 that write_png can index. Four maps in one image could need 323.
constexpr unsigned char black[3] = {0, 0, 0}, white[3] = {255, 255, 255}, grey[3] = {150, 150, 150};

// Decorations add height only, so PNG and picture have the same width and either may be passed.
// From 639 to 640 pixels the two strips jump from 36 to 72 pixels together, which fit_picture has
// to allow for.
int scale_of(int png_width) { return png_width >= 640 ? 2 : 1; }
int title_height(int s) { return 12 * s; }
int bar_height(int s) { return 24 * s; }

// ---------------------------------------------------------------- colours

// CIE L*a*b* (D65 white) to linear sRGB.
std::array<double, 3> lab_to_linear_srgb(double L, double a, double b)
{
    // Above d the inverse is a cube, below it a straight line; both give d cubed at t = d, so
    // there is no step. Results outside 0 to 1 are left as they are, because lch uses them to
    // recognise colours outside sRGB.
    const double d = 6.0 / 29.0;
    auto f = [d](double t) { return t > d ? t * t * t : 3 * d * d * (t - 4.0 / 29.0); };
    const double fy = (L + 16) / 116, X = 0.95047 * f(fy + a / 500), Y = f(fy), Z = 1.08883 * f(fy - b / 200);
    return {3.2406 * X - 1.5372 * Y - 0.4986 * Z, -0.9689 * X + 1.8758 * Y + 0.0415 * Z,
            0.0557 * X - 0.2040 * Y + 1.0570 * Z};
}

unsigned char encode(double c)
{
    // The clamp keeps the rounded product within 0 to 255, so the cast cannot wrap. A linear 0.5
    // encodes to 188.
    c = std::clamp(c, 0.0, 1.0);
    const double v = c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1 / 2.4) - 0.055;
    return static_cast<unsigned char>(std::lround(255 * v));
}

// Lightness L, chroma at most C, hue h [degrees]: the chroma is reduced
// until the colour lies inside sRGB, so that the lightness stays exact.
void lch(double L, double C, double h, unsigned char *rgb)
{
    const double c = std::cos(h * pi / 180), s = std::sin(h * pi / 180);
    auto inside = [&](double chroma) {
        const auto v = lab_to_linear_srgb(L, chroma * c, chroma * s);
        return std::all_of(v.begin(), v.end(), [](double x) { return x >= -1e-9 && x <= 1 + 1e-9; });
    };
    // lo stays at a chroma that is inside (0 is a plain grey) and hi at one that is not, so the
    // result is taken from lo. Forty halvings narrow even a chroma of 65 to less than 1e-10.
    double lo = 0, hi = C;
    if (!inside(hi))
        for (int k = 0; k < 40; ++k) {
            const double m = 0.5 * (lo + hi);
            (inside(m) ? lo : hi) = m;
        }
    else
        lo = hi;
    const auto v = lab_to_linear_srgb(L, lo * c, lo * s);
    for (int k = 0; k < 3; ++k)
        rgb[k] = encode(v[k]);
}

using Table = std::array<std::array<unsigned char, 3>, levels>;

// Level k of a map stands for t = k / (levels - 1).
Table make_table(Kind kind)
{
    Table t{};
    for (int k = 0; k < levels; ++k) {
        // Dividing by levels - 1 reaches both ends: level 0 gives 0 and level 79 gives 1. In the
        // phase map these are hues 20 and 380, the same angle, so the wrap leaves no seam.
        const double x = static_cast<double>(k) / (levels - 1);
        unsigned char *c = t[k].data();
        switch (kind) {
        case Kind::amplitude: c[0] = c[1] = c[2] = static_cast<unsigned char>(std::lround(255 * x)); break;
        // A circle of constant lightness and chroma: every phase step looks
        // the same size, and -pi meets +pi.
        case Kind::phase: lch(70, 38, 20 + 360 * x, c); break;
        // Lightness rising evenly from dark blue through teal and green to
        // light yellow.
        case Kind::coherence: lch(12 + 83 * x, 35 + 25 * std::sin(pi * x), 290 - 220 * x, c); break;
        // Blue below the centre, red above, the lightness falling alike on
        // both sides from white.
        case Kind::diverging:
            // An even number of levels has none exactly at the centre: levels 39 and 40 lie 1/79
            // off it on the 2x - 1 scale, with lightness 96.3 and chroma 0.8, a bluish and a
            // reddish near-white.
            lch(97 - 55 * std::fabs(2 * x - 1), 65 * std::fabs(2 * x - 1), x < 0.5 ? 265 : 30, c);
            break;
        }
    }
    return t;
}

// ---------------------------------------------------------------- text

void draw_text(Rgb &img, int x, int y, const std::string &text, int s, const unsigned char *c)
{
    // Text is cut at a whole character on the right, while the left and lower edges are tested
    // pixel by pixel. y must not be negative, as the upper edge has no test.
    for (char ch : text) {
        if (x + glyph_width * s > img.width)
            return;
        // Each entry of g is one row of the glyph with bit 0x10 as its leftmost column; a set bit
        // becomes a square of s x s pixels.
        const uint8_t *g = glyph(ch);
        for (int r = 0; r < glyph_height; ++r)
            for (int col = 0; col < glyph_width; ++col)
                if (g[r] & (0x10 >> col))
                    for (int dy = 0; dy < s; ++dy)
                        for (int dx = 0; dx < s; ++dx)
                            if (x + col * s + dx >= 0 && y + r * s + dy < img.height)
                                img.set(x + col * s + dx, y + r * s + dy, c);
        x += glyph_advance * s;
    }
}

int text_width(const std::string &text, int s)
{
    // One column comes off the last advance, so that trailing space does not shift centred or
    // right-aligned labels.
    return text.empty() ? 0 : (static_cast<int>(text.size()) * glyph_advance - 1) * s;
}

std::string number(double v, int decimals)
{
    char b[32];
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    // Rounding can leave a minus sign on zero: -0.04 with one decimal prints as -0.0 and is
    // returned as 0.0. Only the forms with no or one decimal are caught, the two that scale_for
    // asks for.
    return std::strcmp(b, "-0") == 0 || std::strcmp(b, "-0.0") == 0 ? std::string(b + 1) : std::string(b);
}

// The value of percentile p of sorted values (index round(p/100 (n - 1))).
double percentile(const std::vector<double> &sorted, double p)
{
    // The vector must hold at least one value, since size() - 1 wraps when it is empty. With five
    // values, percentile 98 gives 3.92 and so index 4, percentile 2 gives 0.08 and index 0.
    const double at = std::clamp(p, 0.0, 100.0) / 100 * static_cast<double>(sorted.size() - 1);
    return sorted[static_cast<size_t>(std::lround(at))];
}

// What a picture's values mean on its colour bar: t = (v - lo) / (hi - lo).
BarScale scale_for(Kind kind, const Blocks &b, const Style &style)
{
    BarScale sc;
    switch (kind) {
    case Kind::amplitude: {
        std::vector<double> v;
        // NaN has to go before sorting: it has no place in the order std::sort relies on, and it
        // would count towards the percentiles.
        for (double x : b.value)
            if (!std::isnan(x))
                v.push_back(x);
        std::sort(v.begin(), v.end());
        if (!v.empty()) {
            sc.lo = percentile(v, style.low_percentile);
            sc.hi = percentile(v, style.high_percentile);
        }
        // Keeps the divisor in figure above zero. Without any values the scale is 0 to 1, and a
        // picture with the one value -12 dB gets -12 to -11.
        if (!(sc.hi > sc.lo))
            sc.hi = sc.lo + 1;
        // Whole numbers do for a wide range, although the middle label is then rounded: -20 to 5
        // shows -8 for -7.5.
        const int decimals = sc.hi - sc.lo >= 10 ? 0 : 1;
        sc.labels[0] = number(sc.lo, decimals);
        sc.labels[1] = number(0.5 * (sc.lo + sc.hi), decimals);
        sc.labels[2] = number(sc.hi, decimals) + " dB";
        break;
    }
    case Kind::phase:
        sc.lo = -pi;
        sc.hi = pi;
        sc.labels[0] = "-pi";
        sc.labels[1] = "0";
        sc.labels[2] = "+pi rad";
        break;
    case Kind::coherence:
    case Kind::diverging:
        // lo and hi keep their defaults 0 and 1. Diverging values on another range need the figure
        // overload that takes a BarScale.
        sc.labels[0] = "0";
        sc.labels[1] = "0.5";
        sc.labels[2] = "1";
        break;
    }
    return sc;
}

// ---------------------------------------------------------------- raster files

void reverse(unsigned char *p, int64_t n, int part)
{
    // part is the size of one real component, not of a complex sample: a cfloat32 is reversed as
    // two groups of four bytes, which leaves the real part in front.
    for (int64_t k = 0; k + part <= n; k += part)
        std::reverse(p + k, p + k + part);
}

// Samples of a line as real and imaginary parts.
void to_parts(const unsigned char *p, int64_t n, cli::SampleType t, double *re, double *im)
{
    // im is written for the complex types only. memcpy is used because the byte buffer need not be
    // aligned for the sample type.
    for (int64_t j = 0; j < n; ++j) {
        switch (t) {
        // Read as signed, so the byte 255 becomes -1.
        case cli::SampleType::int8: re[j] = static_cast<signed char>(p[j]); break;
        case cli::SampleType::int32: {
            int32_t v;
            std::memcpy(&v, p + 4 * j, 4);
            re[j] = v;
            break;
        }
        case cli::SampleType::float32: {
            float v;
            std::memcpy(&v, p + 4 * j, 4);
            re[j] = v;
            break;
        }
        case cli::SampleType::float64: std::memcpy(&re[j], p + 8 * j, 8); break;
        case cli::SampleType::cfloat32: {
            float v[2];
            std::memcpy(v, p + 8 * j, 8);
            re[j] = v[0];
            im[j] = v[1];
            break;
        }
        case cli::SampleType::cfloat64:
            std::memcpy(&re[j], p + 16 * j, 8);
            std::memcpy(&im[j], p + 16 * j + 8, 8);
            break;
        }
    }
}

} // namespace

// ---------------------------------------------------------------- sizes

int decoration_height(int png_width)
{
    const int s = scale_of(png_width);
    return title_height(s) + bar_height(s);
}

// 800 x 600 becomes 800 x 672, and 300 x 200 becomes 300 x 236.
Size png_of_picture(Size p) { return {p.width, p.height + decoration_height(p.width)}; }

// The unchanged width selects the same scale again, so this undoes png_of_picture. A PNG 200 wide
// and 30 high gives a height of -6, which the caller has to test for.
Size picture_of_png(Size p) { return {p.width, p.height - decoration_height(p.width)}; }

Size fit_picture(int64_t nrg, int64_t naz, int max_width, int max_height)
{
    // The widest picture of either decoration scale: its height follows
    // from the aspect and must leave room for the decorations.
    const double aspect = static_cast<double>(naz) / static_cast<double>(nrg);
    // Remains the answer when neither scale leaves a row for the picture. nrg and naz must be
    // positive, because both the aspect and its inverse are used.
    Size best{1, 1};
    for (int s : {1, 2}) {
        const int room = max_height - title_height(s) - bar_height(s);
        if (room < 1)
            continue;
        int64_t w = std::min<int64_t>({nrg, max_width, std::max<int64_t>(1, std::llround(std::floor(room / aspect)))});
        // A width found for one scale may belong to the other. For 1000 x 1000 samples in 700 x
        // 700, scale 1 allows 664 and is cut to 639, while scale 2 allows only 628 and is dropped,
        // leaving 639 x 639.
        if (scale_of(static_cast<int>(w)) != s)
            w = s == 1 ? std::min<int64_t>(w, 639) : 0;
        // Only a wider result replaces the earlier one. The clamp gives very flat rasters one row:
        // 300 pixels at an aspect of 0.001 would round to 0.
        if (w > best.width)
            best = {static_cast<int>(w),
                    static_cast<int>(std::clamp<int64_t>(std::llround(w * aspect), 1, std::min<int64_t>(naz, room)))};
    }
    return best;
}

// ---------------------------------------------------------------- blocks

Reducer::Reducer(Kind kind, int64_t nrg, int64_t naz, Size picture)
    : kind_(kind), nrg_(nrg), naz_(naz), grid_{static_cast<int>(std::min<int64_t>(picture.width, nrg)),
                                               static_cast<int>(std::min<int64_t>(picture.height, naz))},
      s1_(static_cast<size_t>(grid_.width) * grid_.height), s2_(kind == Kind::phase ? s1_.size() : 0), n_(s1_.size()),
      column_block_(static_cast<size_t>(nrg))
{
    // Worked out once because it is the same for each line. Ten samples in four blocks are shared
    // out 3, 2, 3, 2. The member initialisers rely on grid_ being declared before s1_, and s1_
    // before s2_ and n_.
    for (int64_t c = 0; c < nrg; ++c)
        column_block_[c] = static_cast<int>(c * grid_.width / nrg);
}

void Reducer::add(int64_t i, const double *re, const double *im)
{
    const size_t row = static_cast<size_t>(i * grid_.height / naz_) * grid_.width;
    for (int64_t c = 0; c < nrg_; ++c) {
        const double a = re[c], b = im != nullptr ? im[c] : 0.0;
        // Zero counts as no data here, so zeros do not pull a mean down. One part may be zero as
        // long as the other is not.
        if ((a == 0.0 && b == 0.0) || !std::isfinite(a) || !std::isfinite(b))
            continue;
        const size_t k = row + column_block_[c];
        switch (kind_) {
        case Kind::amplitude: s1_[k] += a * a + b * b; break;
        case Kind::phase:
            // Summing vectors instead of angles averages correctly across the wrap: phases 3.1 and
            // -3.1 give pi, not 0.
            s1_[k] += a;
            s2_[k] += b;
            break;
        case Kind::coherence:
        case Kind::diverging: s1_[k] += im != nullptr ? std::hypot(a, b) : a; break;
        }
        ++n_[k];
    }
}

Blocks Reducer::blocks() const
{
    // Blocks start as NaN and keep it unless a value is found. The sums are only read, so more
    // lines may be added afterwards.
    Blocks b{grid_.width, grid_.height, std::vector<double>(s1_.size(), std::nan(""))};
    for (size_t k = 0; k < s1_.size(); ++k) {
        if (n_[k] == 0)
            continue;
        switch (kind_) {
        case Kind::amplitude:
            // Squares can underflow to 0 or overflow to infinity, and the logarithm would then be
            // infinite and upset the percentile stretch. Such a block stays NaN. A mean power of
            // 100 gives 20 dB.
            if (s1_[k] > 0 && std::isfinite(s1_[k]))
                b.value[k] = 10 * std::log10(s1_[k] / static_cast<double>(n_[k]));
            break;
        // Samples that cancel exactly give atan2(0, 0), which is phase 0 and not a missing block.
        case Kind::phase: b.value[k] = std::atan2(s2_[k], s1_[k]); break;
        case Kind::coherence:
        case Kind::diverging: b.value[k] = s1_[k] / static_cast<double>(n_[k]); break;
        }
    }
    return b;
}

Blocks reduce_file(Kind kind, const std::string &path, const cli::Layout &f, Size picture, std::string &error)
{
    error.clear();
    const int64_t row = f.row_bytes(), step = f.line_step();
    FILE *fp = std::fopen(path.c_str(), "rb");
    if (fp == nullptr) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return {};
    }
    Reducer red(kind, f.width, f.length, picture);
    std::vector<unsigned char> buf(static_cast<size_t>(row));
    std::vector<double> re(static_cast<size_t>(f.width)), im(static_cast<size_t>(f.width));
    const bool complex = cli::is_complex(f.type);
    // The unit of byte swapping: 4 for cfloat32, whose samples have 8 bytes.
    const int part = cli::sample_bytes(f.type) / (complex ? 2 : 1);
    for (int64_t i = 0; i < f.length; ++i) {
        // Each line is sought from its own offset, which skips any trailer. Reading the row as a
        // single item makes a partial line count as a failure.
        if (fseeko(fp, f.image_offset + i * step, SEEK_SET) != 0 || std::fread(buf.data(), buf.size(), 1, fp) != 1) {
            error = "cannot read line " + std::to_string(i) + " of " + path +
                    (std::ferror(fp) ? std::string(": ") + std::strerror(errno) : std::string(": the file ends"));
            std::fclose(fp);
            return {};
        }
        // Has to come before to_parts, which copies the bytes in the host's order and so expects
        // little-endian data on a little-endian machine.
        if (f.big_endian)
            reverse(buf.data(), row, part);
        to_parts(buf.data(), f.width, f.type, re.data(), im.data());
        // The null pointer matters even though im holds zeros for real rasters: it makes add keep
        // the sign of real values instead of taking their magnitude.
        red.add(i, re.data(), complex ? im.data() : nullptr);
    }
    std::fclose(fp);
    return red.blocks();
}

// ---------------------------------------------------------------- figures

void colour(Kind kind, double t, unsigned char *rgb)
{
    // Built on the first call and kept. Their order must follow the enumerators of Kind, whose
    // value is the index.
    static const Table tables[4] = {make_table(Kind::amplitude), make_table(Kind::phase), make_table(Kind::coherence),
                                    make_table(Kind::diverging)};
    // Values beyond the scale take the end colours, and 0.5 rounds up to level 40. NaN must be
    // sorted out by the caller.
    const auto k = static_cast<size_t>(std::lround(std::clamp(t, 0.0, 1.0) * (levels - 1)));
    std::memcpy(rgb, tables[static_cast<int>(kind)][k].data(), 3);
}

Rgb figure(Kind kind, const Blocks &b, Size picture, const Style &style)
{
    return figure(kind, b, picture, style, scale_for(kind, b, style), {});
}

Rgb figure(Kind kind, const Blocks &b, Size picture, const Style &style, const BarScale &sc,
           const std::vector<bool> &marked)
{
    const int s = scale_of(picture.width), top = title_height(s), w = picture.width;
    Rgb img(w, picture.height + decoration_height(w), 255);
    draw_text(img, 2 * s, 3 * s, style.title, s, black);

    // White is the centre of the diverging map, so missing blocks need grey there.
    const unsigned char *missing = kind == Kind::amplitude ? black : kind == Kind::diverging ? grey : white;
    unsigned char c[3];
    for (int y = 0; y < picture.height; ++y) {
        // Nearest block, with a 64-bit product against overflow: three blocks over seven rows take
        // rows 0-2, 3-4 and 5-6.
        const int by = static_cast<int>(static_cast<int64_t>(y) * b.height / picture.height);
        for (int x = 0; x < w; ++x) {
            const int bx = static_cast<int>(static_cast<int64_t>(x) * b.width / w);
            const double v = b.value[static_cast<size_t>(by) * b.width + bx];
            if (std::isnan(v)) {
                img.set(x, top + y, missing);
                continue;
            }
            colour(kind, (v - sc.lo) / (sc.hi - sc.lo), c);
            img.set(x, top + y, c);
        }
    }

    // Crosses over the marked blocks: the diagonals of the middle half of
    // the block's pixels.
    for (int by = 0; by < b.height && !marked.empty(); ++by)
        for (int bx = 0; bx < b.width; ++bx) {
            if (!marked[static_cast<size_t>(by) * b.width + bx])
                continue;
            // Rounding up inverts the rounding down used for the pixels and finds the first pixel
            // of the block: with three blocks over seven pixels, block 1 runs from 3 up to but not
            // including 5.
            const int x0 = static_cast<int>((static_cast<int64_t>(bx) * w + b.width - 1) / b.width);
            const int x1 = static_cast<int>((static_cast<int64_t>(bx + 1) * w + b.width - 1) / b.width);
            const int y0 = static_cast<int>((static_cast<int64_t>(by) * picture.height + b.height - 1) / b.height);
            const int y1 = static_cast<int>((static_cast<int64_t>(by + 1) * picture.height + b.height - 1) / b.height);
            // A block of 20 x 12 pixels gets a cross of 6 x 6 starting 7 across and 3 down. Below
            // two pixels on a side n is 0 and no cross appears.
            const int n = std::min(x1 - x0, y1 - y0) / 2;
            const int cx = (x0 + x1 - n) / 2, cy = (y0 + y1 - n) / 2;
            for (int k = 0; k < n; ++k)
                for (int t = 0; t < s; ++t) {
                    // Strokes are s pixels wide; the minimum keeps that widening inside the last
                    // column.
                    img.set(std::min(cx + k + t, w - 1), top + cy + k, black);
                    img.set(std::min(cx + n - 1 - k + t, w - 1), top + cy + k, black);
                }
        }

    // The bar from margin m to w - m, its three ticks and their labels.
    const int m = 2 * s, y0 = top + picture.height + 3 * s, bar = 8 * s, x1 = w - m;
    // The first bar pixel has t = 0 and the last t = 1; a bar of one pixel takes the middle colour
    // to avoid dividing by zero. Pictures of 4 s pixels or less have no bar.
    for (int x = m; x < x1; ++x) {
        colour(kind, x1 - m > 1 ? static_cast<double>(x - m) / (x1 - m - 1) : 0.5, c);
        for (int y = y0; y < y0 + bar; ++y)
            img.set(x, y, c);
    }
    const int ticks[3] = {m, (m + x1 - 1) / 2, x1 - 1};
    for (int t = 0; t < 3 && x1 > m; ++t)
        for (int y = y0 + bar; y < y0 + bar + 2 * s; ++y)
            for (int dx = 0; dx < s && ticks[t] + dx < w; ++dx)
                img.set(ticks[t] + dx, y, black);
    // Labels: left-aligned at the first tick, centred on the middle one,
    // right-aligned at the last; those that would overlap are left out.
    const int ly = y0 + bar + 3 * s;
    const int lw[3] = {text_width(sc.labels[0], s), text_width(sc.labels[1], s), text_width(sc.labels[2], s)};
    const int lx[3] = {m, ticks[1] - lw[1] / 2, x1 - lw[2]};
    // The two end labels stand or fall together, and the middle one appears only when they do,
    // with at least 2 s pixels between neighbours.
    const bool ends = lx[0] + lw[0] + 2 * s <= lx[2];
    const bool middle = ends && lx[0] + lw[0] + 2 * s <= lx[1] && lx[1] + lw[1] + 2 * s <= lx[2];
    for (int t = 0; t < 3; ++t)
        if ((t == 1 ? middle : ends) && lx[t] >= 0)
            draw_text(img, lx[t], ly, sc.labels[t], s, black);
    return img;
}

Rgb side_by_side(const std::vector<Rgb> &images, int gap)
{
    int w = 0, h = 0;
    for (const Rgb &p : images) {
        w += p.width;
        h = std::max(h, p.height);
    }
    // An empty list gives an image of 0 x 0, which write_png refuses.
    w += gap * std::max(0, static_cast<int>(images.size()) - 1);
    Rgb out(w, h, 255);
    int x0 = 0;
    for (const Rgb &p : images) {
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x)
                out.set(x0 + x, y, p.at(x, y));
        x0 += p.width + gap;
    }
    return out;
}

// ---------------------------------------------------------------- PNG

namespace {

// libpng's errors end in a long jump back into write_png, with the text.
void png_failure(png_structp png, png_const_charp text)
{
    *static_cast<std::string *>(png_get_error_ptr(png)) = text;
    // libpng requires that an error handler does not return, so the text is stored before the
    // jump.
    png_longjmp(png, 1);
}

// Replaces libpng's default of printing warnings to stderr.
void png_warning_ignored(png_structp, png_const_charp) {}

} // namespace

std::string write_png(const std::string &path, const Rgb &img)
{
    if (img.width < 1 || img.height < 1)
        return "an empty image";
    // Palette colours in the order they first appear.
    std::map<uint32_t, int> index;
    std::vector<png_color> palette;
    const size_t npx = static_cast<size_t>(img.width) * img.height;
    std::vector<unsigned char> idx(npx);
    // Stops once a 257th colour turns up. idx is then incomplete, but indexed is false and the RGB
    // pixels are written instead.
    for (size_t i = 0; i < npx && palette.size() <= 256; ++i) {
        const unsigned char *p = &img.px[3 * i];
        const uint32_t key = (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
        auto it = index.find(key);
        if (it == index.end()) {
            it = index.emplace(key, static_cast<int>(palette.size())).first;
            palette.push_back(png_color{p[0], p[1], p[2]});
        }
        idx[i] = static_cast<unsigned char>(it->second & 0xff);
    }
    const bool indexed = palette.size() <= 256;

    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return std::strerror(errno);
    // Declared before setjmp, like the vectors, so that the jump back skips no destructor and the
    // text is still there to return.
    std::string failure;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, png_failure, png_warning_ignored);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (png == nullptr || info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        std::fclose(f);
        return "cannot start the PNG writer";
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return failure.empty() ? "the PNG writer failed" : failure;
    }
    png_init_io(png, f);
    png_set_compression_level(png, 9);
    png_set_IHDR(png, info, static_cast<png_uint_32>(img.width), static_cast<png_uint_32>(img.height), 8,
                 indexed ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (indexed)
        png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    png_write_info(png, info);
    for (int y = 0; y < img.height; ++y) {
        const size_t row = static_cast<size_t>(y) * img.width;
        png_write_row(png, indexed ? &idx[row] : const_cast<png_bytep>(&img.px[3 * row]));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Buffered data may fail only now, for example on a full disk. errno is saved because fclose
    // can change it.
    if (std::fflush(f) != 0 || std::ferror(f)) {
        const int e = errno;
        std::fclose(f);
        return std::strerror(e);
    }
    return std::fclose(f) == 0 ? "" : std::strerror(errno);
}

} // namespace quicklook
