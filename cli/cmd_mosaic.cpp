// varnolt mosaic: join adjacent subswath images into one mosaic.
#include "common.hpp"
#include "outputs.hpp"
#include "scene.hpp"

#include "varnolt.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace {

// Turns --subswath texts or a scene file into one list of subswaths, checks how they fit together
// and passes them to the library's mosaicsubswath. add_mosaic binds the command line to shared
// options; its callback starts run, which resolves the inputs, works out merge modes, overlaps,
// width and length, then registers outputs, calls the library, describes the results and commits.
// The vectors filled on the way are parallel: index k means subswath k, or the overlap of k and k
// + 1. Names for the library are requested after open(), and commit() comes last.
const std::string cmd = "mosaic";

// One input as run works on it. width may be cli::unset until resolve_input has run and holds the
// resolved count afterwards. Offsets are kept as given, zero or negative, so a position is found
// by subtracting them.
struct Subswath {
    std::string file;
    int64_t width = cli::unset; // "": from the subswath's sidecar
    int range_offset = 0;
    int azimuth_offset = 0;
    float phase = 0.0f;
    cli::Stated scene; // what a --scene states about its raster
};

// Option values as parsed. The two option pointers are kept because a 0 in width or length cannot
// tell an option left out from one given as 0.
struct MosaicOptions {
    std::vector<std::string> subswaths, merges;
    std::string output;
    int64_t width = 0, length = 0;
    CLI::Option *width_given = nullptr, *length_given = nullptr;
    int edge = 0;
    bool overlap_files = false;
    cli::Common common;
    std::string scene;
};

// These numbers go to the library unchanged through ovflag. 0 is also what an overlap gets when
// --merge is not given.
const std::map<std::string, int> merge_modes = {
    {"nearest", 0}, {"first", 1}, {"second", 2}, {"average", 3}, {"crossfade", 4},
};

// Takes a whole decimal number within int range, stored in 64 bits so that a width can also hold
// cli::unset. The end pointer catches trailing text such as "12a", ERANGE catches what overflows
// long, and the INT limits catch values such as 3000000000 where long is wider. v is untouched on
// failure.
bool parse_int(const std::string &t, int64_t &v)
{
    if (t.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    long x = std::strtol(t.c_str(), &end, 10);
    if (*end != '\0' || errno == ERANGE || x < INT_MIN || x > INT_MAX)
        return false;
    v = static_cast<int>(x);
    return true;
}

// x is an int64_t, so the call picks the other overload and does not recurse; the range was
// checked there, so the cast loses nothing.
bool parse_int(const std::string &t, int &v)
{
    int64_t x = 0;
    if (!parse_int(t, x))
        return false;
    v = static_cast<int>(x);
    return true;
}

// A width, or "" for the sidecar's.
bool parse_width(const std::string &t, int64_t &v)
{
    if (t.empty()) {
        v = cli::unset;
        return true;
    }
    return parse_int(t, v);
}

// Unlike parse_int, this stores the converted value before judging it, so v counts only after a
// true result. The isfinite test turns down "nan" and "inf", which strtof accepts.
bool parse_float(const std::string &t, float &v)
{
    if (t.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    v = std::strtof(t.c_str(), &end);
    return *end == '\0' && errno != ERANGE && std::isfinite(v);
}

// FILE:WIDTH:RANGE_OFFSET:AZIMUTH_OFFSET[:PHASE], the numbers taken from the
// right so that the file name may itself hold a ':'.
Subswath parse_subswath(const std::string &text)
{
    std::vector<std::string> f;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ':'))
        f.push_back(item);
    // getline yields no last field for a text ending in ':', so it is added here. Otherwise
    // "a:1:0:0:" would count as four fields and pass as the form without a phase; now its phase is
    // empty and the text is refused.
    if (!text.empty() && text.back() == ':')
        f.push_back("");
    // Puts the first n fields together again with the ':' that split them. The callers pass at
    // least 1, since n >= 5 and n >= 4 leave a field in front of the numbers.
    auto join = [&](size_t n) {
        std::string s = f[0];
        for (size_t i = 1; i < n; ++i)
            s += ":" + f[i];
        return s;
    };
    Subswath s;
    size_t n = f.size();
    // The longer form is tried first. "iw2.slc::-300:-12:1" thus gives an empty width, offsets
    // -300 and -12 and phase 1; the shorter form would read -300 as the width and 1 as the azimuth
    // offset.
    if (n >= 5 && parse_width(f[n - 4], s.width) && parse_int(f[n - 3], s.range_offset) &&
        parse_int(f[n - 2], s.azimuth_offset) && parse_float(f[n - 1], s.phase)) {
        s.file = join(n - 4);
    } else if (n >= 4 && parse_width(f[n - 3], s.width) && parse_int(f[n - 2], s.range_offset) &&
               parse_int(f[n - 1], s.azimuth_offset)) {
        s.file = join(n - 3);
        // The width and offsets were just parsed anew from other fields, overwriting what the
        // longer form may have stored. The phase has no field in this form, so it is set
        // separately.
        s.phase = 0.0f;
    } else {
        cli::usage_error(cmd, "--subswath '" + text +
                                  "' is not FILE:WIDTH:RANGE_OFFSET:AZIMUTH_OFFSET[:PHASE] "
                                  "(integers, WIDTH may be empty, a finite phase in radians)");
    }
    // A text such as ":100:0:0" has valid numbers behind an empty first field and gets this far.
    if (s.file.empty())
        cli::usage_error(cmd, "--subswath '" + text + "' has no file name");
    return s;
}

