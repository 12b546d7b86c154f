// Shared pieces of the varnolt command-line host: its own checks (one line
// on standard error, exit status 2, nothing created), the options every
// subcommand has, coefficient lists and the help's closing lines.
#pragma once

#include "geometry.hpp"
#include "raster.hpp"
#include "sidecar.hpp"

#include <CLI/CLI.hpp>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace cli {

// "varnolt CMD: error: MSG" on standard error, exit status 2.
[[noreturn]] void usage_error(const std::string &cmd, const std::string &msg);

// Why an input cannot be read, in the operating system's words ("No such
// file or directory", "Is a directory", ...); "" when it is a regular
// file that can be read.
std::string input_problem(const std::string &path);
// The input exists, is a regular file and can be read; otherwise the
// refusal names the operating system's reason.
void require_input_file(const std::string &cmd, const std::string &path, const std::string &what = "input file");
// The last component of a path (the name of the file in its directory).
std::string last_component(const std::string &path);
// The first n bytes of a file (fewer when it is shorter or cannot be read).
std::string read_head(const std::string &path, size_t n);
// Bytes in a file, or -1 when it cannot be stat'ed.
int64_t file_size(const std::string &path);

// Writes NAME.vrt beside a plain raster of the given width (through a
// temporary and a rename), its length the whole lines the file holds;
// exit status 1 when it cannot.
void write_vrt(const std::string &raster, int64_t width, SampleType t, const Metadata &metadata = {});

// Options every subcommand has: -q/--quiet and the sidecars of its outputs.
struct Common {
    bool quiet = false;
    std::string sidecar = "vrt"; // vrt, envi, both or none
    bool no_vrt = false;         // --no-vrt: none
    void add(CLI::App *app);
    bool vrt() const { return !no_vrt && (sidecar == "vrt" || sidecar == "both"); }
    bool envi() const { return !no_vrt && (sidecar == "envi" || sidecar == "both"); }
    // ENVI has no signed 8-bit type: --sidecar envi or both is refused for it.
    void require_sidecar_type(const std::string &cmd, SampleType t) const;
    // Writes the chosen sidecars of a raster written outside a library call
    // (the simulator's files); exit status 1 when it cannot.
    void write_sidecars(const std::string &raster, int64_t width, SampleType t, const Metadata &metadata) const;
};

// The help of a subcommand ends with one example and the exit statuses
// (after any footer it has): those of a processor's call unless statuses
// gives others (lines "  N  what").
void finish_help(CLI::App *sub, const std::string &example, const std::string &statuses = "");

// The first range sample 0 .. width-1 at which the FM-rate polynomial ka
// (evaluated as the burst-mode processors evaluate it) is not negative and
// finite, or -1 when it is negative over the whole line.
int64_t first_non_negative_fm_rate(const std::vector<float> &ka, int64_t width);

// "c0,c1,...": 1 to n numbers, the coefficients not given are 0; n numbers
// are returned.
std::vector<float> parse_floats(const std::string &cmd, const std::string &option, const std::string &text, size_t n);

// Metadata of how an output was made: PROCESSOR and the items given.
Metadata made_by(const std::string &cmd, const Metadata &items);
// A parameter as metadata text: the shortest decimal that reads back as
// the same 32-bit float.
std::string number_text(float v);
// Coefficients as metadata text: "c0,c1,...".
std::string numbers_text(const std::vector<float> &v);

} // namespace cli

// One registration function per subcommand.
void add_look(CLI::App &app);
void add_rg_filter(CLI::App &app);
void add_resamp(CLI::App &app);
void add_mbf(CLI::App &app);
void add_extract_burst(CLI::App &app);
void add_mosaic(CLI::App &app);
void add_offsets(CLI::App &app);
void add_interferogram(CLI::App &app);
void add_coherence(CLI::App &app);
void add_quicklook(CLI::App &app);
void add_simulate(CLI::App &app);
void add_demo(CLI::App &app);
