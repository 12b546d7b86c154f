// The geometry of an input raster: its file, width, length, sample type,
// byte order, header and line offset, taken from its sidecar when it has
// one and from the options otherwise, with every rule about inputs in this
// one place (a refusal is one line and exit status 2).
//
// The sidecar of a raster NAME is the first of NAME.vrt (a raw VRT whose
// source is NAME), NAME.hdr and NAME with its extension replaced by .hdr
// (ENVI headers of one band). A raw VRT given as the input stands for its
// source file, in the layout it states; any other VRT, or an ENVI header,
// given as the input is refused. An option that disagrees with the
// sidecar is refused with both values; --length may ask for fewer lines
// than the sidecar describes. Without a sidecar the file must hold whole
// lines of the stated width and form (the last line may lack its
// trailer). Empty inputs are refused.
#pragma once

#include "raster.hpp"

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

namespace cli {

// What the user stated about an input (unset / empty when not given).
struct Stated {
    int64_t width = unset, length = unset;
    std::optional<SampleType> type;
    bool big_endian = false;    // --big-endian given
    bool little_endian = false; // little-endian stated (a scene file's byte order)
    int64_t image_offset = unset, line_offset = unset;
    int64_t lines = unset; // the raster's lines (a scene file's length): the file must have as many
    // The options' names in messages.
    std::string width_option = "--width", length_option = "--length", type_option = "--type",
                big_endian_option = "--big-endian", little_endian_option, image_offset_option = "--image-offset",
                line_offset_option = "--line-offset", lines_option;

    // These values, and those of other where these are not given.
    Stated or_else(const Stated &other) const;
};

// What a scene file states about an input (--scene, cli/scene.hpp): its
// raster, taken when no file is named, and its geometry, taken where the
// options give none.
struct SceneGeometry {
    std::string raster;
    Stated stated;
};

// What a processor reads.
struct Reads {
    bool any_type = false;   // the six sample types; otherwise complex float32 only
    bool input_form = false; // big-endian samples, a header and line trailers
    bool whole_file = false; // the whole file, whatever length is asked (look, mosaic)
};

// A resolved input.
struct Input {
    std::string what;    // "input file", "reference image", ...
    std::string name;    // as the user gave it
    std::string data;    // the file the library reads (a raw VRT's source, else name)
    std::string sidecar; // the sidecar that gave the geometry; "" for none
    Layout layout;       // layout.length: the lines to process

    // "input file NAME", for messages.
    std::string label() const { return what + " " + name; }
    int64_t width() const { return layout.width; }
    int64_t length() const { return layout.length; }
    int byteorder() const { return layout.big_endian ? 1 : 0; }
    int64_t image_offset() const { return layout.image_offset; }
    int64_t line_offset() const { return layout.line_step(); }
};

// Resolves an input of command cmd; refuses (exit status 2) with one line.
Input resolve_input(const std::string &cmd, const std::string &what, const std::string &name, const Stated &stated,
                    const Reads &reads);

// The sidecar of a raster file (not a VRT), when it has one: its path, or "".
std::string find_sidecar(const std::string &raster);

// A window (looks, an estimation window) of value samples or lines must fit
// in the image: "--azimuth-looks 5 is more than the 3 lines of input file X".
void require_window(const std::string &cmd, const std::string &option, int64_t value, int64_t available,
                    const std::string &unit, const Input &in);

// Two inputs of one grid: the same width and length.
void require_same_size(const std::string &cmd, const Input &a, const Input &b);

// The input options of a subcommand: the raster, -w, -l and (for
// processors that read it) the input form.
struct InputOptions {
    std::string name;
    int64_t width = unset, length = unset;
    bool big_endian = false;
    int64_t image_offset = unset, line_offset = unset;
    CLI::Option *option = nullptr; // -i,--input
    SceneGeometry scene;           // what --scene gives

    // -i,--input (or flags) and -w; -l with length; the input form with form.
    void add(CLI::App *app, const std::string &flags, const std::string &help, bool length, bool form);
    // The options' values, then the scene's where they give none.
    Stated stated() const;
    // The raster named, else the scene's.
    const std::string &raster() const { return name.empty() ? scene.raster : name; }
    Input resolve(const std::string &cmd, const Reads &reads, const std::string &what = "input file") const;
};

} // namespace cli