// Overlap file k of the mosaic OUTPUT: OUTPUT.K-K+1.int beside it; the
// processor itself writes K-K+1.int into its working directory.
std::string overlap_file(int k) { return std::to_string(k) + "-" + std::to_string(k + 1) + ".int"; }
// For "iw12.slc" and k = 0 this gives "iw12.slc.0-1.int", where the processor's own file is
// "0-1.int". run hands both names to add_member.
std::string overlap_name(const std::string &output, int k) { return output + "." + overlap_file(k); }

// Start of the first line of OUTPUT.log. run writes it and also recognises an earlier list by it,
// so changing the text would leave existing lists unrecognised.
constexpr const char *manifest_head = "overlap files of the mosaic ";

// Sidecar of an overlap file: its records alternate between the samples of
// subswath k and of subswath k + 1, shown as two bands of one raster.
cli::VrtDocument overlap_vrt(const std::string &name, int64_t n, int64_t lines, int k, const cli::Metadata &metadata)
{
    cli::VrtDocument d;
    d.width = n;
    d.length = lines;
    d.metadata = metadata;
    for (int b = 0; b < 2; ++b) {
        cli::VrtBand band;
        band.source = cli::last_component(name);
        // A complex float32 sample takes 8 bytes, so a record takes 8 * n and the next record of
        // the same band lies 16 * n further on. With n = 100, band 0 starts at byte 0 and band 1
        // at byte 800, both stepping by 1600.
        band.image_offset = 8 * n * b;
        band.line_offset = 16 * n;
        band.description = "subswath " + std::to_string(k + b);
        d.bands.push_back(band);
    }
    return d;
}

// The subswaths of --scene, in its order: each raster with the scene's
// width and offsets, and as its --subswath text.
std::vector<Subswath> scene_subswaths(const std::string &file, std::vector<std::string> &texts)
{
    cli::SceneSwath s;
    s.path = file;
    std::string error;
    if (!cli::scene::read(file, s.scene, error))
        cli::usage_error(cmd, error);
    std::vector<Subswath> sw;
    // The member index is the loop counter because raster(), swath() and stated() take no argument
    // and depend on it for the subswath they answer for.
    for (s.index = 0; s.index < s.scene.subswaths.size(); ++s.index) {
        Subswath k;
        k.file = s.raster();
        k.range_offset = static_cast<int>(s.swath().mosaic_range_offset);
        k.azimuth_offset = static_cast<int>(s.swath().mosaic_azimuth_offset);
        // width stays cli::unset here; run passes these statements to or_else as the alternative
        // to an explicit WIDTH.
        k.scene = s.stated();
        sw.push_back(k);
        // A scene has no --subswath text, so one is composed for the SUBSWATH_k metadata.
        // Appending it together with the subswath keeps texts parallel to the returned list.
        texts.push_back(k.file + ":" + std::to_string(s.swath().width) + ":" + std::to_string(k.range_offset) + ":" +
                        std::to_string(k.azimuth_offset));
    }
    return sw;
}

