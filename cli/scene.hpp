// Scene files: one small TOML file per acquisition with its raster geometry
// and timing (docs/scene-files.md). The reader (toml++) checks a file as the
// Python package's reader does, with the same messages word for word: both
// run the cases of tests/data/scene_cases/. The writer gives the text the
// Python writer gives for the same scene. And --scene FILE, --subswath of
// the subcommands: a scene gives an input's raster and geometry and the
// values of options not given on the command line.
#pragma once

#include "geometry.hpp"

#include <CLI/CLI.hpp>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cli {

namespace scene {

constexpr int format_version = 1;
constexpr double speed_of_light = 299792458.0; // [m/s]

// A cubic in the range sample index i of the swath's own lines (0 at its
// first sample): c0 + c1*i + c2*i^2 + c3*i^3.
struct Polynomial {
    std::array<double, 4> c{};
    std::string variable = "range_sample";
};

// One raster of an acquisition (the whole image, or one subswath) with its
// timing; positions are samples and lines of this raster.
struct Swath {
    std::string swath; // its name, "sw1", ... by position when the file gives none
    std::string file;  // as written: relative to the scene file's directory, or absolute
    int64_t width = 0, length = 0;
    std::string sample_type = "fcomplex", byte_order = "little";
    int64_t header_bytes = 0;
    std::optional<int64_t> line_bytes; // none: width * sample size
    double line_rate_hz = 0;           // lines per second of the image
    std::optional<double> radar_prf_hz;
    double carrier_frequency_hz = 0, range_sampling_rate_hz = 0, range_bandwidth_hz = 0;
    Polynomial doppler;                // Doppler centroid [Hz]
    std::optional<Polynomial> fm_rate; // azimuth FM rate [Hz/s], negative
    std::optional<double> bandwidth_fraction;
    // Burst timing in lines (a file's seconds converted): all three or none.
    std::optional<double> burst_length_lines, burst_gap_lines, burst_start_line;
    int64_t mosaic_range_offset = 0, mosaic_azimuth_offset = 0;

    bool burst_mode() const { return burst_length_lines.has_value(); }
};

// One acquisition: its subswaths in range order.
struct Scene {
    std::vector<Swath> subswaths;
    std::string name;
    std::optional<std::string> truth; // a file of its own, relative to the scene file's directory
    std::string directory;            // where relative names are resolved ("": as they are)

    std::string path_of(const std::string &name) const;
    std::string raster(size_t k) const { return path_of(subswaths[k].file); }
};

// Reads and checks a scene file: false with error "scene file PATH: REASON"
// when it cannot be used. Relative names are resolved from its directory.
bool read(const std::string &path, Scene &scene, std::string &error);

// The text of a scene: every field with a value, defaults included; a field
// equal in every subswath once, at the top level.
std::string text(const Scene &scene);

// A number as the scene files and the host's options write it: the
// shortest text that reads back to the same double, in the form Python's
// repr gives it (1450.0, 1e-05, 1e+16).
std::string number(double v);
// A string in TOML's basic form, with its escapes.
std::string toml_string(const std::string &s);

} // namespace scene

// The chosen swath of a scene file, for a subcommand.
struct SceneSwath {
    std::string path; // the scene file as given
    scene::Scene scene;
    size_t index = 0;

    const scene::Swath &swath() const { return scene.subswaths[index]; }
    std::string raster() const { return scene.raster(index); }
    // "scene file PATH", with ", subswath NAME" when the scene has several.
    std::string label() const;
    // What the scene states about its raster, each value named as the
    // scene's in messages ("scene file S: width 320 disagrees with ...").
    Stated stated() const;
};

// Reads a scene file for subcommand cmd (refused with the reader's line,
// exit status 2) and chooses its subswath: choice names one, else counts
// it from 1; a scene of one swath needs no choice.
SceneSwath choose_swath(const std::string &cmd, const std::string &file, const std::string &choice);

// What one option takes from a scene's swath: its text as it would be
// typed, or nothing when the scene does not give it (field names it).
struct SceneValue {
    std::string option; // "--prf"
    std::string field;  // "line_rate_hz"
    std::function<std::optional<std::string>(const scene::Swath &)> text;
};
// The option texts of scene values.
std::optional<std::string> text_of(double v);
std::optional<std::string> text_of(const std::optional<double> &v);
std::optional<std::string> text_of(const std::optional<scene::Polynomial> &p);
// --prf and --doppler from the swath's line rate and Doppler centroid.
std::vector<SceneValue> line_rate_and_doppler();
// The burst timing of mbf and extract-burst: --prf, --bandwidth-fraction,
// --burst-length, --burst-gap, --burst-start, --fm-rate and --doppler.
std::vector<SceneValue> burst_timing();

// A callback of an option that frees the options given from being
// required (the option gives them): run when the command line is parsed,
// before the parser checks what is required.
std::function<void(const std::string &)> not_required(std::vector<CLI::Option *> options);

// --scene FILE and --subswath NAME|INDEX of a subcommand. With --scene the
// options a scene may give are not required by the parser; apply() gives
// them before the run, or refuses a call in which neither gives one.
class SceneOption {
  public:
    // input: the subcommand's raster option and where the scene's raster
    // and geometry go (none: the scene gives values only).
    void add(CLI::App *sub, const std::string &help, CLI::Option *input, SceneGeometry *geometry,
             std::vector<SceneValue> values);
    // With --scene, the chosen swath gives the raster and geometry and
    // each value not given on the command line (as if typed). A value
    // needed and given by neither is refused, naming the missing field.
    void apply(const std::string &cmd);
    bool given() const { return swath_.has_value(); }
    // --subswath also chooses in another scene of the call (may be given without --scene).
    bool choice_for_others = false;
    const SceneSwath &swath() const { return *swath_; }
    const std::string &choice() const { return choice_; }
    // Gives option its text as if typed, when it was not given.
    void give(const std::string &option, const std::string &text) const;
    // An option needed and not given: refused, naming the field the scene lacks.
    [[noreturn]] void refuse_missing(const std::string &cmd, const std::string &option, const std::string &field) const;

  private:
    CLI::App *sub_ = nullptr;
    CLI::Option *input_ = nullptr;
    SceneGeometry *geometry_ = nullptr;
    std::vector<SceneValue> values_;
    std::vector<bool> required_;
    std::string file_, choice_;
    std::optional<SceneSwath> swath_;
};

} // namespace cli
