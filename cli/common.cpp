#include "common.hpp"

#include "../src/burst_timing.hpp"
#include "outputs.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {

void usage_error(const std::string &cmd, const std::string &msg)
{
    std::fprintf(stderr, "varnolt %s: error: %s\n", cmd.c_str(), msg.c_str());
    std::exit(2);
}

void require_input_file(const std::string &cmd, const std::string &path, const std::string &what)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        usage_error(cmd, what + " " + path + ": " + std::strerror(errno));
    if (S_ISDIR(st.st_mode))
        usage_error(cmd, what + " " + path + ": " + std::strerror(EISDIR));
    if (!S_ISREG(st.st_mode))
        usage_error(cmd, what + " " + path + " is not a regular file");
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        usage_error(cmd, what + " " + path + ": " + std::strerror(errno));
    close(fd);
}

std::string last_component(const std::string &path)
{
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int64_t file_size(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return -1;
    return static_cast<int64_t>(st.st_size);
}

int sample_bytes(SampleType t)
{
    switch (t) {
    case SampleType::int8: return 1;
    case SampleType::int32: return 4;
    case SampleType::float32: return 4;
    case SampleType::float64: return 8;
    case SampleType::cfloat32: return 8;
    case SampleType::cfloat64: return 16;
    }
    return 8;
}

int type_code(SampleType t) { return static_cast<int>(t); }

static const char *gdal_type(SampleType t)
{
    switch (t) {
    case SampleType::int8: return "Byte"; // signed, see PIXELTYPE below
    case SampleType::int32: return "Int32";
    case SampleType::float32: return "Float32";
    case SampleType::float64: return "Float64";
    case SampleType::cfloat32: return "CFloat32";
    case SampleType::cfloat64: return "CFloat64";
    }
    return "CFloat32";
}

std::string xml_escape(const std::string &s)
{
    std::string r;
    for (char c : s) {
        switch (c) {
        case '&': r += "&amp;"; break;
        case '<': r += "&lt;"; break;
        case '>': r += "&gt;"; break;
        case '"': r += "&quot;"; break;
        default: r += c;
        }
    }
    return r;
}

std::string raster_vrt(const std::string &name, const std::string &data, int64_t width, SampleType t)
{
    int64_t bytes = file_size(data);
    int64_t pixel = sample_bytes(t);
    int64_t length = bytes < 0 ? 0 : bytes / (pixel * width);
    const std::string base = last_component(name);
    std::ostringstream x;
    x << "<VRTDataset rasterXSize=\"" << width << "\" rasterYSize=\"" << length << "\">\n"
      << "  <VRTRasterBand dataType=\"" << gdal_type(t) << "\" band=\"1\" subClass=\"VRTRawRasterBand\">\n";
    if (t == SampleType::int8)
        x << "    <Metadata domain=\"IMAGE_STRUCTURE\">\n"
          << "      <MDI key=\"PIXELTYPE\">SIGNEDBYTE</MDI>\n"
          << "    </Metadata>\n";
    x << "    <SourceFilename relativeToVRT=\"1\">" << xml_escape(base) << "</SourceFilename>\n"
      << "    <ImageOffset>0</ImageOffset>\n"
      << "    <PixelOffset>" << pixel << "</PixelOffset>\n"
      << "    <LineOffset>" << pixel * width << "</LineOffset>\n"
      << "    <ByteOrder>LSB</ByteOrder>\n"
      << "  </VRTRasterBand>\n"
      << "</VRTDataset>\n";
    return x.str();
}

void write_vrt(const std::string &raster, int64_t width, SampleType t)
{
    if (!write_file_atomically(raster + ".vrt", raster_vrt(raster, raster, width, t))) {
        std::fprintf(stderr, "varnolt: error: cannot write %s.vrt: %s\n", raster.c_str(), std::strerror(errno));
        std::exit(1);
    }
}

void Common::add(CLI::App *app)
{
    app->add_flag("--no-vrt", no_vrt, "Do not write the GDAL VRT sidecar (NAME.vrt) next to each output raster");
}

void InputForm::add(CLI::App *app)
{
    app->add_flag("--big-endian", big_endian, "Input samples are stored big-endian (bytes reversed after reading)");
    app->add_option("--image-offset", image_offset, "Bytes before the first input line, e.g. a header [bytes]")
        ->check(CLI::NonNegativeNumber);
    app->add_option("--line-offset", line_offset,
                    "Bytes from the start of one input line to the next [bytes]; default 8 * width (no trailer)")
        ->check(CLI::NonNegativeNumber);
}

int64_t InputForm::lines_in(const std::string &path, int64_t width) const
{
    int64_t bytes = file_size(path);
    int64_t lo = line_offset_for(width);
    if (bytes < image_offset + 8 * width || lo <= 0)
        return bytes < image_offset + 8 * width ? 0 : 1;
    return (bytes - image_offset - 8 * width) / lo + 1;
}

int InputForm::lines_to_use(const std::string &cmd, const std::string &path, int64_t width, int64_t length,
                            const std::string &what) const
{
    const int64_t held = lines_in(path, width);
    const std::string lines = std::string(held == 1 ? " line" : " lines") + " of " + std::to_string(width) + " samples";
    if (length != unset) {
        if (length < 1)
            usage_error(cmd, "--length must be at least 1");
        if (length > held)
            usage_error(cmd, what + " " + path + " holds " + std::to_string(held) + lines + ", fewer than --length " +
                                 std::to_string(length));
    } else if (held < 1) {
        usage_error(cmd, what + " " + path + " holds no whole line of " + std::to_string(width) + " samples");
    }
    const int64_t n = length != unset ? length : held;
    if (n > INT_MAX)
        usage_error(cmd, "--length must be at most " + std::to_string(INT_MAX) + " (" + what + " " + path + " holds " +
                             std::to_string(held) + lines + ")");
    return static_cast<int>(n);
}

int64_t first_non_negative_fm_rate(const std::vector<float> &ka, int64_t width)
{
    for (int64_t i = 0; i < width; ++i) {
        float r = varnolt::poly_from_c3(ka.data(), static_cast<float>(i));
        if (!(r < 0.0f) || !std::isfinite(r))
            return i;
    }
    return -1;
}

std::vector<float> parse_floats(const std::string &cmd, const std::string &option, const std::string &text, size_t n)
{
    std::vector<float> v;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        char *end = nullptr;
        errno = 0;
        float x = std::strtof(item.c_str(), &end);
        if (item.empty() || end == item.c_str() || *end != '\0' || errno == ERANGE)
            usage_error(cmd, option + ": '" + item + "' is not a number");
        v.push_back(x);
    }
    if (v.size() != n)
        usage_error(cmd, option + " needs " + std::to_string(n) + " comma-separated numbers, got " +
                             std::to_string(v.size()));
    return v;
}

} // namespace cli
