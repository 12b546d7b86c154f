// Shared pieces of the varnolt command-line host: its own checks (one line
// on standard error, exit status 2, nothing created), the input-form
// options, coefficient lists and the GDAL VRT sidecars of every raster.
#pragma once

#include <CLI/CLI.hpp>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace cli {

// "varnolt CMD: error: MSG" on standard error, exit status 2.
[[noreturn]] void usage_error(const std::string &cmd, const std::string &msg);

// The input exists, is a regular file and can be read; otherwise the
// refusal names the operating system's reason.
void require_input_file(const std::string &cmd, const std::string &path, const std::string &what = "input file");
// The last component of a path (the name of the file in its directory).
std::string last_component(const std::string &path);
// Bytes in a file, or -1 when it cannot be stat'ed.
int64_t file_size(const std::string &path);

// A size option that was not given.
constexpr int64_t unset = INT64_MIN;

enum class SampleType { int8, int32, float32, float64, cfloat32, cfloat64 };
int sample_bytes(SampleType t);
// The library's datatype code (0 to 5).
int type_code(SampleType t);

// Text with the characters XML reserves written as entities.
std::string xml_escape(const std::string &s);
// The VRT document of a headerless raster called name (the sidecar lies
// beside it, so the source is its last component), of the given width and
// of the whole lines that the file data holds.
std::string raster_vrt(const std::string &name, const std::string &data, int64_t width, SampleType t);
// Writes NAME.vrt beside a headerless raster of the given width (through
// a temporary and a rename); exit status 1 when it cannot.
void write_vrt(const std::string &raster, int64_t width, SampleType t);

// Options every subcommand has.
struct Common {
    bool no_vrt = false;
    void add(CLI::App *app);
    bool vrt() const { return !no_vrt; }
};

// Byte order, image offset and line offset of an input-form image.
struct InputForm {
    bool big_endian = false;
    int64_t image_offset = 0;
    int64_t line_offset = -1; // -1: 8 * width (consecutive lines)
    void add(CLI::App *app);
    int byteorder() const { return big_endian ? 1 : 0; }
    int64_t line_offset_for(int64_t width) const { return line_offset < 0 ? 8 * width : line_offset; }
    // The lines the file holds in this form, for a width.
    int64_t lines_in(const std::string &path, int64_t width) const;
    // The lines to process: --length when the input holds that many, else
    // every line it holds (at least one); at most INT_MAX.
    int lines_to_use(const std::string &cmd, const std::string &path, int64_t width, int64_t length,
                     const std::string &what = "input file") const;
};

// The first range sample 0 .. width-1 at which the FM-rate polynomial ka
// (evaluated as the burst-mode processors evaluate it) is not negative and
// finite, or -1 when it is negative over the whole line.
int64_t first_non_negative_fm_rate(const std::vector<float> &ka, int64_t width);

// "c0,c1,...": exactly n numbers.
std::vector<float> parse_floats(const std::string &cmd, const std::string &option, const std::string &text, size_t n);

} // namespace cli

// One registration function per subcommand.
void add_look(CLI::App &app);
void add_rg_filter(CLI::App &app);
void add_resamp(CLI::App &app);
void add_mbf(CLI::App &app);
void add_extract_burst(CLI::App &app);
void add_mosaic(CLI::App &app);
void add_simulate(CLI::App &app);
void add_demo(CLI::App &app);
