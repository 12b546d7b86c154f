/*
 * Turns an offsets result into JSON text and back. text builds an ordered document from the
 * helpers for parameters, fit and window table, the first two used for the coarse pass as well,
 * and pretty lays it out. read parses a file, checks format and version before the fields, and
 * stops at the first thing missing with a phrase in error. File names pass through relative_to on
 * the way out and resolved on the way in, both against the document's directory, so that a
 * document can move together with its files.
 */
#include "offsets_result.hpp"

#include "common.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace cli::offsets_result {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// flag_name indexes this by the flag's value, so the order must follow the library's flag numbers;
// moving a name changes what the documents say.
constexpr const char *flag_names[] = {"kept", "outside", "missing", "no_peak", "low_snr", "low_coherence", "residual"};

// A parameter as the double its shortest text reads as (0.3f is 0.3, not
// 0.30000001192092896); it reads back as the same float.
double as_written(float v) { return std::strtod(number_text(v).c_str(), nullptr); }

Json floats(const std::array<float, 10> &c)
{
    Json a = Json::array();
    for (float v : c)
        a.push_back(as_written(v));
    return a;
}

// A NaN or infinity becomes null when dumped, and ten_numbers then refuses the document on
// reading.
Json doubles(const double *c, int n) { return Json(std::vector<double>(c, c + n)); }

Json pair(int range, int azimuth) { return Json{{"range", range}, {"azimuth", azimuth}}; }

Json parameters(const Pass &p)
{
    return Json{{"mode", p.coherent ? "complex" : "amplitude"},
                {"window", pair(p.window_rg, p.window_az)},
                {"search", pair(p.search_rg, p.search_az)},
                {"grid", pair(p.grid_rg, p.grid_az)},
                {"snr_min", as_written(p.snr_min)},
                {"coherence_min", as_written(p.coh_min)},
                {"nsigma", as_written(p.nsigma)},
                {"initial", Json{{"rgcoef", floats(p.rgcoef0)}, {"azcoef", floats(p.azcoef0)}, {"from", p.initial}}}};
}

// The counts of every step, and the fits one by one: the windows each
// fit was made with and how many of them it rejected.
Json fit(const Pass &p)
{
    const offsets_fit &f = p.fit;
    Json fits = Json::array();
    // The windows in the first fit are those kept at the end plus those that some fit rejected.
    // With 90 kept and 10 rejected, 7 in step 1 and 3 in step 2, the entries are 100 windows with
    // 7 rejected, then 93 with 3.
    int windows = f.nkept + f.nresidual;
    for (int k = 1; k <= f.niterations; ++k) {
        int rejected = 0;
        for (const offsets_window &w : p.windows)
            rejected += w.flag == OFFSETS_RESIDUAL && w.step == k;
        fits.push_back(Json{{"windows", windows}, {"rejected", rejected}});
        windows -= rejected;
    }
    return Json{{"windows", f.nwindows},
                {"measured", f.nwindows - f.noutside - f.nmissing - f.nnopeak},
                {"outside", f.noutside},
                {"missing", f.nmissing},
                {"no_peak", f.nnopeak},
                {"low_snr", f.nlowsnr},
                {"low_coherence", f.nlowcoh},
                {"residual", f.nresidual},
                {"kept", f.nkept},
                {"fits", fits},
                {"rms", Json{{"range", f.rgrms}, {"azimuth", f.azrms}}},
                {"sigma", Json{{"range", f.rgsigma}, {"azimuth", f.azsigma}}}};
}

Json table(const std::vector<offsets_window> &w)
{
    // t starts as null and becomes an object at the first column. The columns walk w in the same
    // order, so index k means the same window in each.
    Json t;
    auto column = [&](const char *name, auto value) {
        Json a = Json::array();
        for (const offsets_window &x : w)
            a.push_back(value(x));
        t[name] = a;
    };
    column("x", [](const offsets_window &x) { return x.x; });
    column("y", [](const offsets_window &x) { return x.y; });
    column("rgoff", [](const offsets_window &x) { return x.rgoff; });
    column("azoff", [](const offsets_window &x) { return x.azoff; });
    column("snr", [](const offsets_window &x) { return x.snr; });
    column("coherence", [](const offsets_window &x) { return x.coherence; });
    column("rgres", [](const offsets_window &x) { return x.rgres; });
    column("azres", [](const offsets_window &x) { return x.azres; });
    column("flag", [](const offsets_window &x) { return std::string(flag_name(x.flag)); });
    column("step", [](const offsets_window &x) { return x.step; });
    return t;
}

