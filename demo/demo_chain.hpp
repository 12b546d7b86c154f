// The chain of varnolt demo: stages with their inputs and outputs, in
// child processes for library calls, and the report against the truth.
#pragma once

#include "demo_json.hpp"
#include "demo_util.hpp"
#include "sim_scene.hpp"

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace demo {

using J = json::Value;

// Looks of the interferograms and coherence, and of the split-spectrum estimate.
constexpr int rl = 4, al = 16;
constexpr int rl_split = 8, al_split = 32;
// Taps of the range sub-band filters.
constexpr int sub_nfilter = 65;

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
double median(std::vector<double> v);
std::string sw_name(size_t k);

// Stages run in order; a stage runs when every file it needs was made by a
// stage that succeeded, and is reported as skipped otherwise.
class Chain {
  public:
    Chain(std::string dir, sim::Scene scene) : dir_(std::move(dir)), s_(std::move(scene)) {}

    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    bool have(const std::string &name) const { return good_.count(name) != 0; }
    bool all_ok() const { return failures_ == 0; }
    const sim::Scene &scene() const { return s_; }

    // A library call in a child process, run in the output directory, with
    // an OpenMP team of at most max_threads.
    bool library(const std::string &name, const std::vector<std::string> &needs, const std::vector<std::string> &makes,
                 const std::function<void()> &fn, int max_threads = 2);
    // The demo's own computation (no library call that can end the process);
    // fn returns "" or the reason of its failure.
    bool own(const std::string &name, const std::vector<std::string> &needs, const std::vector<std::string> &makes,
             const std::function<std::string()> &fn);

    J stages_json() const { return stages_; }
    const std::vector<std::pair<std::string, double>> &times() const { return times_; }

  private:
    bool ready(const std::string &name, const std::vector<std::string> &needs);
    bool finish(const std::string &name, const std::vector<std::string> &makes, bool ok, double sec,
                const std::string &err);

    std::string dir_;
    sim::Scene s_;
    std::set<std::string> good_;
    J stages_ = J::array();
    std::vector<std::pair<std::string, double>> times_;
    int index_ = 0, failures_ = 0;
};

// What extract_burst wrote in its log.
struct BurstLog {
    bool ok = false;
    double first_line = 0, first_bsl = 0;
    int length = 0, count = 0;
    std::vector<int> offsets;
};

// Per subswath: the parameters a radar engineer takes from the metadata.
struct SwParams {
    float ka_ref[4], ka_sec[4], dop_ref[4], dop_sec[4], dop_sec_on_ref[4], dop_ref_on_sec[4], rg[10], az[10];
    double rg_centre; // range offset at the subswath centre [samples]
};

// Geometry of the multilooked mosaic.
struct MosaicLayout {
    std::vector<int> nrgin, nrgoff;
    int width = 0, lines = 0;
};

// Prints the report and writes demo_report.json and demo_report.txt;
// returns the demo's exit status (1 when a stage failed or was skipped).
// fringe: what each subswath's fringe rate moved the burst offset by.
int report(const Chain &ch, const std::string &dir, const std::vector<SwParams> &P, const std::vector<BurstLog> &bursts,
           const std::vector<FringeRate> &fringe, const MosaicLayout &m, float sub_bw, float sub_fc);

} // namespace demo
