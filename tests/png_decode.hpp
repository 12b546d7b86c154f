// PNG files decoded by libpng, for the tests of the quick-look pictures.
#pragma once

#include "quicklook.hpp"
#include "vtest.hpp"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

namespace png_decode {

// The pixels of a PNG file as RGB, decoded by libpng (an empty image when
// it does not decode).
struct PngBytes {
    std::string bytes;
    size_t at = 0;
};

inline void read_bytes(png_structp png, png_bytep out, png_size_t n)
{
    auto *b = static_cast<PngBytes *>(png_get_io_ptr(png));
    if (b->at + n > b->bytes.size())
        png_error(png, "the file ends");
    std::memcpy(out, b->bytes.data() + b->at, n);
    b->at += n;
}

inline quicklook::Rgb decode(const std::string &path)
{
    PngBytes in{vtest::read_file(path)};
    quicklook::Rgb img;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return quicklook::Rgb();
    }
    png_set_read_fn(png, &in, read_bytes);
    png_read_info(png, info);
    png_set_palette_to_rgb(png);
    png_read_update_info(png, info);
    img = quicklook::Rgb(static_cast<int>(png_get_image_width(png, info)),
                         static_cast<int>(png_get_image_height(png, info)), 0);
    std::vector<png_bytep> rows(static_cast<size_t>(img.height));
    for (int y = 0; y < img.height; ++y)
        rows[y] = &img.px[3 * static_cast<size_t>(y) * img.width];
    png_read_image(png, rows.data());
    png_destroy_read_struct(&png, &info, nullptr);
    return img;
}

} // namespace png_decode
