// A small bitmap font for the texts of quick-look pictures: the printable
// ASCII characters in cells of 5 x 7 pixels.
#pragma once

#include <cstdint>

namespace quicklook {

constexpr int glyph_width = 5, glyph_height = 7;
// Pixels from one character to the next (a glyph and a blank column).
constexpr int glyph_advance = glyph_width + 1;

// The seven rows of a character, top row first; bit 4 of a row is its
// leftmost pixel. Characters outside ' ' .. '~' are drawn as '?'.
const uint8_t *glyph(char c);

} // namespace quicklook
