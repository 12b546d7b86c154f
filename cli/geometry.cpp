/*
 * Works out where an input's samples lie and how they are laid out, from a VRT, a sidecar or the
 * command line. InputOptions::resolve gathers the stated values, with the scene's filling the
 * gaps, and passes them to resolve_input. There a description found on disk fixes the layout and
 * stated values may only confirm it; without one, the layout is built from the stated values and
 * the line count from the file size. Both ways then meet in the same limits on type, form and
 * size. Anything that does not fit ends the process through usage_error, so a returned Input has
 * passed them all.
 */
#include "geometry.hpp"

#include "common.hpp"
#include "sidecar.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

namespace cli {

namespace {

// Sidecars and VRTs are small; a larger file is not one.
constexpr size_t sidecar_limit = 1 << 20;

// Compares device and inode instead of the names, so different spellings of a path and links to
// one file count as equal. If either file cannot be stat'ed the answer is false.
bool same_file(const std::string &a, const std::string &b)
{
    struct stat x, y;
    return stat(a.c_str(), &x) == 0 && stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

bool regular(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string plural(int64_t n, const std::string &one, const std::string &many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string bytes(int64_t n) { return plural(n, "byte", "bytes"); }

// The VRT sidecar of raster: NAME.vrt when it is a raw VRT whose source is
// the raster (a VRT of another file, or of another kind, is not its sidecar).
bool vrt_sidecar(const std::string &raster, const std::string &vrt)
{
    // Looks at the first 256 bytes before reading and parsing up to the sidecar limit, so a large
    // file that merely ends in .vrt costs little.
    if (!regular(vrt) || !looks_like_vrt(read_head(vrt, 256)))
        return false;
    const SidecarGeometry g = read_vrt(vrt, read_head(vrt, sidecar_limit));
    return !g.source.empty() && same_file(g.source, raster);
}

// An ENVI header is paired with its raster by file name alone, where a VRT must also name the
// raster as its source.
bool envi_sidecar(const std::string &hdr) { return regular(hdr) && looks_like_envi(read_head(hdr, 16)); }

// An empty sidecar means none was found, and g then holds only its initial values.
struct Found {
    std::string sidecar;
    SidecarGeometry g;
};

// Having no sidecar is no error here, but one that was found and cannot be used is refused rather
// than passed over, since the layout would otherwise be taken from the options without a word.
Found read_sidecar(const std::string &cmd, const std::string &label, const std::string &raster)
{
    Found f;
    f.sidecar = find_sidecar(raster);
    if (f.sidecar.empty())
        return f;
    const std::string text = read_head(f.sidecar, sidecar_limit);
    // find_sidecar returns only a path, and the content decides again which of the two readers
    // applies.
    f.g = looks_like_vrt(text) ? read_vrt(f.sidecar, text) : read_envi(text);
    if (!f.g.error.empty())
        usage_error(cmd, "the sidecar " + f.sidecar + " of " + label + " " + f.g.error);
    return f;
}

// Refuses a stated value that disagrees with the sidecar's ("the sidecar
// X.hdr of input file X", or "input file X.vrt (a VRT)").
void agree(const std::string &cmd, bool stated, bool same, const std::string &option, const std::string &source,
           const std::string &theirs)
{
    // An option that was not given passes whatever same holds, so callers may work out same from
    // an unset value.
    if (stated && !same)
        usage_error(cmd, option + " disagrees with " + source + ", which says " + theirs);
}

// Where a described input's geometry comes from, for messages.
std::string said_by(const Input &in) { return in.sidecar == in.name ? "the VRT" : "its sidecar " + in.sidecar; }

} // namespace

// Tries the names in a fixed order and the first match wins: for ref.slc these are ref.slc.vrt,
// ref.slc.hdr and ref.hdr. A VRT therefore takes precedence over an ENVI header. Returns an empty
// string when none fits.
std::string find_sidecar(const std::string &raster)
{
    if (vrt_sidecar(raster, raster + ".vrt"))
        return raster + ".vrt";
    if (envi_sidecar(raster + ".hdr"))
        return raster + ".hdr";
    const auto slash = raster.find_last_of('/');
    const auto dot = raster.find_last_of('.');
    // The dot must belong to the file name: in a.b/raw it lies in the directory, and in d/.slc it
    // directly follows the slash, so neither has an extension to replace.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) {
        const std::string stem = raster.substr(0, dot) + ".hdr";
        if (envi_sidecar(stem))
            return stem;
    }
    return "";
}

// Runs in stages that build on each other: find the description, settle the layout, check it
// against the file size, apply the limits of the calling command, and last cut the length to the
// lines asked for. in.name stays what the user gave, for messages, while in.data is the file that
// holds the samples.
Input resolve_input(const std::string &cmd, const std::string &what, const std::string &name, const Stated &stated,
                    const Reads &reads)
{
    Input in;
    in.what = what;
    in.name = name;
    in.data = name;
    const std::string label = in.label();
    require_input_file(cmd, name, what);

    // The input itself may be a raw VRT, never a header.
    const std::string head = read_head(name, 256);
    SidecarGeometry g;
    bool described = false;
    if (looks_like_envi(head))
        usage_error(cmd, label + " is an ENVI header; give the raster it describes");
    if (looks_like_vrt(head)) {
        g = read_vrt(name, read_head(name, sidecar_limit));
        if (!g.error.empty())
            usage_error(cmd, label + " (a VRT) " + g.error);
        // The earlier check covered only the VRT file itself, so its source has to be tested
        // separately.
        if (const std::string why = input_problem(g.source); !why.empty())
            usage_error(cmd, label + " (a VRT) names the source file " + g.source + ": " + why);
        in.data = g.source;
        // A sidecar equal to the name marks the input as a VRT; said_by and the messages below
        // depend on this.
        in.sidecar = name;
        described = true;
    } else {
        Found f = read_sidecar(cmd, label, name);
        if (!f.sidecar.empty()) {
            g = f.g;
            in.sidecar = f.sidecar;
            described = true;
        }
    }

    Layout &lay = in.layout;
    const int64_t size = file_size(in.data);
    // Caught before any layout is looked at, so that an empty file gets this plain message instead
    // of one about missing lines.
    if (size == 0)
        usage_error(cmd, (in.data == name ? label : label + " (a VRT) names the source file " + in.data + ", which") +
                             " is empty");
    // The description rules: each stated value is compared with it and a difference is refused, so
    // an option can never override a sidecar.
    if (described) {
        const Layout &s = g.layout;
        const std::string &sc = in.sidecar;
        const std::string of = in.data == name ? label : "the source file " + in.data + " of " + label;
        const std::string source = sc == name ? label + " (a VRT)" : "the sidecar " + sc + " of " + label;
        agree(cmd, stated.width != unset, stated.width == s.width,
              stated.width_option + " " + std::to_string(stated.width), source,
              plural(s.width, "sample", "samples") + " per line");
        agree(cmd, stated.type.has_value(), stated.type == s.type,
              stated.type_option + " " + std::string(stated.type ? cli_type_name(*stated.type) : ""), source,
              cli_type_name(s.type));
        agree(cmd, stated.big_endian, s.big_endian, stated.big_endian_option, source, "little-endian");
        // The two byte-order flags are compared separately, because leaving both out states
        // nothing and must not count as little-endian.
        agree(cmd, stated.little_endian, !s.big_endian, stated.little_endian_option, source, "big-endian");
        agree(cmd, stated.image_offset != unset, stated.image_offset == s.image_offset,
              stated.image_offset_option + " " + std::to_string(stated.image_offset), source,
              "a header of " + bytes(s.image_offset));
        agree(cmd, stated.line_offset != unset, stated.line_offset == s.line_step(),
              stated.line_offset_option + " " + std::to_string(stated.line_offset), source,
              bytes(s.line_step()) + " from one line start to the next");
        lay = s;
        if (lay.width < 1)
            usage_error(cmd, source + " describes lines of no sample");
        if (lay.length < 1)
            usage_error(cmd, source + " describes no line");
        // A file shorter than its description is refused here, while a longer one is let through
        // unless the command reads the whole file.
        if (size < lay.bytes_needed())
            usage_error(cmd, of + " holds " + bytes(size) + ", fewer than the " + std::to_string(lay.bytes_needed()) +
                                 " of the " + plural(lay.length, "line", "lines") + " of " +
                                 plural(lay.width, "sample", "samples") + " " +
                                 (sc == name ? "the VRT" : "its sidecar " + sc) + " describes");
        // stated.lines is the total and must match exactly, unlike stated.length, which may ask
        // for fewer lines and is handled further down.
        agree(cmd, stated.lines != unset, stated.lines == lay.length,
              stated.lines_option + " " + std::to_string(stated.lines), source, plural(lay.length, "line", "lines"));
    } else {
        // Without a description only the width is indispensable. The type falls back to complex
        // float32, the header to 0 bytes and the line step to one line without trailer.
        if (stated.width == unset)
            usage_error(cmd, stated.width_option + " is needed: " + label + " has no sidecar (" + name +
                                 ".vrt or an ENVI .hdr)");
        if (stated.width < 1)
            usage_error(cmd, stated.width_option + " must be at least 1");
        lay.width = stated.width;
        lay.type = stated.type.value_or(SampleType::cfloat32);
        lay.big_endian = stated.big_endian;
        lay.image_offset = stated.image_offset == unset ? 0 : stated.image_offset;
        const int64_t row = lay.row_bytes();
        // A step shorter than the samples of one line would make the lines overlap.
        if (stated.line_offset != unset && stated.line_offset < row)
            usage_error(cmd, stated.line_offset_option + " " + std::to_string(stated.line_offset) +
                                 " is less than one line of " + plural(lay.width, "sample", "samples") + " (" +
                                 bytes(row) + ")");
        lay.line_offset = stated.line_offset == unset ? row : stated.line_offset;
        const int64_t step = lay.line_offset;
        // Wording for the messages below, built once from the row, the step and the header.
        std::string form = bytes(row) + (step == row ? " each"
                                                     : " each, " + bytes(step) +
                                                           " from one line start to "
                                                           "the next");
        if (lay.image_offset > 0)
            form += ", after a header of " + bytes(lay.image_offset);
        const std::string lines = plural(lay.width, "sample", "samples") + " of " + type_words(lay.type);
        // Makes sure the header and one full line fit, so the subtraction below cannot go negative
        // and n is at least 1.
        if (size < lay.image_offset + row)
            usage_error(cmd, label + " holds " + bytes(size) + ", less than one line of " + lines + " (" + form + ")");
        // Counts the lines that start a full step apart, with the last one needing only its
        // samples. For rows of 800 bytes and a step of 816, 2432 bytes give (2432 - 800) / 816 + 1
        // = 3 lines with rest 0. 2448 bytes also give 3, with rest 16, which is the last trailer.
        // 2500 bytes leave 68 and are refused.
        const int64_t n = (size - lay.image_offset - row) / step + 1;
        const int64_t rest = size - lay.image_offset - (n - 1) * step - row;
        // The last line may carry its trailer or not.
        if (rest != 0 && rest != step - row)
            usage_error(cmd, label + " holds " + bytes(size) + ", not whole lines of " + lines + " (" + form +
                                 "): " + bytes(rest) + (rest == 1 ? " remains" : " remain"));
        lay.length = n;
        if (stated.lines != unset && stated.lines != n)
            usage_error(cmd, stated.lines_option + " " + std::to_string(stated.lines) + " disagrees with " + label +
                                 ", which holds " + plural(n, "whole line", "whole lines") + " of " + lines);
    }
    // Callers pass width and length to the library as int. The width can be judged at once, but
    // the length only after a stated length has had the chance to reduce it.
    if (lay.width > INT_MAX)
        usage_error(cmd, label + " has lines of " + std::to_string(lay.width) + " samples, more than " +
                             std::to_string(INT_MAX));
    if (!reads.any_type && lay.type != SampleType::cfloat32)
        usage_error(cmd, label + " holds " + type_words(lay.type) + " samples (" + said_by(in) + "); " + cmd +
                             " reads complex float32 (fcomplex)");
    if (!reads.input_form && !lay.plain()) {
        // Names a single deviation, the first that applies in the order byte order, header,
        // trailer.
        const std::string form = lay.big_endian         ? "big-endian samples"
                                 : lay.image_offset > 0 ? "a header of " + bytes(lay.image_offset)
                                                        : "a trailer behind each line";
        usage_error(cmd, cmd + " reads plain rasters (little-endian, no header, no line trailer): " + label + " has " +
                             form + " (" + said_by(in) + ")");
    }
    // Surplus bytes matter to a command that reads to the end of the file, as they would be taken
    // for further lines. Only a described input needs the test, since otherwise the length was
    // derived from the file size itself.
    if (described && reads.whole_file && size > lay.bytes_needed())
        usage_error(cmd, cmd + " reads the whole file: " +
                             (in.data == name ? label : "the source file " + in.data + " of " + label) + " holds " +
                             bytes(size) + ", more than the " + std::to_string(lay.bytes_needed()) + " " + said_by(in) +
                             " describes");
    // Reduces the length to the first lines asked for; asking for more than there are is refused,
    // not clipped.
    if (stated.length != unset) {
        if (stated.length < 1)
            usage_error(cmd, stated.length_option + " must be at least 1");
        if (stated.length > lay.length)
            usage_error(cmd, stated.length_option + " " + std::to_string(stated.length) + " is more than the " +
                                 plural(lay.length, "line", "lines") + " of " + label +
                                 (described ? " (" + said_by(in) + ")" : ""));
        lay.length = stated.length;
    }
    // Comes after the reduction, so a file with too many lines can still be processed in part with
    // a stated length.
    if (lay.length > INT_MAX)
        usage_error(cmd, label + " has " + std::to_string(lay.length) + " lines, more than " + std::to_string(INT_MAX) +
                             "; give " + stated.length_option + "");
    return in;
}

// Equality passes: a window may be as large as what is available.
void require_window(const std::string &cmd, const std::string &option, int64_t value, int64_t available,
                    const std::string &unit, const Input &in)
{
    if (value > available)
        usage_error(cmd, option + " " + std::to_string(value) + " is more than the " + std::to_string(available) + " " +
                             unit + " of " + in.label());
}

void require_same_size(const std::string &cmd, const Input &a, const Input &b)
{
    auto size = [](const Input &i) {
        return std::to_string(i.width()) + " samples x " + std::to_string(i.length()) + " lines";
    };
    if (a.width() != b.width() || a.length() != b.length())
        usage_error(cmd, a.label() + " (" + size(a) + ") and " + b.label() + " (" + size(b) + ") differ in size");
}

// Returns a copy in which values missing here are filled from o; a value given here always wins.
// The option name moves along with its value, so a later refusal names the option that really
// supplied it.
Stated Stated::or_else(const Stated &o) const
{
    Stated s = *this;
    auto take = [](auto &mine, const auto &theirs, std::string &name, const std::string &their_name, bool given,
                   bool they_give) {
        if (!given && they_give) {
            mine = theirs;
            name = their_name;
        }
    };
    take(s.width, o.width, s.width_option, o.width_option, width != unset, o.width != unset);
    take(s.length, o.length, s.length_option, o.length_option, length != unset, o.length != unset);
    take(s.type, o.type, s.type_option, o.type_option, type.has_value(), o.type.has_value());
    take(s.image_offset, o.image_offset, s.image_offset_option, o.image_offset_option, image_offset != unset,
         o.image_offset != unset);
    take(s.line_offset, o.line_offset, s.line_offset_option, o.line_offset_option, line_offset != unset,
         o.line_offset != unset);
    // A length given here also keeps out the other's line total, which would otherwise be enforced
    // as an exact match against the file.
    take(s.lines, o.lines, s.lines_option, o.lines_option, lines != unset || length != unset, o.lines != unset);
    // The two byte-order flags are taken over as a pair. Taken singly, big-endian from here and
    // little-endian from o could both end up set.
    if (!big_endian && !little_endian && (o.big_endian || o.little_endian)) {
        s.big_endian = o.big_endian;
        s.little_endian = o.little_endian;
        s.big_endian_option = o.big_endian_option;
        s.little_endian_option = o.little_endian_option;
    }
    return s;
}

// Registers the options on app and binds them to this object, which must outlive the parsing.
// length and form leave out the options a command has no use for, and the input option itself is
// kept in option for callers that need to refer to it.
void InputOptions::add(CLI::App *app, const std::string &flags, const std::string &help, bool length, bool form)
{
    option = app->add_option(flags, name, help)->required();
    app->add_option("-w,--width", width, "Samples per input line [samples]; default: from the input's sidecar");
    if (length)
        app->add_option("-l,--length", this->length,
                        "Lines to process [lines]; default: every line of the input (its sidecar, else every whole "
                        "line of the file)");
    if (form) {
        app->add_flag("--big-endian", big_endian,
                      "Input samples are stored big-endian (bytes reversed after reading); default: from the sidecar");
        app->add_option("--image-offset", image_offset,
                        "Bytes before the first input line, e.g. a header [bytes]; default: from the sidecar, else 0")
            ->check(CLI::NonNegativeNumber);
        app->add_option("--line-offset", line_offset,
                        "Bytes from the start of one input line to the next [bytes]; default: from the sidecar, else "
                        "one line (no trailer)")
            ->check(CLI::NonNegativeNumber);
    }
}

// Collects what this command's own options gave and fills the rest from the scene. No option here
// sets a sample type or a line total, so these two can only come from scene.stated.
Stated InputOptions::stated() const
{
    Stated s;
    s.width = width;
    s.length = length;
    s.big_endian = big_endian;
    s.image_offset = image_offset;
    s.line_offset = line_offset;
    return s.or_else(scene.stated);
}

// Called after parsing, once the scene's values are in place, because stated() reads them at this
// moment.
Input InputOptions::resolve(const std::string &cmd, const Reads &reads, const std::string &what) const
{
    return resolve_input(cmd, what, raster(), stated(), reads);
}

} // namespace cli
