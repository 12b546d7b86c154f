// varnolt demo: simulate a burst-mode pair with known truth, run the
// processors on it as a radar engineer would, and measure the results
// against the truth.
#include "common.hpp"
#include "demo_json.hpp"
#include "demo_util.hpp"
#include "sim_scene.hpp"

#include "varnolt.h"


#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;
using demo::cdouble;
using demo::cfloat;
using demo::Raster;
using J = json::Value;

namespace {

constexpr double pi = 3.14159265358979323846;
// Name of the file that marks a directory as the demo's own. prepare_dir empties a directory only
// when it finds this file there, and writes it anew for the next run.
const char *const marker = ".varnolt-demo";

struct DemoOptions {
    std::string dir = "demo-out";
    uint64_t seed = 1;
    std::string size = "small";
};

// Looks of the interferograms and coherence, and of the split-spectrum estimate.
constexpr int rl = 4, al = 16;
// 256 looks per window against 64 above. The split-spectrum estimate multiplies the phase noise of
// the sub-bands many times over, so it needs more averaging than the plain interferogram.
constexpr int rl_split = 8, al_split = 32;

// The attribute lets the compiler check the arguments against the format. The result is cut at 511
// characters, which a long report line has to stay below.
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// The processors take single-precision coefficient arrays. The caller's array needs room for 4
// values here and for 10 in the two-dimensional overload below.
void to_float(const sim::Poly1 &p, float *c)
{
    for (int i = 0; i < 4; ++i)
        c[i] = static_cast<float>(p.c[i]);
}

void to_float(const sim::Poly2 &p, float *c)
{
    for (int i = 0; i < 10; ++i)
        c[i] = static_cast<float>(p.c[i]);
}

// Takes its own copy because nth_element reorders the values. With an even count the upper of the
// two middle values is returned: 1, 2, 3, 4 gives 3. An empty list gives NaN, which the coherence
// table shows as n/a.
double median(std::vector<double> v)
{
    if (v.empty())
        return std::nan("");
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

// ------------------------------------------------------------------ the chain

class Chain {
public:
    // Runs the stages one after another and keeps account of them. Each stage names the files it
    // needs and the files it makes; a successful stage adds its files to good_, and a stage whose
    // needs are not all there is skipped. A failure therefore stops only the stages that build on
    // it, and the rest of the chain still runs.
    Chain(std::string dir, sim::Scene scene) : dir_(std::move(dir)), s_(std::move(scene)) {}

    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    // Asks whether a successful stage has claimed the file, not whether it exists on disk, so a
    // partial file left by a failed stage counts as missing.
    bool have(const std::string &name) const { return good_.count(name) != 0; }
    bool have_all(const std::vector<std::string> &names) const
    {
        return std::all_of(names.begin(), names.end(), [&](const std::string &n) { return have(n); });
    }
    // Skipped stages count as failures too, so this is true only if each stage has run and
    // succeeded.
    bool all_ok() const { return failures_ == 0; }
    const sim::Scene &scene() const { return s_; }

    // A library call in a child process, run in the output directory.
    bool library(const std::string &name, const std::vector<std::string> &needs, const std::vector<std::string> &makes,
                 const std::function<void()> &fn, int max_threads = 2)
    {
        if (!ready(name, needs))
            return false;
        std::string log = path(log_name(name));
        // fn runs in the child, so anything it assigns in memory is lost to the parent; results
        // come back as files in dir_. File names inside fn are relative to that directory, while
        // code in the parent has to go through path().
        demo::StageResult r = demo::run_stage(fn, dir_, log, max_threads);
        return finish(name, makes, r.ok, r.seconds, r.ok ? "" : describe(r, log_name(name)));
    }

    // The demo's own computation (no library call that can end the process).
    bool own(const std::string &name, const std::vector<std::string> &needs, const std::vector<std::string> &makes,
             const std::function<std::string()> &fn)
    {
        if (!ready(name, needs))
            return false;
        auto t0 = std::chrono::steady_clock::now();
        // fn reports through its text: an empty string means success, anything else is the error
        // message. It runs in this process, so it uses path() for its files.
        std::string err = fn();
        double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return finish(name, makes, err.empty(), sec, err);
    }

    J stages_json() const { return stages_; }
    const std::vector<std::pair<std::string, double>> &times() const { return times_; }

private:
    static std::string log_name(const std::string &stage)
    {
        // Replaces each character that is not a letter or digit, so "resamp sw1 secondary (mbf)"
        // becomes log_resamp_sw1_secondary__mbf_.txt. Stage names must still differ after this, or
        // two stages would share a log. The cast is needed because isalnum is undefined for
        // negative char values.
        std::string n = "log_";
        for (char c : stage)
            n += (std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
        return n + ".txt";
    }

    static std::string describe(const demo::StageResult &r, const std::string &log)
    {
        // status holds a signal number or an exit status depending on signaled, so the two are
        // worded apart.
        std::string m = r.signaled ? fmt("killed by signal %d", r.status) : fmt("exit status %d", r.status);
        if (!r.message.empty())
            m += ": " + r.message;
        if (r.message.find("not available in this build") != std::string::npos)
            m += " (this build has only a placeholder for that processor)";
        return m + " [log: " + log + "]";
    }

    bool ready(const std::string &name, const std::vector<std::string> &needs)
    {
        // Counted before the check, so that skipped stages take a number as well and the numbering
        // stays the same whichever stages fail.
        ++index_;
        for (const std::string &n : needs)
            if (!have(n)) {
                // The first missing file is enough to skip the stage; it is the one named in the
                // output and in the report.
                std::printf("[%2d] %-44s skipped (needs %s)\n", index_, name.c_str(), n.c_str());
                stages_.push_back(J{{"stage", name}, {"status", "skipped"}, {"needs", n}});
                ++failures_;
                return false;
            }
        // Leaves the line open for finish to complete with the result. The flush shows the stage
        // while it runs and leaves no buffered text for a forked child to print again.
        std::printf("[%2d] %-44s ", index_, name.c_str());
        std::fflush(stdout);
        return true;
    }

    bool finish(const std::string &name, const std::vector<std::string> &makes, bool ok, double sec,
                const std::string &err)
    {
        // Only success registers the made files and the time. A failed stage keeps its seconds in
        // stages_, but does not enter the totals built from times_.
        if (ok) {
            for (const std::string &m : makes)
                good_.insert(m);
            std::printf("ok   %7.2f s\n", sec);
            stages_.push_back(J{{"stage", name}, {"status", "ok"}, {"seconds", sec}});
            times_.push_back({name, sec});
        } else {
            std::printf("FAILED after %.2f s\n     %s\n", sec, err.c_str());
            stages_.push_back(J{{"stage", name}, {"status", "failed"}, {"seconds", sec}, {"error", err}});
            ++failures_;
        }
        std::fflush(stdout);
        return ok;
    }

    std::string dir_;
    sim::Scene s_;
    // Names relative to dir_, as the stages give them in makes; this set is what decides whether a
    // later stage runs.
    std::set<std::string> good_;
    J stages_ = J::array();
    std::vector<std::pair<std::string, double>> times_;
    int index_ = 0, failures_ = 0;
};

// ------------------------------------------------------------------ products

std::string sw_name(size_t k)
{
    // Indices count from 0 and names from 1, so index 0 is sw1.
    return "sw" + std::to_string(k + 1);
}

// Interferogram and the two intensities, zero wherever either image is.
std::string interferogram(const Chain &c, const std::string &a, const std::string &b, int width,
                          const std::string &ifg, const std::string &p1, const std::string &p2)
{
    // Returns an empty string on success, as Chain::own expects. Empty names for p1 and p2 leave
    // the intensities unwritten, which the sub-band interferograms use.
    Raster ra, rb;
    if (!demo::read_complex(c.path(a), width, ra) || !demo::read_complex(c.path(b), width, rb))
        return "cannot read " + a + " or " + b;
    if (ra.v.size() != rb.v.size())
        return a + " and " + b + " differ in size";
    std::vector<cfloat> z(ra.v.size());
    std::vector<float> q1(ra.v.size()), q2(ra.v.size());
    for (size_t i = 0; i < z.size(); ++i) {
        cfloat x = ra.v[i], y = rb.v[i];
        // Zero stands for a missing sample. The product and both powers are dropped together, so
        // that the multilooked sums run over the same samples; a power kept without its partner
        // would enlarge the denominator and lower the coherence.
        if (x == cfloat(0, 0) || y == cfloat(0, 0)) {
            z[i] = 0;
            q1[i] = q2[i] = 0;
            continue;
        }
        z[i] = cfloat(cdouble(x) * std::conj(cdouble(y)));
        q1[i] = std::norm(x);
        q2[i] = std::norm(y);
    }
    // 8 bytes for a complex float and 4 for a float. The byte counts must follow the element types
    // of z, q1 and q2.
    if (!demo::write_bytes(c.path(ifg), z.data(), z.size() * 8) ||
        (!p1.empty() && !demo::write_bytes(c.path(p1), q1.data(), q1.size() * 4)) ||
        (!p2.empty() && !demo::write_bytes(c.path(p2), q2.data(), q2.size() * 4)))
        return "cannot write " + ifg;
    cli::write_vrt(c.path(ifg), width, cli::SampleType::cfloat32);
    if (!p1.empty())
        cli::write_vrt(c.path(p1), width, cli::SampleType::float32);
    if (!p2.empty())
        cli::write_vrt(c.path(p2), width, cli::SampleType::float32);
    return "";
}

// Multilooked interferogram and intensities -> coherence (float) and the
// complex coherence (modulus the coherence, phase the interferogram's).
std::string coherence(const Chain &c, const std::string &ifg_ml, const std::string &p1_ml, const std::string &p2_ml,
                      int width, const std::string &coh, const std::string &cc)
{
    Raster z;
    std::vector<float> a, b;
    if (!demo::read_complex(c.path(ifg_ml), width, z) || !demo::read_floats(c.path(p1_ml), a) ||
        !demo::read_floats(c.path(p2_ml), b) || a.size() != z.v.size() || b.size() != z.v.size())
        return "cannot read the multilooked products";
    std::vector<float> g(z.v.size());
    std::vector<cfloat> k(z.v.size());
    for (size_t i = 0; i < g.size(); ++i) {
        double d = std::sqrt(static_cast<double>(a[i]) * b[i]);
        // With intensities 4 and 9 the denominator is 6, and an interferogram value of modulus 3
        // gives a coherence of 0.5. Windows without data keep the zero that the vectors start
        // with, and the median and the phase statistics later pass over zeros.
        if (d > 0 && z.v[i] != cfloat(0, 0)) {
            cdouble v = cdouble(z.v[i]) / d;
            g[i] = static_cast<float>(std::abs(v));
            k[i] = cfloat(v);
        }
    }
    if (!demo::write_bytes(c.path(coh), g.data(), g.size() * 4) || !demo::write_bytes(c.path(cc), k.data(), k.size() * 8))
        return "cannot write " + coh;
    cli::write_vrt(c.path(coh), width, cli::SampleType::float32);
    cli::write_vrt(c.path(cc), width, cli::SampleType::cfloat32);
    return "";
}

void look_call(const std::string &in, const std::string &out, int64_t width, int r, int a, cli::SampleType t, int squares)
{
    // The names go to the library as they are, without path(), so this has to be called from
    // inside a Chain::library callback, which runs in the output directory.
    look(in.c_str(), out.c_str(), width, r, a, cli::type_code(t), squares, 1);
}

// ------------------------------------------------------------------ extract_burst log

struct BurstLog {
    // Set only by the line with the total number of bursts, so a log that lacks it leaves the
    // whole record unused. offsets[n - 1] belongs to burst n.
    bool ok = false;
    double first_line = 0, first_bsl = 0;
    int length = 0, count = 0;
    std::vector<int> offsets;
};

BurstLog read_burst_log(const std::string &path)
{
    BurstLog b;
    std::ifstream f(path);
    std::string line;
    // sscanf gives 1 only when the literal text up to the number has matched, so each log line is
    // tried against the known wordings in turn and other lines fall through. A log that cannot be
    // opened yields no lines, and ok stays false.
    while (std::getline(f, line)) {
        double x;
        int n;
        if (std::sscanf(line.c_str(), "line number of first line of first output burst in original SLC (1.0/prf): %lf", &x) == 1)
            b.first_line = x;
        else if (std::sscanf(line.c_str(), "bsl of first output burst: %lf", &x) == 1)
            b.first_bsl = x;
        else if (std::sscanf(line.c_str(), "output burst length: %d", &n) == 1)
            b.length = n;
        else if (std::sscanf(line.c_str(), "offset from first burst: %d", &n) == 1)
            b.offsets.push_back(n);
        else if (std::sscanf(line.c_str(), "total number of bursts extracted: %d", &n) == 1) {
            b.count = n;
            b.ok = true;
        }
    }
    return b;
}

// ------------------------------------------------------------------ directory

void prepare_dir(const std::string &dir)
{
    const std::string cmd = "demo";
    std::error_code ec;
    if (fs::exists(dir, ec)) {
        if (!fs::is_directory(dir, ec))
            cli::usage_error(cmd, dir + " exists and is not a directory");
        // An empty directory is accepted without the marker. One with contents must carry it,
        // since the loop below deletes the files it finds there.
        bool empty = fs::is_empty(dir, ec);
        if (!empty && !fs::exists(fs::path(dir) / marker, ec))
            cli::usage_error(cmd, "output directory " + dir + " exists and was not written by varnolt demo (no " +
                                      marker + "); choose another --output-dir or remove it");
        // A directory of an earlier run: its files go (subdirectories stay).
        for (const auto &e : fs::directory_iterator(dir, ec))
            if (e.is_regular_file(ec) || e.is_symlink(ec))
                fs::remove(e.path(), ec);
    } else {
        fs::create_directories(dir, ec);
        if (ec)
            cli::usage_error(cmd, "cannot create output directory " + dir + ": " + ec.message());
    }
    // The marker is a regular file and went with the others above, so it is written again. Doing
    // it before any stage starts means that a run cut short can be repeated in the same directory.
    std::ofstream m(fs::path(dir) / marker);
    m << "written by varnolt demo; the next run replaces the files of this directory\n";
    if (!m)
        cli::usage_error(cmd, "cannot write in output directory " + dir);
}

// ------------------------------------------------------------------ run

int run_demo(const DemoOptions &o)
{
    // The run has two halves: the stages, which write files through ch, and the report, which
    // reads those files back and leaves out what is missing. The directory has to be prepared
    // first, because this step deletes the files of an earlier run.
    prepare_dir(o.dir);
    sim::SceneOptions so;
    so.seed = o.seed;
    so.size = o.size;
    const sim::Scene s = sim::make_scene(so);
    Chain ch(o.dir, s);
    const size_t nsw = s.swaths.size();
    const float prf = static_cast<float>(s.prf), frac = static_cast<float>(s.prf_frac);
    const float nb = static_cast<float>(s.nb), nbg = static_cast<float>(s.nbg);
    // T is the time between two lines in seconds and B the processed Doppler band in Hz; both stay
    // in double precision for the truth figures, while the processors get the float values above.
    const double T = 1.0 / s.prf, B = s.prf * s.prf_frac;

    std::printf("varnolt demo: the burst-mode chain on a simulated scene with known truth (seed %llu)\n",
                static_cast<unsigned long long>(s.seed));
    std::printf("  scene: %zu subswaths of %d lines x %d samples; prf %.0f Hz, processed band %.0f Hz; bursts of %.0f lines "
                "every %.0f;\n         burst offset %.1f lines; SNR %.0f dB; output in %s/\n\n",
                nsw, s.swaths[0].naz, s.swaths[0].nrg, s.prf, B, s.nb, s.cycle(), s.swaths[0].nboff, s.snr_db,
                o.dir.c_str());

    // ---- simulate
    std::vector<std::string> slcs;
    // Both images of each subswath and the scene description are the products of the first stage.
    // If the simulation fails, none of them is registered, and the stages that need them are
    // skipped.
    for (const auto &w : s.swaths) {
        slcs.push_back(w.ref.file);
        slcs.push_back(w.sec.file);
    }
    slcs.push_back("scene.json");
    // The directory is given as a dot because the callback runs inside the output directory. This
    // stage is allowed 8 threads where the others keep the default of 2.
    ch.library("simulate", {}, slcs, [&]() { sim::simulate(
            s, ".", false, [](const std::string &p, int w) { cli::write_vrt(p, w, cli::SampleType::cfloat32); }, false);
    }, 8);

    // Per subswath: the parameters a radar engineer takes from the metadata.
    struct SwParams {
        float ka_ref[4], ka_sec[4], dop_ref[4], dop_sec[4], dop_sec_on_ref[4], dop_ref_on_sec[4], rg[10], az[10];
        double rg_centre;
    };
    // Filled completely before the first stage uses it. The callbacks and the report sections
    // refer to its elements, so it must not be resized afterwards.
    std::vector<SwParams> P(nsw);
    for (size_t k = 0; k < nsw; ++k) {
        const auto &w = s.swaths[k];
        SwParams &p = P[k];
        // The range offset at the middle of the image stands for the whole subswath when a Doppler
        // polynomial is moved from one image's samples to the other's.
        p.rg_centre = w.rgoff(0.5 * w.nrg, 0.5 * w.naz);
        to_float(w.ref.kacoeff, p.ka_ref);
        to_float(w.sec.kacoeff, p.ka_sec);
        to_float(w.ref.dopcoeff, p.dop_ref);
        to_float(w.sec.dopcoeff, p.dop_sec);
        // The other acquisition's Doppler centroid on this image's range samples.
        to_float(w.sec.dopcoeff.shifted(p.rg_centre), p.dop_sec_on_ref);
        // The way back takes the other sign: with rg_centre 3, reference sample 100 corresponds to
        // secondary sample 103, and secondary sample 103 to reference sample 100.
        to_float(w.ref.dopcoeff.shifted(-p.rg_centre), p.dop_ref_on_sec);
        to_float(w.rgoff, p.rg);
        to_float(w.azoff, p.az);
    }

    // ---- extract_burst of the reference
    std::vector<BurstLog> bursts(nsw);
    for (size_t k = 0; k < nsw; ++k) {
        const auto &w = s.swaths[k];
        const std::string sw = sw_name(k), prefix = "ref_" + sw + "_burst";
        const SwParams &p = P[k];
        // No products are declared, because the number of burst files is known only from the log
        // read afterwards; the report tries each file when it gets there. 8 * nrg is the size in
        // bytes of one line of complex floats, widened to 64 bits before the multiplication.
        bool ok = ch.library("extract_burst " + sw + " reference", {w.ref.file}, {}, [&]() {
            extract_burst(w.ref.file.c_str(), prefix.c_str(), w.nrg, w.naz, prf, frac, nb, nbg, static_cast<float>(w.ref.bsl),
                          p.ka_ref, p.dop_ref, 1.0f, 0.0f, 0, 0, 8 * static_cast<int64_t>(w.nrg));
        });
        std::error_code ec;
        // The log has the same name for each subswath, so it is moved aside before the next call
        // can replace it. This happens after a failed call too, which keeps whatever was logged.
        if (fs::exists(ch.path("extract_burst.txt"), ec))
            fs::rename(ch.path("extract_burst.txt"), ch.path("extract_burst_" + sw + ".txt"), ec);
        if (ok) {
            bursts[k] = read_burst_log(ch.path("extract_burst_" + sw + ".txt"));
            // File numbers start at 1 and have at least two digits, so the first burst is in a
            // file ending in _01.slc.
            for (int n = 1; n <= bursts[k].count; ++n) {
                std::string f = prefix + fmt("_%02d.slc", n);
                if (fs::exists(ch.path(f), ec))
                    cli::write_vrt(ch.path(f), w.nrg, cli::SampleType::cfloat32);
            }
        }
    }

    // ---- mbf of both acquisitions against each other
    for (size_t k = 0; k < nsw; ++k) {
        const auto &w = s.swaths[k];
        const std::string sw = sw_name(k);
        const SwParams &p = P[k];
        const std::string rm = "ref_" + sw + "_mbf.slc", sm = "sec_" + sw + "_mbf.slc";
        // Each image is filtered with its own FM rate and Doppler centroid plus the other image's
        // centroid, moved onto its own range samples.
        if (ch.library("mbf " + sw + " reference", {w.ref.file}, {rm}, [&]() {
                mbf(w.ref.file.c_str(), rm.c_str(), w.nrg, w.naz, prf, frac, nb, nbg, static_cast<float>(w.nboff),
                    static_cast<float>(w.ref.bsl), p.ka_ref, p.dop_ref, p.dop_sec_on_ref, 0, 0, 8 * static_cast<int64_t>(w.nrg));
            }))
            cli::write_vrt(ch.path(rm), w.nrg, cli::SampleType::cfloat32);
        // The same call with the roles exchanged. The burst offset changes its sign because it is
        // now seen from the secondary: 20 lines for the reference is -20 here.
        if (ch.library("mbf " + sw + " secondary", {w.sec.file}, {sm}, [&]() {
                mbf(w.sec.file.c_str(), sm.c_str(), w.nrg, w.naz, prf, frac, nb, nbg, static_cast<float>(-w.nboff),
                    static_cast<float>(w.sec.bsl), p.ka_sec, p.dop_sec, p.dop_ref_on_sec, 0, 0, 8 * static_cast<int64_t>(w.nrg));
            }))
            cli::write_vrt(ch.path(sm), w.nrg, cli::SampleType::cfloat32);
    }

    // ---- resamp of the secondary onto the reference grid, with and without mbf
    for (size_t k = 0; k < nsw; ++k) {
        const auto &w = s.swaths[k];
        const std::string sw = sw_name(k);
        const SwParams &p = P[k];
        // v = 0 is the pair as simulated and v = 1 the pair after mbf. The later loops over v use
        // the same meaning, with the suffix _mbf on the file names.
        for (int v = 0; v < 2; ++v) {
            std::string in = v ? "sec_" + sw + "_mbf.slc" : w.sec.file;
            std::string out = v ? "rsec_" + sw + "_mbf.slc" : "rsec_" + sw + ".slc";
            if (ch.library(std::string("resamp ") + sw + (v ? " secondary (mbf)" : " secondary"), {in}, {out}, [&]() {
                    resamp(in.c_str(), out.c_str(), "fake", "fake", w.nrg, w.naz, w.nrg, w.naz, prf, p.dop_sec, p.rg, p.az,
                           0.0f, 0, 0, 8 * static_cast<int64_t>(w.nrg), 0);
                }))
                cli::write_vrt(ch.path(out), w.nrg, cli::SampleType::cfloat32);
        }
    }

    // ---- rg_filter into two range sub-bands (the mbf pair)
    const float sub_bw = static_cast<float>(s.range_bw / 3), sub_fc = static_cast<float>(s.range_bw / 3);
    for (size_t k = 0; k < nsw; ++k) {
        const auto &w = s.swaths[k];
        const std::string sw = sw_name(k);
        // The secondary is taken after resampling, so that the sub-band images of both
        // acquisitions already lie on the reference grid and can be multiplied sample by sample.
        for (const char *who : {"ref", "rsec"}) {
            std::string in = std::string(who) + "_" + sw + "_mbf.slc";
            std::string lo = std::string(who) + "_" + sw + "_low.slc", hi = std::string(who) + "_" + sw + "_high.slc";
            if (ch.library("rg_filter " + sw + " " + who + " (mbf)", {in}, {lo, hi}, [&]() {
                    const char *outs[2] = {lo.c_str(), hi.c_str()};
                    // Each sub-band is a third of the range bandwidth wide and centred a third
                    // away from the middle. A bandwidth of 0.9 gives bands from -0.45 to -0.15 and
                    // from 0.15 to 0.45; the middle third is given up to keep the two centres far
                    // apart.
                    float bw[2] = {sub_bw, sub_bw}, fc[2] = {-sub_fc, sub_fc};
                    rg_filter(in.c_str(), w.nrg, w.naz, 2, outs, bw, fc, 129, 1024, 3.0f, 1, 0.0f, 0, 0,
                              8 * static_cast<int64_t>(w.nrg));
                })) {
                cli::write_vrt(ch.path(lo), w.nrg, cli::SampleType::cfloat32);
                cli::write_vrt(ch.path(hi), w.nrg, cli::SampleType::cfloat32);
            }
        }
    }

    // ---- interferograms, multilooking, coherence
    for (size_t k = 0; k < nsw; ++k) {
        const auto &w = s.swaths[k];
        const std::string sw = sw_name(k);
        // Widths of the multilooked files, with an incomplete last window left out: 1002 samples
        // at 4 looks give 250. The files carry no width of their own, so each reader below has to
        // use the same division.
        const int mlw = w.nrg / rl, mlws = w.nrg / rl_split;
        for (int v = 0; v < 2; ++v) {
            const std::string sfx = v ? "_mbf" : "";
            // Without mbf the reference is the simulated file itself, whereas the secondary is the
            // resampled one in both cases.
            const std::string a = v ? "ref_" + sw + "_mbf.slc" : w.ref.file, b = "rsec_" + sw + sfx + ".slc";
            const std::string ifg = "ifg_" + sw + sfx + ".int", p1 = "ref_" + sw + sfx + ".pow", p2 = "rsec_" + sw + sfx + ".pow";
            const std::string tag = sw + (v ? " (mbf)" : " (without mbf)");
            ch.own("interferogram " + tag, {a, b}, {ifg, p1, p2}, [&]() { return interferogram(ch, a, b, w.nrg, ifg, p1, p2); });
            const std::string zi = ifg + ".ml", q1 = p1 + ".ml", q2 = p2 + ".ml";
            // The three files are made in one stage, so either all are registered or none, and the
            // coherence stage never gets a partial set.
            if (ch.library(fmt("look %dx%d ", rl, al) + tag, {ifg, p1, p2}, {zi, q1, q2}, [&]() {
                    look_call(ifg, zi, w.nrg, rl, al, cli::SampleType::cfloat32, 0);
                    look_call(p1, q1, w.nrg, rl, al, cli::SampleType::float32, 0);
                    look_call(p2, q2, w.nrg, rl, al, cli::SampleType::float32, 0);
                })) {
                cli::write_vrt(ch.path(zi), mlw, cli::SampleType::cfloat32);
                cli::write_vrt(ch.path(q1), mlw, cli::SampleType::float32);
                cli::write_vrt(ch.path(q2), mlw, cli::SampleType::float32);
            }
            const std::string coh = "coh_" + sw + sfx + ".cor", cc = "cc_" + sw + sfx + ".int";
            ch.own("coherence " + tag, {zi, q1, q2}, {coh, cc}, [&]() { return coherence(ch, zi, q1, q2, mlw, coh, cc); });
        }
        // Sub-band interferograms, and the full band at the same (larger) looks.
        std::vector<std::string> split_in, split_out;
        // The sub-bands need no intensities of their own: the report weighs their windows by the
        // coherence of the full band.
        for (const char *band : {"low", "high"}) {
            const std::string a = "ref_" + sw + "_" + band + ".slc", b = "rsec_" + sw + "_" + band + ".slc";
            const std::string ifg = "ifg_" + sw + "_" + band + ".int";
            ch.own("interferogram " + sw + " " + band + " band", {a, b}, {ifg}, [&]() { return interferogram(ch, a, b, w.nrg, ifg, "", ""); });
            split_in.push_back(ifg);
        }
        // The order matters. The first three entries are complex interferograms and the last two
        // are float intensities, and the tests i < 3 below choose the sample type by position.
        split_in.push_back("ifg_" + sw + "_mbf.int");
        split_in.push_back("ref_" + sw + "_mbf.pow");
        split_in.push_back("rsec_" + sw + "_mbf.pow");
        // A suffix of its own, because the full-band files also exist with .ml at the smaller
        // number of looks.
        for (const std::string &f : split_in)
            split_out.push_back(f + ".ml8");
        if (ch.library(fmt("look %dx%d ", rl_split, al_split) + sw + " sub-bands", split_in, split_out, [&]() {
                for (size_t i = 0; i < split_in.size(); ++i)
                    look_call(split_in[i], split_out[i], w.nrg, rl_split, al_split,
                              i < 3 ? cli::SampleType::cfloat32 : cli::SampleType::float32, 0);
            }))
            for (size_t i = 0; i < split_out.size(); ++i)
                cli::write_vrt(ch.path(split_out[i]), mlws, i < 3 ? cli::SampleType::cfloat32 : cli::SampleType::float32);
    }

    // ---- mosaics
    std::vector<int> nrgin(nsw), nrgoff(nsw), nazoff(nsw), nrgin_ml(nsw), nrgoff_ml(nsw), nazoff_ml(nsw), ovflag(nsw, 4),
        ovflag0(nsw, 0);
    std::vector<float> phc(nsw, 0.0f);
    int nazout = 0, nazout_ml = 0;
    for (size_t k = 0; k < nsw; ++k) {
        const auto &w = s.swaths[k];
        nrgin[k] = w.nrg;
        // Offset of the previous subswath's first sample relative to this one's, negative when
        // this subswath starts further out: starts at 0 and 900 give -900. The first subswath has
        // no neighbour before it and gets 0.
        nrgoff[k] = k == 0 ? 0 : s.swaths[k - 1].rg0 - w.rg0;
        nazoff[k] = -w.az0;
        nrgin_ml[k] = w.nrg / rl;
        // The offsets in looks are rounded to whole output samples: -900 at 4 looks gives -225,
        // while -902 gives -226, since lround takes halves away from zero. The mosaic can
        // therefore be off by up to half a multilooked sample.
        nrgoff_ml[k] = static_cast<int>(std::lround(static_cast<double>(nrgoff[k]) / rl));
        nazoff_ml[k] = static_cast<int>(std::lround(static_cast<double>(nazoff[k]) / al));
        nazout = std::max(nazout, w.naz - nazoff[k]);
        nazout_ml = std::max(nazout_ml, w.naz / al - nazoff_ml[k]);
    }
    // Starts from the width of the last subswath and adds the distance between each pair of
    // starts: two subswaths of 1000 samples with an offset of -900 give 1900. This takes the last
    // subswath to be the one that reaches furthest.
    int nrgout = nrgin.back(), nrgout_ml = nrgin_ml.back();
    for (size_t k = 1; k < nsw; ++k) {
        nrgout -= nrgoff[k];
        nrgout_ml -= nrgoff_ml[k];
    }
    {
        std::vector<std::string> in;
        for (const auto &w : s.swaths)
            in.push_back(w.ref.file);
        if (ch.library("mosaicsubswath reference SLCs", in, {"mosaic_ref.slc"}, [&]() {
                // The pointers refer to the strings in in, which must stay unchanged until the
                // call returns.
                std::vector<const char *> names;
                for (auto &n : in)
                    names.push_back(n.c_str());
                mosaicsubswath("mosaic_ref.slc", nrgout, nazout, 8, 1, static_cast<int>(nsw), names.data(), nrgin.data(),
                               nrgoff.data(), nazoff.data(), phc.data(), ovflag0.data());
            }))
            cli::write_vrt(ch.path("mosaic_ref.slc"), nrgout, cli::SampleType::cfloat32);
        // The looks are taken from the finished mosaic, so its width is nrgout / rl. That can
        // differ from nrgout_ml, which is summed from rounded offsets, and the two must not be
        // exchanged when reading.
        if (ch.library(fmt("look %dx%d mosaic power", rl, al), {"mosaic_ref.slc"}, {"mosaic_ref.pow.ml"}, [&]() {
                look_call("mosaic_ref.slc", "mosaic_ref.pow.ml", nrgout, rl, al, cli::SampleType::cfloat32, 2);
            }))
            cli::write_vrt(ch.path("mosaic_ref.pow.ml"), nrgout / rl, cli::SampleType::cfloat32);
    }
    for (int v = 0; v < 2; ++v) {
        const std::string sfx = v ? "_mbf" : "";
        std::vector<std::string> in;
        for (size_t k = 0; k < nsw; ++k)
            in.push_back("cc_" + sw_name(k) + sfx + ".int");
        const std::string out = "mosaic_cc" + sfx + ".int";
        if (ch.library(std::string("mosaicsubswath interferograms") + (v ? " (mbf)" : " (without mbf)"), in, {out}, [&]() {
                std::vector<const char *> names;
                for (auto &n : in)
                    names.push_back(n.c_str());
                mosaicsubswath(out.c_str(), nrgout_ml, nazout_ml, 2, 0, static_cast<int>(nsw), names.data(), nrgin_ml.data(),
                               nrgoff_ml.data(), nazoff_ml.data(), phc.data(), ovflag.data());
            })) {
            cli::write_vrt(ch.path(out), nrgout_ml, cli::SampleType::cfloat32);
            // The overlap files are named by the pair of indices alone, such as 0-1.int, so the
            // second pass would write over those of the first. Moving them to a name with the
            // suffix keeps both. A failed rename is not an error: the report then lacks the phase
            // difference of the overlap.
            for (size_t k = 0; k + 1 < nsw; ++k) {
                std::error_code ec;
                std::string ov = fmt("%zu-%zu.int", k, k + 1);
                fs::rename(ch.path(ov), ch.path("overlap_" + fmt("%zu-%zu", k, k + 1) + sfx + ".int"), ec);
            }
        }
    }

    // ---- quick-looks
    const std::vector<std::string> pngs = {"amplitude.png", "phase.png", "phase_mbf.png", "coherence.png", "coherence_mbf.png",
                                           "quicklook.png"};
    ch.own("PNG quick-looks", {"mosaic_ref.pow.ml", "mosaic_cc.int", "mosaic_cc_mbf.int"}, pngs, [&]() -> std::string {
        Raster pw, z0, z1;
        if (!demo::read_complex(ch.path("mosaic_ref.pow.ml"), nrgout / rl, pw) ||
            !demo::read_complex(ch.path("mosaic_cc.int"), nrgout_ml, z0) ||
            !demo::read_complex(ch.path("mosaic_cc_mbf.int"), nrgout_ml, z1))
            return "cannot read the mosaics";
        std::vector<float> power(pw.v.size()), c0(z0.v.size()), c1(z1.v.size());
        // The multilooked power comes as a complex file, and its real and imaginary parts are
        // added to get one power per sample.
        for (size_t i = 0; i < power.size(); ++i)
            power[i] = pw.v[i].real() + pw.v[i].imag();
        // One index serves both mosaics because they come from calls with the same width, length
        // and offsets.
        for (size_t i = 0; i < c0.size(); ++i) {
            c0[i] = std::abs(z0.v[i]);
            c1[i] = std::abs(z1.v[i]);
        }
        demo::Rgb amp = demo::amplitude_image(power, pw.width, pw.lines);
        demo::Rgb ph0 = demo::phase_image(z0.v, z0.width, z0.lines), ph1 = demo::phase_image(z1.v, z1.width, z1.lines);
        demo::Rgb co0 = demo::coherence_image(c0, z0.width, z0.lines), co1 = demo::coherence_image(c1, z1.width, z1.lines);
        demo::Rgb all = demo::side_by_side({amp, ph0, ph1, co0, co1}, 4);
        // The chain stops at the first image that cannot be written, and the stage then fails as a
        // whole.
        bool ok = demo::write_png(ch.path("amplitude.png"), demo::scaled(amp, 2, 2)) &&
                  demo::write_png(ch.path("phase.png"), demo::scaled(ph0, 2, 2)) &&
                  demo::write_png(ch.path("phase_mbf.png"), demo::scaled(ph1, 2, 2)) &&
                  demo::write_png(ch.path("coherence.png"), demo::scaled(co0, 2, 2)) &&
                  demo::write_png(ch.path("coherence_mbf.png"), demo::scaled(co1, 2, 2)) &&
                  demo::write_png(ch.path("quicklook.png"), all);
        return ok ? "" : "cannot write the PNG files";
    });

    // ================================================================ report
    J rep;
    rep["seed"] = s.seed;
    rep["size"] = s.size;
    rep["scene"] = "scene.json";
    std::vector<std::string> text;
    // Collects the text instead of printing it, so that the report appears in one piece after the
    // stage list and the same lines can be written to demo_report.txt.
    auto line = [&](const std::string &t) { text.push_back(t); };

    // ---- coherence
    const double snr = std::pow(10.0, s.snr_db / 10), g_snr = snr / (1 + snr);
    J jc = J::array();
    line(fmt("coherence (median of %dx%d-look windows)    without mbf   with mbf   expected without / with", rl, al));
    for (size_t k = 0; k < nsw; ++k) {
        const auto &w = s.swaths[k];
        const std::string sw = sw_name(k);
        double xc = 0.5 * w.nrg;
        // The centroids are compared at the same point on the ground: the secondary's polynomial
        // counts its own range samples, hence the shift by rg_centre.
        double ddc = std::abs(w.ref.dopcoeff(xc) - w.sec.dopcoeff(xc + P[k].rg_centre));
        double nbc = s.nb - std::abs(w.nboff);
        // Example: bursts of 200 lines offset by 50 share 0.75 of their length, a Doppler
        // difference of 100 Hz in a band of 1000 Hz leaves 0.9, and an SNR of 10 dB gives 10 / 11
        // = 0.909. The product 0.614 is expected without mbf, and 0.909 with it.
        double e0 = nbc / s.nb * (B - ddc) / B * g_snr, e1 = g_snr;
        // NaN stays in place when the coherence file is missing, and is then shown as n/a instead
        // of a false zero.
        double m[2] = {std::nan(""), std::nan("")};
        for (int v = 0; v < 2; ++v) {
            std::vector<float> g;
            std::string f = "coh_" + sw + (v ? "_mbf" : "") + ".cor";
            if (ch.have(f) && demo::read_floats(ch.path(f), g)) {
                std::vector<double> d;
                // Zeros mark windows without data and would pull the median down.
                for (float x : g)
                    if (x > 0)
                        d.push_back(x);
                m[v] = median(d);
            }
        }
        auto num = [](double x) { return std::isnan(x) ? std::string("  n/a") : fmt("%5.3f", x); };
        line(fmt("  %s                                       %s        %s      %5.3f / %5.3f", sw.c_str(), num(m[0]).c_str(),
                 num(m[1]).c_str(), e0, e1));
        jc.push_back(J{{"subswath", sw},
                       {"without_mbf", m[0]},
                       {"with_mbf", m[1]},
                       {"expected_without_mbf", e0},
                       {"expected_with_mbf", e1},
                       {"common_burst_fraction", nbc / s.nb},
                       {"doppler_overlap_fraction", (B - ddc) / B},
                       {"snr_factor", g_snr}});
    }
    line(fmt("  expected: common burst %.1f/%.0f lines x Doppler overlap (B - |dDc|)/B x SNR/(1+SNR) %.3f without mbf;",
             s.nb - std::abs(s.swaths[0].nboff), s.nb, g_snr));
    line("            SNR/(1+SNR) with mbf (both images keep only the common band)");
    rep["coherence"] = jc;

    // ---- coregistration
    J jt = J::array();
    line("coregistration: point targets, resampled secondary - reference [lines, samples]");
    line("  expected offset: 0 in azimuth, the phase model's range delay in range");
    double max_az = 0, max_rg = 0;
    int nmeas = 0;
    for (size_t k = 0; k < nsw; ++k) {
        const auto &w = s.swaths[k];
        const std::string sw = sw_name(k);
        const std::string fr = w.ref.file, fsec = "rsec_" + sw + ".slc";
        Raster a, b;
        // The offsets are measured on the pair without mbf. A subswath whose resampled secondary
        // is missing is passed over and adds nothing to the count.
        if (!ch.have(fsec) || !demo::read_complex(ch.path(fr), w.nrg, a) || !demo::read_complex(ch.path(fsec), w.nrg, b))
            continue;
        double ma = demo::median_power(a), mb = demo::median_power(b);
        for (size_t t = 0; t < s.targets.size(); ++t) {
            const auto &g = s.targets[t];
            // Targets are given in the coordinates of the whole scene; subtracting the subswath's
            // start gives its own lines and samples. A target in an overlap is measured once in
            // each subswath that holds it.
            double L = g.line - w.az0, R = g.sample - w.rg0;
            // Keeps clear of the borders by 30 samples and 60 lines, so that the surroundings of a
            // peak lie inside the image.
            if (R < 30 || R > w.nrg - 30 || L < 60 || L > w.naz - 60)
                continue;
            // Dividing the centroid in Hz by the prf gives cycles per line. The secondary keeps
            // its own centroid after resampling, so its polynomial is evaluated at the matching
            // secondary sample.
            double fca = w.ref.dopcoeff(R) / s.prf, fcb = w.sec.dopcoeff(R + P[k].rg_centre) / s.prf;
            demo::Peak pa = demo::measure_peak(a, L, R, fca, ma), pb = demo::measure_peak(b, L, R, fcb, mb);
            if (!pa.ok || !pb.ok)
                continue;
            // The phase model delays the signal in range, so a perfect resampling still shows this
            // offset. Only the difference from it counts as an error, whereas the azimuth offset
            // is compared with 0.
            double exp_rg = s.phase.group_delay(g.line, g.sample, s.fs, s.f0);
            double daz = pb.line - pa.line, drg = pb.sample - pa.sample;
            max_az = std::max(max_az, std::abs(daz));
            max_rg = std::max(max_rg, std::abs(drg - exp_rg));
            ++nmeas;
            line(fmt("  T%zu %s line %8.2f sample %7.2f: azimuth %+6.3f, range %+6.3f (expected %+6.3f), peak %4.1f dB",
                     t + 1, sw.c_str(), L, R, daz, drg, exp_rg, pa.db));
            jt.push_back(J{{"target", t + 1},
                           {"subswath", sw},
                           {"line", L},
                           {"sample", R},
                           {"reference_peak", J::list({pa.line, pa.sample})},
                           {"reference_peak_error", J::list({pa.line - L, pa.sample - R})},
                           {"resampled_secondary_peak", J::list({pb.line, pb.sample})},
                           {"azimuth_offset", daz},
                           {"range_offset", drg},
                           {"expected_range_offset", exp_rg}});
        }
    }
    if (nmeas > 0)
        line(fmt("  largest error: azimuth %.3f lines, range %.3f samples (%d targets)", max_az, max_rg, nmeas));
    // With no target measured both maxima stay 0, so they have to be read together with count.
    rep["coregistration"] = J{{"targets", jt}, {"max_azimuth_error", max_az}, {"max_range_error", max_rg}, {"count", nmeas}};

    // ---- interferometric phase against the known phase
    J jp = J::array();
    line("interferometric phase - known phase (circular mean, RMS) [rad]");
    for (size_t k = 0; k < nsw; ++k) {
        const auto &w = s.swaths[k];
        const std::string sw = sw_name(k);
        J e{{"subswath", sw}};
        std::string t = "  " + sw;
        for (int v = 0; v < 2; ++v) {
            Raster z;
            std::string f = "cc_" + sw + (v ? "_mbf" : "") + ".int";
            if (!ch.have(f) || !demo::read_complex(ch.path(f), w.nrg / rl, z))
                continue;
            // Sum of unit vectors, whose direction is the circular mean. Residuals of 3.1 and -3.1
            // rad are close neighbours across the wrap; their plain mean would be 0, while the
            // vectors give pi.
            cdouble acc = 0;
            std::vector<double> res;
            for (int i = 0; i < z.lines; ++i)
                for (int j = 0; j < z.width; ++j) {
                    cfloat x = z.at(i, j);
                    if (x == cfloat(0, 0))
                        continue;
                    double Lg = w.az0 + i * al + 0.5 * (al - 1), Rg = w.rg0 + j * rl + 0.5 * (rl - 1);
                    double r = demo::wrap(std::arg(cdouble(x)) - s.phase.at_carrier(Lg, Rg));
                    res.push_back(r);
                    acc += std::polar(1.0, r);
                }
            double mean = std::arg(acc), ss = 0;
            // The deviations from the mean are wrapped again, so that a residual just across the
            // cycle border counts as small.
            for (double r : res)
                ss += std::pow(demo::wrap(r - mean), 2);
            double rms = res.empty() ? std::nan("") : std::sqrt(ss / res.size());
            t += fmt(v ? "   with mbf %+6.3f, %5.3f" : "   without mbf %+6.3f, %5.3f", mean, rms);
            e[v ? "with_mbf" : "without_mbf"] = J{{"mean", mean}, {"rms", rms}};
        }
        line(t);
        jp.push_back(e);
    }
    rep["phase_residual"] = jp;

    // ---- bursts
    J jb = J::array();
    line("bursts extracted from the reference (extract_burst, az_ratio 1, offset 0)");
    for (size_t k = 0; k < nsw; ++k) {
        const auto &w = s.swaths[k];
        const std::string sw = sw_name(k);
        const BurstLog &bl = bursts[k];
        if (!bl.ok)
            continue;
        line(fmt("  %s: %d bursts of %d lines", sw.c_str(), bl.count, bl.length));
        J jsw{{"subswath", sw}, {"count", bl.count}, {"lines_per_burst", bl.length}};
        J list = J::array();
        for (int n = 1; n <= bl.count && n <= static_cast<int>(bl.offsets.size()); ++n) {
            // First line of burst n in the SLC: the logged offsets count from the first burst,
            // whose own start is logged separately. Adding out_n to a line in the burst file gives
            // the SLC line.
            double out_n = bl.first_line + bl.offsets[n - 1];
            // Centre line of burst n. A first bsl of 100, a cycle of 300 and 51 lines per burst
            // put the centre of the second burst at 100 + 300 + 25 = 425.
            double mid = bl.first_bsl + (n - 1) * s.cycle() + (s.nb - 1) / 2;
            Raster r;
            std::string f = "ref_" + sw + "_burst" + fmt("_%02d.slc", n);
            bool have = demo::read_complex(ch.path(f), w.nrg, r);
            double med = have ? demo::median_power(r) : 0;
            std::string t = fmt("    burst %d (SLC lines %.0f-%.0f):", n, out_n, out_n + bl.length - 1);
            J jtargets = J::array();
            for (size_t ti = 0; ti < s.targets.size(); ++ti) {
                const auto &g = s.targets[ti];
                double L = g.line - w.az0, R = g.sample - w.rg0;
                if (R < 30 || R > w.nrg - 30)
                    continue;
                // The burst's extent at this range: na - nb - 1 lines centred dc/(ka T) after the burst centre.
                double ka = sim::fm_rate(w.ref, R), dc = w.ref.dopcoeff(R), na = B / (ka * T);
                // The same extent as plan_bursts works out, so the two have to change together.
                // Targets outside it are not expected in this burst and are left out of the list.
                double c = dc / ka / T, h = (na - s.nb - 1) / 2;
                if (L < mid + c - h || L > mid + c + h)
                    continue;
                // The frequency passed on is in cycles per line. A rate of 500 Hz/s, 200 lines
                // from the burst centre and T = 0.0005 s give 500 * 200 * 0.0005 * 0.0005 = 0.025.
                // Without a readable burst file no measurement is made.
                demo::Peak pk;
                if (have)
                    pk = demo::measure_peak(r, L - out_n, R, ka * (L - mid) * T * T, med);
                if (pk.ok) {
                    t += fmt(" T%zu line %.2f (measured %.2f)", ti + 1, L, pk.line + out_n);
                    jtargets.push_back(J{{"target", ti + 1}, {"line", L}, {"sample", R}, {"measured_line", pk.line + out_n},
                                         {"measured_sample", pk.sample}, {"peak_db", pk.db}});
                } else {
                    t += fmt(" T%zu line %.2f (not measured)", ti + 1, L);
                    jtargets.push_back(J{{"target", ti + 1}, {"line", L}, {"sample", R}});
                }
            }
            line(t);
            list.push_back(J{{"burst", n}, {"file", f}, {"first_line", out_n}, {"centre_line", mid}, {"targets", jtargets}});
        }
        jsw["bursts"] = list;
        jb.push_back(jsw);
    }
    rep["bursts"] = jb;

    // ---- range sub-bands and the dispersive phase
    J js = J::array();
    line(fmt("range sub-bands (rg_filter, bandwidth %.3f, centres -/+%.3f of the sampling rate)", sub_bw, sub_fc));
    for (size_t k = 0; k < nsw; ++k) {
        const auto &w = s.swaths[k];
        const std::string sw = sw_name(k);
        Raster lo, hi;
        if (!ch.have("ref_" + sw + "_low.slc") || !demo::read_complex(ch.path("ref_" + sw + "_low.slc"), w.nrg, lo) ||
            !demo::read_complex(ch.path("ref_" + sw + "_high.slc"), w.nrg, hi))
            continue;
        // The centres are measured from the filtered images, and the phase formula uses these
        // values instead of the nominal ones. At a carrier of 1200 MHz and a sampling rate of 30
        // MHz, a centre of -0.3 stands for 1191 MHz.
        double fl = demo::range_centroid(lo), fh = demo::range_centroid(hi);
        double f_lo = s.f0 + fl * s.fs, f_hi = s.f0 + fh * s.fs;
        line(fmt("  %s: measured centres %+.4f and %+.4f (set %+.4f, %+.4f) -> %.2f and %.2f MHz", sw.c_str(), fl, fh,
                 -sub_fc, sub_fc, f_lo / 1e6, f_hi / 1e6));
        J e{{"subswath", sw}, {"centre_low", fl}, {"centre_high", fh}, {"frequency_low_hz", f_lo}, {"frequency_high_hz", f_hi}};
        const std::string base = "ifg_" + sw;
        Raster zl, zh, z0;
        std::vector<float> p1, p2;
        const int mw = w.nrg / rl_split;
        // All five multilooked files are needed. If one cannot be read, the entry for this
        // subswath keeps the centres and has no dispersive part.
        if (ch.have(base + "_low.int.ml8") && demo::read_complex(ch.path(base + "_low.int.ml8"), mw, zl) &&
            demo::read_complex(ch.path(base + "_high.int.ml8"), mw, zh) &&
            demo::read_complex(ch.path(base + "_mbf.int.ml8"), mw, z0) &&
            demo::read_floats(ch.path("ref_" + sw + "_mbf.pow.ml8"), p1) &&
            demo::read_floats(ch.path("rsec_" + sw + "_mbf.pow.ml8"), p2) && p1.size() == z0.v.size()) {
            size_t n = z0.v.size();
            // NaN marks the windows that are not to be used. It is kept up to the loop over un,
            // which skips such windows.
            std::vector<double> ph(n, std::nan("")), q(n, 0);
            for (size_t i = 0; i < n; ++i) {
                double d = std::sqrt(static_cast<double>(p1[i]) * p2[i]);
                if (d > 0 && zl.v[i] != cfloat(0, 0) && zh.v[i] != cfloat(0, 0)) {
                    // Coherence of the full band, used both to leave out windows at or below 0.3
                    // and as the quality that goes to unwrap.
                    q[i] = std::abs(cdouble(z0.v[i])) / d;
                    if (q[i] > 0.3)
                        ph[i] = std::arg(cdouble(z0.v[i]));
                }
            }
            // Only the full-band phase is unwrapped. The sub-band phases are tied to it
            // afterwards, so that the three cannot end up on different cycles through separate
            // unwrapping errors.
            std::vector<double> un = demo::unwrap(ph, q, mw, z0.lines);
            // Dispersive phase at the carrier from the two unwrapped sub-band phases.
            double K = f_lo * f_hi / (s.f0 * (f_hi * f_hi - f_lo * f_lo));
            std::vector<double> est, tru, wx, wy;
            for (size_t i = 0; i < n; ++i) {
                if (std::isnan(un[i]))
                    continue;
                // Puts the sub-band phase on the cycle nearest to the full band: with un = 7.0 and
                // a wrapped phase of 0.5, the difference of -6.5 wraps to -0.217 and pl becomes
                // 6.783, which is 0.5 plus one cycle. This holds while the bands differ by less
                // than pi.
                double pl = un[i] + demo::wrap(std::arg(cdouble(zl.v[i])) - un[i]);
                double phh = un[i] + demo::wrap(std::arg(cdouble(zh.v[i])) - un[i]);
                // Windows are stored line by line, so the remainder is the position across and the
                // quotient the position along the track.
                int x = static_cast<int>(i % mw), y = static_cast<int>(i / mw);
                double Lg = w.az0 + y * al_split + 0.5 * (al_split - 1), Rg = w.rg0 + x * rl_split + 0.5 * (rl_split - 1);
                // The ordinary phase grows with frequency and the dispersive phase falls with it,
                // so pl * f_hi - phh * f_lo cancels the first and K scales the rest to the
                // carrier. With 1190 and 1210 MHz around 1200 MHz, K * f_hi is about 30: an error
                // of 0.01 rad in one sub-band becomes 0.3 rad here.
                est.push_back(K * (pl * f_hi - phh * f_lo));
                tru.push_back(s.phase.dispersive(Lg, Rg));
                wx.push_back(Rg);
                wy.push_back(Lg);
            }
            // With ten windows or fewer, a plane with three unknowns and its RMS would say little,
            // so the section is left out. The test also keeps the divisions by est.size() below
            // away from zero.
            if (est.size() > 10) {
                // Split-spectrum phases are relative: compare after removing the mean difference.
                double md = 0;
                for (size_t i = 0; i < est.size(); ++i)
                    md += est[i] - tru[i];
                md /= est.size();
                double ss = 0;
                for (size_t i = 0; i < est.size(); ++i)
                    ss += std::pow(est[i] - tru[i] - md, 2);
                double rms = std::sqrt(ss / est.size());
                // Plane fit est = a + b x + c y (normal equations).
                double A[3][4] = {};
                // Builds the symmetric 3 x 3 system from the sums of products of 1, x and y; the
                // fourth column holds the right-hand side, the sums with est.
                for (size_t i = 0; i < est.size(); ++i) {
                    double v[3] = {1, wx[i], wy[i]};
                    for (int r = 0; r < 3; ++r) {
                        for (int c = 0; c < 3; ++c)
                            A[r][c] += v[r] * v[c];
                        A[r][3] += v[r] * est[i];
                    }
                }
                // Elimination without exchanging rows, which suits this matrix: its pivots are
                // positive as long as the windows do not all lie on one straight line.
                for (int c = 0; c < 3; ++c)
                    for (int r = c + 1; r < 3; ++r) {
                        double f = A[r][c] / A[c][c];
                        for (int cc = c; cc < 4; ++cc)
                            A[r][cc] -= f * A[c][cc];
                    }
                double sol[3];
                // Solves from the last unknown upwards, since each row then depends only on values
                // already found.
                for (int r = 2; r >= 0; --r) {
                    double v = A[r][3];
                    for (int c = r + 1; c < 3; ++c)
                        v -= A[r][c] * sol[c];
                    sol[r] = v / A[r][r];
                }
                // Without a dispersive part in the scene the true gradients are 0, so the fit is
                // compared with a flat plane.
                double tr = s.phase.has_dispersive ? s.phase.d_range : 0, ta = s.phase.has_dispersive ? s.phase.d_azimuth : 0;
                // The fitted plane against the truth, both relative to their means.
                double mp = 0;
                for (size_t i = 0; i < est.size(); ++i)
                    mp += sol[0] + sol[1] * wx[i] + sol[2] * wy[i] - tru[i];
                mp /= est.size();
                double sp = 0;
                for (size_t i = 0; i < est.size(); ++i)
                    sp += std::pow(sol[0] + sol[1] * wx[i] + sol[2] * wy[i] - tru[i] - mp, 2);
                // The error of the fitted plane shows how well the smooth trend is recovered,
                // which rms cannot show because the noise of single windows dominates it.
                double rms_plane = std::sqrt(sp / est.size());
                double tmin = *std::min_element(tru.begin(), tru.end()), tmax = *std::max_element(tru.begin(), tru.end());
                line(fmt("  %s: dispersive phase (%zu windows of %dx%d looks): noise %.1f rad per window; fitted plane",
                         sw.c_str(), est.size(), rl_split, al_split, rms));
                line(fmt("        %+.2f rad/1000 samples (truth %+.2f), %+.2f rad/1000 lines (truth %+.2f); its RMS error %.2f rad",
                         1000 * sol[1], 1000 * tr, 1000 * sol[2], 1000 * ta, rms_plane));
                line(fmt("        over a truth that spans %.2f rad", tmax - tmin));
                // The gradients here are in radians per sample and per line, whereas the text
                // above gives them per 1000.
                e["dispersive"] = J{{"windows", est.size()},
                                    {"rms_error", rms},
                                    {"plane_rms_error", rms_plane},
                                    {"truth_span", tmax - tmin},
                                    {"range_gradient", sol[1]},
                                    {"azimuth_gradient", sol[2]},
                                    {"true_range_gradient", tr},
                                    {"true_azimuth_gradient", ta}};
            }
        }
        js.push_back(e);
    }
    rep["sub_bands"] = js;

    // ---- mosaic
    {
        J jm{{"width", nrgout_ml}, {"lines", nazout_ml}, {"looks", J::list({rl, al})}};
        std::string t = fmt("mosaic of the interferograms: %d x %d samples (%dx%d looks)", nrgout_ml, nazout_ml, rl, al);
        Raster ov;
        // Read as one long column, since only the order of the samples matters here; the layout is
        // applied through N below.
        if (nsw > 1 && demo::read_complex(ch.path("overlap_0-1_mbf.int"), 1, ov)) {
            // Width of the overlap in the file. Multilooked widths of 250 and an offset of -225
            // leave 25 common samples, less 4, so N = 21.
            int N = nrgin_ml[0] + nrgoff_ml[1] - 4;
            cdouble acc = 0;
            // Each row of the file holds N samples of the first subswath followed by the same N of
            // the second, hence the step of 2 * N. Without the test, N = 0 would give a step of
            // zero and an endless loop. The sum weighs each pair by its amplitudes before the
            // phase is taken.
            if (N > 0)
                for (size_t i = 0; i + 2 * N <= ov.v.size(); i += 2 * N)
                    for (int j = 0; j < N; ++j)
                        acc += cdouble(ov.v[i + j]) * std::conj(cdouble(ov.v[i + N + j]));
            t += fmt("; phase difference of sw1 and sw2 in their overlap %+.3f rad (truth 0)", std::arg(acc));
            jm["overlap_phase_difference"] = std::arg(acc);
        }
        line(t);
        rep["mosaic"] = jm;
    }

    // ---- times
    J jtm = J::object();
    std::string tt = "time per stage [s]:";
    double total = 0;
    // Lists successful stages only, so total can be less than the time of the whole run. The stage
    // names serve as keys and have to be unique.
    for (const auto &[name, sec] : ch.times()) {
        jtm[name] = sec;
        total += sec;
    }
    std::map<std::string, double> by_kind;
    // Groups the stages by the first word of their names, so the resamp calls of all subswaths add
    // up under resamp. A name without a blank, such as simulate, is its own group.
    for (const auto &[name, sec] : ch.times())
        by_kind[name.substr(0, name.find(' '))] += sec;
    for (const auto &[kind, sec] : by_kind)
        tt += fmt(" %s %.2f,", kind.c_str(), sec);
    tt += fmt(" total %.2f", total);
    line(tt);
    rep["seconds"] = jtm;
    rep["stages"] = ch.stages_json();
    rep["all_stages_ok"] = ch.all_ok();

    std::printf("\nReport (also in %s/demo_report.json)\n", o.dir.c_str());
    for (const std::string &t : text)
        std::printf("%s\n", t.c_str());
    if (!ch.all_ok())
        std::printf("\nsome stages failed or were skipped: the figures above cover what ran\n");
    std::string js_text = rep.dump(2) + "\n";
    // The JSON report is a required result: if it cannot be written the run returns 1 even when
    // all stages have succeeded.
    if (!demo::write_bytes(ch.path("demo_report.json"), js_text.data(), js_text.size())) {
        std::fprintf(stderr, "varnolt demo: error: cannot write %s\n", ch.path("demo_report.json").c_str());
        return 1;
    }
    std::string report_text;
    for (const std::string &t : text)
        report_text += t + "\n";
    demo::write_bytes(ch.path("demo_report.txt"), report_text.data(), report_text.size());
    // Skipped stages lead to 1 as well, so a script can take 0 as a complete run.
    return ch.all_ok() ? 0 : 1;
}

} // namespace

void add_demo(CLI::App &app)
{
    // Held by shared pointer, because parsing and the callback take place after this function has
    // returned.
    auto o = std::make_shared<DemoOptions>();
    auto *sub = app.add_subcommand(
        "demo", "Simulate a burst-mode pair with known truth into a fresh directory, run extract_burst, mbf, resamp, "
                "rg_filter, look and mosaicsubswath on it, and report the results against the truth "
                "(terminal, demo_report.json, PNG quick-looks).");
    sub->add_option("-o,--output-dir", o->dir,
                    "Output directory (default demo-out); an earlier demo directory is emptied, any other non-empty "
                    "directory is refused");
    sub->add_option("--seed", o->seed, "Seed of the simulated scene (default 1)");
    sub->add_option("--size", o->size, "Scene size: small (default), medium, large (see varnolt simulate)");
    sub->callback([o]() {
        // Checked before run_demo is called, whose first step deletes the files of an earlier
        // demo.
        if (o->size != "small" && o->size != "medium" && o->size != "large")
            cli::usage_error("demo", "unknown --size '" + o->size + "' (small, medium, large)");
        // The callback has no return value, so the result of the run becomes the exit status of
        // the process here.
        std::exit(run_demo(*o));
    });
}