// The usage_error calls all stand before out.open(), so a bad command line is refused before
// output begins. The code relies on usage_error not returning: the merge lookup, for one, reads
// m->second right after reporting a failed find.
void run(const MosaicOptions &o)
{
    if (o.subswaths.empty() && o.scene.empty())
        cli::usage_error(cmd, "at least one --subswath is needed");
    if (!o.subswaths.empty() && !o.scene.empty())
        cli::usage_error(cmd, "--subswath and --scene exclude each other: the scene gives every subswath");
    std::vector<Subswath> sw;
    // Starts empty with --scene and is filled by scene_subswaths; otherwise it holds the texts as
    // typed. Either way texts[k] belongs to sw[k].
    std::vector<std::string> texts = o.subswaths;
    if (!o.scene.empty())
        sw = scene_subswaths(o.scene, texts);
    for (const auto &t : o.subswaths)
        sw.push_back(parse_subswath(t));
    const int n = static_cast<int>(sw.size());

    std::vector<int64_t> nazin(n);
    std::vector<std::string> data(n);
    for (int k = 0; k < n; ++k) {
        Subswath &s = sw[k];
        std::string what = "subswath " + std::to_string(k);
        // cli::unset is let through, as resolve_input has yet to settle that width.
        if (s.width != cli::unset && s.width < 1)
            cli::usage_error(cmd, what + ": WIDTH must be at least 1");
        cli::Stated stated;
        stated.width = s.width;
        stated.width_option = what + ": WIDTH";
        const cli::Input in = cli::resolve_input(cmd, what, s.file, stated.or_else(s.scene), {.whole_file = true});
        // The overlaps need the resolved widths of neighbours, so this loop must finish before the
        // one that computes them.
        s.width = in.width();
        nazin[k] = in.length();
        data[k] = in.data;
        // A range offset of at most 0 also keeps the overlap, the left width plus this offset,
        // from exceeding the left subswath. The overlap loop therefore tests just the right one.
        if (s.range_offset > 0)
            cli::usage_error(cmd, what + ": RANGE_OFFSET " + std::to_string(s.range_offset) + " must be <= 0");
        if (s.azimuth_offset > 0)
            cli::usage_error(cmd, what + ": AZIMUTH_OFFSET " + std::to_string(s.azimuth_offset) + " must be <= 0");
    }

    // One element is kept even for a single subswath, so that data() points at a real value.
    std::vector<int> ovflag(n > 1 ? n - 1 : 1, 0);
    // Three subswaths have two overlaps, so --merge may be given 0, 1 or 2 times.
    if (!o.merges.empty() && o.merges.size() != 1 && o.merges.size() != static_cast<size_t>(n - 1))
        cli::usage_error(cmd, "--merge is given " + std::to_string(o.merges.size()) + " times: give it once (for " +
                                  "every overlap) or once per overlap (" + std::to_string(n - 1) + ")");
    for (size_t i = 0; i < o.merges.size(); ++i) {
        auto m = merge_modes.find(o.merges[i]);
        if (m == merge_modes.end())
            cli::usage_error(cmd, "unknown --merge '" + o.merges[i] + "' (nearest, first, second, average, crossfade)");
        if (o.merges.size() == 1)
            std::fill(ovflag.begin(), ovflag.end(), m->second);
        else
            ovflag[i] = m->second;
    }
    if (o.edge < 0)
        cli::usage_error(cmd, "--edge must not be negative");

    // Overlap k spans the last ovr samples of subswath k and the first ovr of
    // subswath k + 1; it must hold both edges and fit in both subswaths.
    int64_t extent = 0;
    for (int k = 0; k < n; ++k) {
        // With widths 1000 and 800 and a second offset of -900, ovr is 1000 - 900 = 100 for k = 0
        // and ovl is 100 for k = 1. The extent grows by 1000 and then by 800 - 100, giving 1700.
        // The 64-bit sums cannot overflow as int sums could.
        int64_t ovl = k > 0 ? sw[k - 1].width + static_cast<int64_t>(sw[k].range_offset) : 0;
        int64_t ovr = k + 1 < n ? sw[k].width + static_cast<int64_t>(sw[k + 1].range_offset) : 0;
        if (k + 1 < n) {
            std::string pair = "overlap of subswaths " + std::to_string(k) + " and " + std::to_string(k + 1) + " (" +
                               std::to_string(ovr) + " samples)";
            // With --edge 0 this still refuses a negative overlap, that is, a gap between
            // neighbours. An overlap of 0 samples, two subswaths that just touch, passes.
            if (ovr < 2 * static_cast<int64_t>(o.edge))
                cli::usage_error(cmd, pair + " is narrower than 2 x --edge (" +
                                          std::to_string(2 * static_cast<int64_t>(o.edge)) + " samples)");
            if (ovr > sw[k + 1].width)
                cli::usage_error(cmd, pair + " is wider than subswath " + std::to_string(k + 1) + " (" +
                                          std::to_string(sw[k + 1].width) + " samples)");
        }
        // No sample may belong to the left and the right overlap at once: a width of 1000 with
        // overlaps of 600 and 500 is refused.
        if (ovl + ovr > sw[k].width)
            cli::usage_error(cmd, "the overlaps of subswath " + std::to_string(k) + " (" + std::to_string(ovl) +
                                      " and " + std::to_string(ovr) + " samples) exceed its width");
        extent += sw[k].width - ovl;
    }
    const bool width_given = o.width_given->count() > 0;
    if (width_given && (o.width < 1 || o.width > INT_MAX))
        cli::usage_error(cmd, "--width must be 1 .. " + std::to_string(INT_MAX));
    int64_t width = width_given ? o.width : extent;
    if (extent > width)
        cli::usage_error(cmd, "the mosaic is " + std::to_string(extent) + " samples wide, more than --width " +
                                  std::to_string(width));
    // A given --width was limited above, so this catches a default width taken from the extent.
    if (width > INT_MAX)
        cli::usage_error(cmd, "the mosaic is " + std::to_string(extent) + " samples wide, more than " +
                                  std::to_string(INT_MAX));

    int64_t needed = 0;
    for (int k = 0; k < n; ++k)
        needed = std::max(needed, nazin[k] - sw[k].azimuth_offset);
    const bool length_given = o.length_given->count() > 0;
    if (length_given && (o.length < 0 || o.length > INT_MAX))
        cli::usage_error(cmd, "--length must be 0 .. " + std::to_string(INT_MAX));
    int64_t length = length_given ? o.length : needed;
    if (length > INT_MAX)
        cli::usage_error(cmd,
                         "the mosaic needs " + std::to_string(length) + " lines, more than " + std::to_string(INT_MAX));
    // This can fail only for a given --length, since the default is the largest of these same
    // sums.
    for (int k = 0; k < n; ++k)
        if (nazin[k] - sw[k].azimuth_offset > length)
            cli::usage_error(cmd, "subswath " + std::to_string(k) + " ends on output line " +
                                      std::to_string(nazin[k] - sw[k].azimuth_offset - 1) + ", beyond --length " +
                                      std::to_string(length));

    const std::vector<std::string> &inputs = data;
    // The overlap files are one set with the mosaic, listed by OUTPUT.log;
    // a run without them removes those of an earlier run.
    const int pairs = o.overlap_files ? n - 1 : 0;
    cli::Outputs out(cmd, o.common);
    const size_t mosaic = out.add(o.output);
    cli::Outputs::Manifest list;
    list.name = o.output + ".log";
    list.recognise = [](const std::string &text) { return text.rfind(manifest_head, 0) == 0; };
    // Reads back the layout composed near the end of run: a heading line, then one file name per
    // line. The two places must change together.
    list.members = [](const std::string &text) {
        std::vector<std::string> names;
        std::istringstream lines(text);
        std::string line;
        std::getline(lines, line);
        while (std::getline(lines, line))
            if (!line.empty())
                names.push_back(line);
        return names;
    };
    out.set(o.output, list, pairs > 0);
    // Samples per record of overlap file k; a file without samples has no sidecar.
    auto merged = [&](int k) { return sw[k].width + static_cast<int64_t>(sw[k + 1].range_offset) - 2 * o.edge; };
    std::vector<size_t> overlaps;
    // overlaps[k] keeps the handle for the later describe() call. The last argument must match the
    // condition on that call.
    for (int k = 0; k < pairs; ++k)
        overlaps.push_back(out.add_member(overlap_name(o.output, k), overlap_file(k), merged(k) > 0 && length > 0));
    out.check(inputs);

    out.open();
    std::vector<std::string> files;
    std::vector<int> nrgin, nrgoff, nazoff;
    std::vector<float> phc;
    for (int k = 0; k < n; ++k) {
        const Subswath &s = sw[k];
        files.push_back(out.input_for_library(data[k]));
        // The cast fits: each overlap lies within the right-hand subswath, so no subswath reaches
        // past the extent, which is at most width and thus INT_MAX.
        nrgin.push_back(static_cast<int>(s.width));
        nrgoff.push_back(s.range_offset);
        nazoff.push_back(s.azimuth_offset);
        phc.push_back(s.phase);
    }
    const std::string output = out.for_library(mosaic);
    out.call([&] {
        // The pointers refer to strings in files, which is complete by now and outlives the call;
        // adding to it later could leave them dangling.
        std::vector<const char *> names;
        for (const auto &f : files)
            names.push_back(f.c_str());
        // The argument after the edge is inverted: 0 has the overlap files written, 1 leaves them
        // out.
        mosaicsubswath(output.c_str(), static_cast<int>(width), static_cast<int>(length), o.edge, pairs > 0 ? 0 : 1, n,
                       names.data(), nrgin.data(), nrgoff.data(), nazoff.data(), phc.data(), ovflag.data());
    });

    cli::Metadata items;
    for (int k = 0; k < n; ++k)
        items.emplace_back("SUBSWATH_" + std::to_string(k), texts[k]);
    for (size_t i = 0; i < o.merges.size(); ++i)
        items.emplace_back(o.merges.size() == 1 ? "MERGE" : "MERGE_" + std::to_string(i), o.merges[i]);
    items.emplace_back("EDGE", std::to_string(o.edge));
    out.describe(mosaic, width, cli::SampleType::cfloat32, cli::made_by(cmd, items));
    for (int k = 0; k < pairs; ++k)
        if (merged(k) > 0 && length > 0)
            out.describe(overlaps[k], overlap_vrt(overlap_name(o.output, k), merged(k), length, k,
                                                  cli::made_by(cmd, {{"MOSAIC", o.output}})));
    // The text is composed even without overlap files and is then just the heading; out.set() was
    // told through pairs > 0 whether there are any.
    std::string text = manifest_head + o.output + "\n";
    for (int k = 0; k < pairs; ++k)
        text += cli::last_component(overlap_name(o.output, k)) + "\n";
    out.manifest(text);
    // Comes last, after the library call, the sidecars and the list.
    out.commit();
}

} // namespace

