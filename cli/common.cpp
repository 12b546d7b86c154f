/*
 * Gives the subcommands their common ways to refuse arguments, probe files, read and print
 * coefficients, and write sidecars. A refusal goes through usage_error and ends the process with
 * status 2, so callers need no error path; a sidecar that cannot be written ends it with status 1.
 * Both sidecar writers take the line count from the raster's size on disk, so the raster must be
 * complete before they are called.
 */
#include "common.hpp"

#include "../src/burst_timing.hpp"
#include "child.hpp"
#include "outputs.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {

// std::exit does not unwind the stack, so destructors of the callers' local objects do not run;
// anything they must clean up has to be dealt with before the call.
void usage_error(const std::string &cmd, const std::string &msg)
{
    std::fprintf(stderr, "varnolt %s: error: %s\n", cmd.c_str(), msg.c_str());
    std::exit(2);
}

// Tests from the general to the particular, so the first failure gives the most fitting reason.
// stat follows symbolic links, so a link to a regular file is accepted.
std::string input_problem(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return std::strerror(errno);
    if (S_ISDIR(st.st_mode))
        return std::strerror(EISDIR);
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    // stat succeeds on a file the user may not read, so only opening it shows that the permissions
    // suffice.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::strerror(errno);
    close(fd);
    return "";
}

void require_input_file(const std::string &cmd, const std::string &path, const std::string &what)
{
    const std::string why = input_problem(path);
    // This text must match the one input_problem returns, letter for letter. It is the only reason
    // not worded by the system, and it reads as a sentence with "is".
    if (why == "not a regular file")
        usage_error(cmd, what + " " + path + " is not a regular file");
    if (!why.empty())
        usage_error(cmd, what + " " + path + ": " + why);
}

std::string last_component(const std::string &path)
{
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string read_head(const std::string &path, size_t n)
{
    std::ifstream f(path, std::ios::binary);
    std::string s(n, '\0');
    f.read(s.data(), static_cast<std::streamsize>(n));
    // gcount is what was really read, so a short file gives a short string and a file that cannot
    // be opened gives an empty one.
    s.resize(static_cast<size_t>(f.gcount()));
    return s;
}

int64_t file_size(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return -1;
    return static_cast<int64_t>(st.st_size);
}

namespace {

// Division drops an incomplete last line: 2500 bytes of complex float32 at width 100 (800 bytes a
// line) give 3 lines. A file that cannot be stat'ed counts as 0 lines. width must not be 0.
int64_t whole_lines(const std::string &raster, int64_t width, SampleType t)
{
    const int64_t bytes = file_size(raster);
    return bytes < 0 ? 0 : bytes / (sample_bytes(t) * width);
}

void write_text_or_die(const std::string &path, const std::string &text)
{
    if (!write_file_atomically(path, text)) {
        std::fprintf(stderr, "varnolt: error: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        std::exit(1);
    }
}

} // namespace

void write_vrt(const std::string &raster, int64_t width, SampleType t, const Metadata &metadata)
{
    // The VRT names the raster by its last component because both lie in the same directory.
    const VrtDocument d = plain_vrt(last_component(raster), width, whole_lines(raster, width, t), t, metadata);
    write_text_or_die(raster + ".vrt", vrt_text(d));
}

void Common::add(CLI::App *app)
{
    app->add_flag("-q,--quiet", quiet,
                  "Print nothing but errors: no parameter echo on standard output, no progress on standard error");
    app->add_option("--sidecar", sidecar,
                    "Sidecars of every output raster: vrt (NAME.vrt, default), envi (an ENVI header NAME.hdr), both, "
                    "or none")
        ->check(CLI::IsMember({"vrt", "envi", "both", "none"}));
    app->add_flag("--no-vrt", no_vrt, "The same as --sidecar none");
}

// Refuses the combination up front; write_sidecars would leave out the ENVI header for such a type
// without a message.
void Common::require_sidecar_type(const std::string &cmd, SampleType t) const
{
    if (envi() && !envi_has_type(t))
        usage_error(cmd, "--sidecar " + sidecar + ": ENVI has no signed 8-bit data type for " +
                             std::string(cli_type_name(t)) + " samples; use --sidecar vrt");
}

void Common::write_sidecars(const std::string &raster, int64_t width, SampleType t, const Metadata &metadata) const
{
    const int64_t length = whole_lines(raster, width, t);
    if (vrt())
        write_text_or_die(raster + ".vrt", vrt_text(plain_vrt(last_component(raster), width, length, t, metadata)));
    if (envi() && envi_has_type(t))
        write_text_or_die(raster + ".hdr", envi_text(width, length, t, metadata));
}

// Setting a footer replaces the old one, so the existing text is fetched first and closed with a
// blank line before the example.
void finish_help(CLI::App *sub, const std::string &example, const std::string &statuses)
{
    std::string footer = sub->get_footer();
    if (!footer.empty() && footer.back() != '\n')
        footer += "\n";
    if (!footer.empty())
        footer += "\n";
    footer += "Example:\n  " + example + "\n\nExit status:\n" +
              (statuses.empty()
                   ? "  0  success: every output is in place, whole\n"
                     "  1  the processor failed (its message on standard error): no output of the call is left,\n"
                     "     earlier files of the same names are as they were\n"
                     "  2  the call was refused before anything was created (one line on standard error)\n"
                   : statuses);
    sub->footer(footer);
}

int64_t first_non_negative_fm_rate(const std::vector<float> &ka, int64_t width)
{
    for (int64_t i = 0; i < width; ++i) {
        float r = varnolt::poly_from_c3(ka.data(), static_cast<float>(i));
        // The negated comparison also catches NaN, and isfinite catches minus infinity, which
        // would pass as negative.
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
    // getline yields no item after a final comma, so "1,2," would pass as two numbers without this
    // test; an empty item in the middle, as in "1,,2", is caught in the loop.
    if (!text.empty() && text.back() == ',')
        usage_error(cmd, option + ": '' is not a number");
    if (v.empty() || v.size() > n)
        usage_error(cmd, option + " takes 1 to " + std::to_string(n) + " comma-separated numbers, got " +
                             std::to_string(v.size()));
    // Pads with zeros, so "1,2" with n = 4 returns 1, 2, 0, 0 and callers can rely on n elements.
    v.resize(n, 0.0f);
    return v;
}

std::string number_text(float v)
{
    char b[64];
    const auto r = std::to_chars(b, b + sizeof b, v);
    // to_chars writes no terminating zero, so the string ends at r.ptr. Its output does not depend
    // on the locale, so the decimal sign stays a point.
    return std::string(b, r.ptr);
}

std::string numbers_text(const std::vector<float> &v)
{
    std::string t;
    for (float x : v)
        t += (t.empty() ? "" : ",") + number_text(x);
    return t;
}

// PROCESSOR comes first and the given items keep their order.
Metadata made_by(const std::string &cmd, const Metadata &items)
{
    Metadata m{{"PROCESSOR", cmd}};
    m.insert(m.end(), items.begin(), items.end());
    return m;
}

} // namespace cli
