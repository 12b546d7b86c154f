// Quick-look pictures of rasters, written as PNG files: the amplitude in
// dB with a percentile stretch (grey), the phase with a cyclic colour map,
// or the coherence 0 .. 1 with a perceptual colour map (and signed values
// about a centre with a diverging one); each with a title above the
// picture and a colour bar with labels below it.
//
// The raster is averaged in blocks down to the picture's size: of a
// raster of nrg samples per line shown w pixels wide, sample c belongs to
// block floor(c w / nrg) (lines alike), and a picture larger than the
// raster repeats samples (pixel x shows block floor(x nrg / w)). Samples that are zero (both parts) or not finite
// are left out of the blocks; a block without a sample is drawn black in
// amplitude pictures and white in the others. Per block:
//   amplitude  10 log10 of the mean power (|z|^2, or v^2 for real samples)
//   phase      the argument of the mean of the complex samples
//   coherence  the mean of the values (of |z| for complex samples)
// Amplitude pictures are stretched from the low to the high percentile of
// their blocks' dB values (by default 2 and 98; percentile p is the value
// at index round(p/100 (n - 1)) of the n sorted values).
//
// The PNG is the picture with decorations: a title strip of 12 s pixels
// above it and a colour bar strip of 24 s pixels below it, where the scale
// s is 2 for PNGs at least 640 pixels wide and 1 otherwise.
#pragma once

#include "raster.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace quicklook {

// diverging: values about a centre (offsets, residuals) from blue through
// white to red, on the scale its Style gives.
enum class Kind { amplitude, phase, coherence, diverging };

// 8-bit RGB pixels, rows from the top.
struct Rgb {
    int width = 0, height = 0;
    std::vector<unsigned char> px; // 3 per pixel
    Rgb() = default;
    Rgb(int w, int h, unsigned char grey) : width(w), height(h), px(static_cast<size_t>(3) * w * h, grey) {}
    void set(int x, int y, const unsigned char *c)
    {
        unsigned char *p = &px[3 * (static_cast<size_t>(y) * width + x)];
        p[0] = c[0];
        p[1] = c[1];
        p[2] = c[2];
    }
    const unsigned char *at(int x, int y) const { return &px[3 * (static_cast<size_t>(y) * width + x)]; }
};

struct Size {
    int width = 0, height = 0;
};

// Decoration heights of a PNG this wide.
int decoration_height(int png_width);
// The PNG of a picture, and the picture of a PNG (its height may come out
// below 1: too small).
Size png_of_picture(Size picture);
Size picture_of_png(Size png);
// The largest picture of a raster of nrg x naz samples, one pixel per
// sample at the most and with the raster's aspect, whose PNG fits in
// max_width x max_height.
Size fit_picture(int64_t nrg, int64_t naz, int max_width, int max_height);

// Block values of a picture (NaN: a block without samples), rows from the top.
struct Blocks {
    int width = 0, height = 0;
    std::vector<double> value;
};

// Sums the lines of a raster of nrg x naz samples into the blocks of a
// picture: add() each line once, in any order, then blocks().
class Reducer {
  public:
    Reducer(Kind kind, int64_t nrg, int64_t naz, Size picture);
    // Line i: real parts re[0..nrg-1] and imaginary parts im (null for a
    // real raster).
    void add(int64_t i, const double *re, const double *im);
    Blocks blocks() const;

  private:
    Kind kind_;
    int64_t nrg_, naz_;
    Size grid_; // blocks: the picture's size, at most one per sample
    std::vector<double> s1_, s2_;
    std::vector<int64_t> n_;
    std::vector<int> column_block_;
};

// A raster file of the given layout (of its length lines) reduced to a
// picture; error says why it could not be read ("" when it was).
Blocks reduce_file(Kind kind, const std::string &path, const cli::Layout &layout, Size picture, std::string &error);

struct Style {
    std::string title;
    double low_percentile = 2, high_percentile = 98; // amplitude stretch
};

// The PNG image of a picture's blocks: the title, the picture scaled to
// picture size (blocks repeated when the picture is larger), the colour
// bar and its labels.
Rgb figure(Kind kind, const Blocks &b, Size picture, const Style &style);

// A picture's own scale: values lo .. hi (lo < hi) span the colour bar,
// whose three ticks (lo, the middle, hi) carry the labels.
struct BarScale {
    double lo = 0, hi = 1;
    std::string labels[3];
};
// The same on a scale of the caller's, with a cross over each block whose
// flag in marked is set (marked: one flag per block, or empty).
Rgb figure(Kind kind, const Blocks &b, Size picture, const Style &style, const BarScale &scale,
           const std::vector<bool> &marked);

// Images side by side on white, gap pixels apart, aligned at the top.
Rgb side_by_side(const std::vector<Rgb> &images, int gap);

// Writes an image as a PNG file (palette colours when it has at most 256);
// returns "" or why it could not.
std::string write_png(const std::string &path, const Rgb &img);

// The colour maps, t in [0, 1] (phase: t = (phase + pi) / (2 pi), cyclic).
void colour(Kind kind, double t, unsigned char *rgb);

} // namespace quicklook