void add_mosaic(CLI::App &app)
{
    // Shared ownership keeps the options alive after this function returns: CLI11 writes into the
    // fields while parsing, and the callback's copy of the pointer holds them until run has read
    // them.
    auto o = std::make_shared<MosaicOptions>();
    auto *sub = app.add_subcommand(
        "mosaic", "Join adjacent subswath SLCs, given in range order, into one mosaic line by line.\n"
                  "Range: sample 0 of subswath k lies at sample -RANGE_OFFSET(k) of subswath k-1, so the two overlap\n"
                  "in WIDTH(k-1) + RANGE_OFFSET(k) samples; subswath 0 starts at output sample 0.\n"
                  "Azimuth: line 0 of subswath k lies on output line -AZIMUTH_OFFSET(k); on the output lines it does\n"
                  "not cover it contributes zeros. Both offsets are <= 0; the RANGE_OFFSET of the first subswath is\n"
                  "only checked. A PHASE rotates every sample of its subswath by exp(i PHASE) before merging.\n"
                  "In every overlap the first --edge samples come from subswath k and the last --edge from k+1;\n"
                  "the samples between them are merged by the overlap's --merge mode:\n"
                  "  nearest    (0) first half from subswath k, second half from k+1, each falling back to the other\n"
                  "                 where its sample is invalid (a zero part)\n"
                  "  first      (1) always subswath k\n"
                  "  second     (2) always subswath k+1\n"
                  "  average    (3) (A + B) / 2 where both are valid, else A + B\n"
                  "  crossfade  (4) where both are valid, B scaled to the amplitude of A and faded linearly from A\n"
                  "                 to it across the merged samples; else A + B\n"
                  "Output samples beyond the mosaic's extent are 0 + 0i.");
    // The pointer is kept so that --scene can lift the required() below when it is given; run then
    // checks that exactly one of the two was used.
    auto *subswaths =
        sub->add_option("-s,--subswath", o->subswaths,
                        "FILE:WIDTH:RANGE_OFFSET:AZIMUTH_OFFSET[:PHASE], once per subswath in range order: the "
                        "subswath SLC, its samples per line [samples; empty: from its sidecar, as in FILE::0:0], its "
                        "range offset to the previous subswath "
                        "[samples, <= 0], the output line of its first line negated [lines, <= 0] and a phase it is "
                        "rotated by [radians, default 0]")
            ->required()
            ->take_all();
    sub->add_option("-m,--merge", o->merges,
                    "Merge mode of an overlap: nearest, first, second, average or crossfade; once for every "
                    "overlap, or once per overlap in range order (default nearest)")
        ->take_all();
    sub->add_option("-o,--output", o->output, "Mosaic SLC (replaced when the call succeeds)")->required();
    o->width_given =
        sub->add_option("-w,--width", o->width, "Samples per mosaic line [samples] (default: the mosaic's extent)");
    o->length_given = sub->add_option("-l,--length", o->length,
                                      "Mosaic lines [lines] (default: the largest line count minus AZIMUTH_OFFSET)");
    sub->add_option("-e,--edge", o->edge,
                    "Samples at each end of an overlap taken from one subswath without merging [samples] "
                    "(default 0)");
    sub->add_flag("--overlap-files", o->overlap_files,
                  "Write OUTPUT.K-K+1.int beside the mosaic for every pair of neighbours: per mosaic line the "
                  "merged samples of subswath K, then those of K+1, where both are valid (else 0 + 0i); "
                  "OUTPUT.log lists them. Without it, the overlap files an earlier run listed are removed");
    o->common.add(sub);
    sub->add_option("--scene", o->scene,
                    "Scene file of the subswaths (docs/scene-files.md), in place of --subswath: each [[subswath]]'s "
                    "raster with its width, mosaic_range_offset and mosaic_azimuth_offset, in the file's order")
        ->each(cli::not_required({subswaths}));
    cli::finish_help(sub, "varnolt mosaic -o iw12.slc -s iw1.slc::0:0 -s iw2.slc::-300:-12 -m crossfade");
    sub->callback([o]() { run(*o); });
}