Json image(const Image &im, const std::string &path)
{
    return Json{{"file", relative_to(im.file, path)}, {"width", im.width}, {"length", im.length}};
}

// The document's text: indented by two spaces, with every array of
// numbers or names on one line (a table column, a polynomial), and so is
// every object of up to three such values, so that a reader sees the
// structure at a glance.
std::string scalar(const Json &v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Appends v to out, nested values by recursion; the caller has already written the indent and adds
// the comma and newline. Strings that are not valid UTF-8 do not throw, as scalar has the bad
// bytes replaced.
void pretty(const Json &v, int depth, std::string &out)
{
    const std::string pad(2 * static_cast<size_t>(depth + 1), ' '), end(2 * static_cast<size_t>(depth), ' ');
    // A plain value iterates as itself and null as nothing, so both count as flat and fall to the
    // last branch; an empty object or array comes out as {} or [].
    const bool flat = std::none_of(v.begin(), v.end(), [](const Json &e) { return e.is_structured(); });
    if (v.is_object() && flat && v.size() <= 3) {
        out += "{";
        size_t k = 0;
        for (const auto &[key, item] : v.items())
            out += (k++ > 0 ? ", " : "") + scalar(Json(key)) + ": " + scalar(item);
        out += "}";
    } else if (v.is_object()) {
        out += "{\n";
        size_t k = 0;
        for (const auto &[key, item] : v.items()) {
            out += pad + scalar(Json(key)) + ": ";
            pretty(item, depth + 1, out);
            out += ++k < v.size() ? ",\n" : "\n";
        }
        out += end + "}";
    } else if (v.is_array() && !flat) {
        out += "[\n";
        for (size_t k = 0; k < v.size(); ++k) {
            out += pad;
            pretty(v[k], depth + 1, out);
            out += k + 1 < v.size() ? ",\n" : "\n";
        }
        out += end + "]";
    } else if (v.is_array()) {
        out += "[";
        for (size_t k = 0; k < v.size(); ++k)
            out += (k > 0 ? ", " : "") + scalar(v[k]);
        out += "]";
    } else {
        out += scalar(v);
    }
}

// ------------------------------------------------------------ reading

std::string read_all(const std::string &path)
{
    // A file that cannot be opened gives an empty string, which read then reports as not a JSON
    // document.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool positive_integer(const Json &j, const char *key, int64_t &out)
{
    if (!j.is_object() || !j.contains(key) || !j[key].is_number_integer())
        return false;
    // Floats such as 100.0 are refused above. out is set before the range test, so it holds the
    // value even when the result is false.
    out = j[key].get<int64_t>();
    return out >= 1;
}

bool finite_number(const Json &j, double &out)
{
    if (!j.is_number())
        return false;
    out = j.get<double>();
    return std::isfinite(out);
}

bool ten_numbers(const Json &j, double *out)
{
    if (!j.is_array() || j.size() != 10)
        return false;
    for (size_t k = 0; k < 10; ++k)
        if (!finite_number(j[k], out[k]))
            return false;
    return true;
}

std::string resolved(const std::string &name, const std::string &doc)
{
    const fs::path p(name);
    if (p.is_absolute())
        return name;
    // For a document out/r.json the name a.rg becomes out/a.rg; for r.json, which has no directory
    // part, it stays a.rg.
    const fs::path dir = fs::path(doc).parent_path();
    return dir.empty() ? name : (dir / p).string();
}

} // namespace

const char *flag_name(int flag)
{
    return flag >= 0 && flag < static_cast<int>(std::size(flag_names)) ? flag_names[flag] : "unknown";
}

std::string relative_to(const std::string &file, const std::string &doc)
{
    const fs::path p(file);
    if (p.is_absolute() || file.empty())
        return file;
    std::error_code e1, e2;
    // Both paths are made absolute and compared as text, so neither needs to exist and links are
    // not followed: data/a.slc written in out/r.json becomes ../data/a.slc. When no relative form
    // exists the name stays as given.
    const fs::path base = fs::absolute(fs::path(doc), e1).parent_path().lexically_normal();
    const fs::path target = fs::absolute(p, e2).lexically_normal();
    if (e1 || e2)
        return file;
    const fs::path rel = target.lexically_relative(base);
    return rel.empty() ? file : rel.string();
}

std::string text(const Result &r, const std::string &path)
{
    const Pass &p = r.pass;
    // Json is the ordered kind, so the keys appear in the document in the order of these
    // assignments.
    Json j;
    j["format"] = format_name;
    j["version"] = format_version;
    j["reference"] = image(r.reference, path);
    j["secondary"] = image(r.secondary, path);
    j["azpos_off"] = as_written(r.azpos_off);
    j["nterms"] = p.fit.nterms;
    j["rgcoef"] = doubles(p.fit.rgcoef, 10);
    j["azcoef"] = doubles(p.fit.azcoef, 10);
    // rgfile alone decides: when it is set, azfile must be set as well, since read refuses an
    // empty name in either.
    j["residual_files"] = r.rgfile.empty()
                              ? Json(nullptr)
                              : Json{{"range", relative_to(r.rgfile, path)}, {"azimuth", relative_to(r.azfile, path)}};
    j["fit"] = fit(p);
    j["parameters"] = parameters(p);
    if (r.coarse)
        j["coarse"] = Json{{"parameters", parameters(*r.coarse)},
                           {"nterms", r.coarse->fit.nterms},
                           {"rgcoef", doubles(r.coarse->fit.rgcoef, 10)},
                           {"azcoef", doubles(r.coarse->fit.azcoef, 10)},
                           {"fit", fit(*r.coarse)}};
    else
        j["coarse"] = nullptr;
    j["windows"] = table(p.windows);
    std::string out;
    pretty(j, 0, out);
    return out + "\n";
}

// out is filled field by field, so after a failure it may hold part of the document; use it only
// when the result is true.
bool read(const std::string &path, Offsets &out, std::string &error)
{
    // The false turns parse exceptions off; a syntax error gives a discarded value instead.
    const Json j = Json::parse(read_all(path), nullptr, false);
    if (j.is_discarded()) {
        error = "is not a JSON document";
        return false;
    }
    if (!j.is_object() || !j.contains("format") || j["format"] != format_name) {
        error = std::string("is not a varnolt offsets result (it has no \"format\": \"") + format_name + "\")";
        return false;
    }
    if (!j.contains("version") || !j["version"].is_number_integer()) {
        error = "has no format version";
        return false;
    }
    // Tested before the fields, so that a document of another version is named as such and not as
    // one lacking a field.
    if (const int64_t v = j["version"].get<int64_t>(); v != format_version) {
        error = "has format version " + std::to_string(v) + "; this varnolt reads version " +
                std::to_string(format_version);
        return false;
    }
    auto lacks = [&](const std::string &what) {
        error = "lacks " + what;
        return false;
    };
    for (const char *im : {"reference", "secondary"}) {
        const bool ref = std::string(im) == "reference";
        // A missing key becomes a null, which positive_integer refuses. On a const document
        // operator[] needs the key to exist, hence the contains before a lookup.
        const Json &g = j.contains(im) ? j[im] : Json();
        if (!positive_integer(g, "width", ref ? out.reference_width : out.secondary_width) ||
            !positive_integer(g, "length", ref ? out.reference_length : out.secondary_length))
            return lacks(std::string("the ") + im + "'s width and length (positive integers)");
    }
    if (!j.contains("rgcoef") || !ten_numbers(j["rgcoef"], out.rgcoef))
        return lacks("rgcoef (ten finite numbers)");
    if (!j.contains("azcoef") || !ten_numbers(j["azcoef"], out.azcoef))
        return lacks("azcoef (ten finite numbers)");
    if (!j.contains("azpos_off") || !finite_number(j["azpos_off"], out.azpos_off))
        return lacks("azpos_off (a finite number)");
    if (!j.contains("nterms") || !j["nterms"].is_number_integer())
        return lacks("nterms (1, 3, 6 or 10)");
    out.nterms = j["nterms"].get<int>();
    if (out.nterms != 1 && out.nterms != 3 && out.nterms != 6 && out.nterms != 10)
        return lacks("nterms (1, 3, 6 or 10)");
    // Cleared first, so that an Offsets used before does not keep its old names when the document
    // has null.
    out.rgfile.clear();
    out.azfile.clear();
    if (!j.contains("residual_files"))
        return lacks("residual_files (null, or the range and azimuth file names)");
    const Json &rf = j["residual_files"];
    if (!rf.is_null()) {
        if (!rf.is_object() || !rf.contains("range") || !rf.contains("azimuth") || !rf["range"].is_string() ||
            !rf["azimuth"].is_string() || rf["range"].get<std::string>().empty() ||
            rf["azimuth"].get<std::string>().empty())
            return lacks("residual_files (null, or the range and azimuth file names)");
        out.rgfile = resolved(rf["range"].get<std::string>(), path);
        out.azfile = resolved(rf["azimuth"].get<std::string>(), path);
    }
    return true;
}

} // namespace cli::offsets_result
