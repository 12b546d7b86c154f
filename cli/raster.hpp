// The six sample types of the library's rasters, and where the samples of
// a raster lie in its file.
#pragma once

#include <climits>
#include <cstdint>
#include <string>

namespace cli {

// A size option that was not given.
constexpr int64_t unset = INT64_MIN;

enum class SampleType { int8, int32, float32, float64, cfloat32, cfloat64 };

int sample_bytes(SampleType t);
// The library's datatype code (0 to 5).
int type_code(SampleType t);
bool is_complex(SampleType t);
// The command-line name (--type): char, int, float, double, fcomplex, dcomplex.
const char *cli_type_name(SampleType t);
// In words, for messages: "complex float32".
const char *type_words(SampleType t);

// The samples of one band: lines of width samples, line_offset bytes from
// one line start to the next, the first after a header of image_offset
// bytes.
struct Layout {
    int64_t width = 0, length = 0;
    SampleType type = SampleType::cfloat32;
    bool big_endian = false;
    int64_t image_offset = 0;
    int64_t line_offset = 0; // 0: width samples (no trailer)

    int64_t row_bytes() const { return width * sample_bytes(type); }
    int64_t line_step() const { return line_offset > 0 ? line_offset : row_bytes(); }
    bool plain() const { return !big_endian && image_offset == 0 && line_step() == row_bytes(); }
    // The bytes a file of this layout needs (the last line without its trailer).
    int64_t bytes_needed() const { return length > 0 ? image_offset + (length - 1) * line_step() + row_bytes() : 0; }
};

} // namespace cli
