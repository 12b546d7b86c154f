/*
 * Reads a TOML description of an acquisition into a Scene, writes a Scene back as text, and fills
 * in command-line options that were not given. read checks the bytes for UTF-8, parses them and
 * calls read_document, where a Reader for each swath looks fields up in the swath's own table and
 * then at the top level; a Refusal thrown on the way is caught in read and becomes the error text.
 * text goes the other way through swath_fields and lifts what all subswaths share to the top.
 * SceneOption needs add before parsing and apply after it: apply picks a swath through
 * choose_swath, fills the geometry and passes values on as option text.
 */
#include "scene.hpp"

#include "common.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {

namespace scene {

namespace {

// The sample types of a scene file, in the order of the messages, and
// their sizes.
const std::vector<std::string> sample_types = {"char", "int", "float", "double", "fcomplex", "dcomplex"};
// The first entry matches the default in read_swath, and stated() tests for the second by name.
const std::vector<std::string> byte_orders = {"little", "big"};
const std::vector<std::string> polynomial_variables = {"range_sample"};
// Polynomial coefficients are stored at indices 0 to 3, so this bound also protects the writes
// into p.c.
constexpr int polynomial_terms = 4;

// The position in sample_types is cast to SampleType, so the list and the enumeration must keep
// the same order: fcomplex is at 4, which is cfloat32. The name must be in the list, as the
// Reader's choices ensure; another name would give 6, which is no SampleType.
int64_t bytes_of(const std::string &type)
{
    const auto at = std::find(sample_types.begin(), sample_types.end(), type) - sample_types.begin();
    return sample_bytes(static_cast<SampleType>(at));
}

// Accepted at the top level only. In a [[subswath]] table these names are refused as unknown,
// because that check uses swath_keys alone.
const std::vector<std::string> top_only = {"format_version", "name", "truth", "subswath"};
// Burst timing in lines or in seconds (from line 0): at most one of each pair.
const std::pair<const char *, const char *> times[3] = {{"burst_length_lines", "burst_length_s"},
                                                        {"burst_gap_lines", "burst_gap_s"},
                                                        {"burst_start_line", "burst_start_s"}};
// Accepted in a subswath and also at the top level, where they serve as defaults for the
// subswaths. A new field has to be added here as well as in read_swath and swath_fields: without
// this entry a file that uses it is refused, and without the last one it is lost on writing.
const std::vector<std::string> swath_keys = {"swath",
                                             "file",
                                             "width",
                                             "length",
                                             "sample_type",
                                             "byte_order",
                                             "header_bytes",
                                             "line_bytes",
                                             "line_rate_hz",
                                             "radar_prf_hz",
                                             "carrier_frequency_hz",
                                             "wavelength_m",
                                             "range_sampling_rate_hz",
                                             "range_bandwidth_hz",
                                             "doppler",
                                             "fm_rate",
                                             "bandwidth_fraction",
                                             "burst_length_lines",
                                             "burst_length_s",
                                             "burst_gap_lines",
                                             "burst_gap_s",
                                             "burst_start_line",
                                             "burst_start_s",
                                             "mosaic_range_offset",
                                             "mosaic_azimuth_offset"};
const std::vector<std::string> polynomial_keys = {"variable", "coefficients"};

// A refusal of the file's contents (the text after "scene file PATH: ").
struct Refusal {
    // Already carries the subswath's prefix where there is one; read adds the file's name in
    // front.
    std::string text;
};

// TOML's kinds of value, in the words of the messages.
std::string kind(const toml::node &v)
{
    switch (v.type()) {
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::string: return "a string";
    case toml::node_type::array: return "an array";
    case toml::node_type::table: return "a table";
    default: return "a date or time";
    }
}

// A number in a message: C's %.15g (NaN without a sign).
std::string shown(double x)
{
    // Printing NaN through snprintf may give "-nan" on some systems, so it is spelled out here.
    if (std::isnan(x))
        return "nan";
    char b[64];
    std::snprintf(b, sizeof b, "%.15g", x);
    return b;
}

// The second list lets the top level accept the union of top_only and swath_keys without a
// combined copy.
bool allowed(const std::string &key, const std::vector<std::string> &a, const std::vector<std::string> &b = {})
{
    return std::find(a.begin(), a.end(), key) != a.end() || std::find(b.begin(), b.end(), key) != b.end();
}

// "unknown field 'x'" / "unknown fields 'x', 'y'" (sorted), or "".
std::string unknown(const toml::table &t, const std::vector<std::string> &a, const std::vector<std::string> &b = {})
{
    // All unknown names are gathered first, so that one message reports every misspelt field of a
    // table.
    std::vector<std::string> bad;
    for (const auto &[k, v] : t)
        if (!allowed(std::string(k.str()), a, b))
            bad.emplace_back(k.str());
    if (bad.empty())
        return "";
    std::sort(bad.begin(), bad.end());
    std::string names;
    for (const auto &k : bad)
        names += (names.empty() ? "'" : ", '") + k + "'";
    return (bad.size() == 1 ? "unknown field " : "unknown fields ") + names;
}

std::string choices_text(const std::vector<std::string> &choices)
{
    std::string t;
    // Choices are quoted like strings in the file, so a user can copy one from the message.
    for (const auto &c : choices)
        t += (t.empty() ? "" : ", ") + toml_string(c);
    return t;
}

// The fields of one swath: its own table, then the top level's.
class Reader {
  public:
    // Only pointers to the tables are kept, so the parsed document must outlive the Reader. Either
    // may be null: a file without subswaths passes the document as own and null as top. where is
    // the prefix of the messages, such as "subswath 2: ".
    Reader(std::string where, const toml::table *own, const toml::table *top)
        : where_(std::move(where)), own_(own), top_(top)
    {
    }

    // Being marked as not returning, it lets callers go on after a failed test without a return of
    // their own.
    [[noreturn]] void fail(const std::string &text) const { throw Refusal{where_ + text}; }
    const std::string &where() const { return where_; }

    bool in_own(const std::string &key) const { return own_ && own_->contains(key); }
    bool in_top(const std::string &key) const { return top_ && top_->contains(key); }
    bool has(const std::string &key) const { return in_own(key) || in_top(key); }
    // A swath's own value hides the one at the top level. The key must exist in one of the tables,
    // since the second branch dereferences top_ without a test; get asks has first.
    const toml::node &raw(const std::string &key) const { return in_own(key) ? *own_->get(key) : *top_->get(key); }

    // The node of key, or null when it is not given (refused when required;
    // a required text follows the message).
    const toml::node *get(const std::string &key, bool required, const std::string &why = "") const
    {
        // A required field comes back as a valid pointer or ends in fail, which is why read_swath
        // can dereference the results of required lookups directly.
        if (!has(key)) {
            if (required)
                fail("missing field '" + key + "'" + why);
            return nullptr;
        }
        return &raw(key);
    }

    std::optional<int64_t> integer(const std::string &key, std::optional<int64_t> least, bool required,
                                   std::optional<int64_t> most = {}) const
    {
        const toml::node *v = get(key, required);
        if (!v)
            return std::nullopt;
        // A float is refused even when it is whole: width = 100.0 is an error and is not
        // converted. An optional field is checked just as strictly once it is given.
        if (!v->is_integer())
            fail(key + " must be an integer, got " + kind(*v));
        const int64_t x = v->as_integer()->get();
        // Both limits are inclusive, and an empty limit means that side is open.
        if (least && x < *least)
            fail(key + " must be at least " + std::to_string(*least) + ", got " + std::to_string(x));
        if (most && x > *most)
            fail(key + " must be at most " + std::to_string(*most) + ", got " + std::to_string(x));
        return x;
    }

    // fraction is the half-open range above 0 up to and including 1.
    enum class Rule { any, positive, nonnegative, fraction };

    static double as_double(const toml::node &v)
    {
        // v must already be known to be an integer or a float, because any other kind makes
        // as_floating_point return null. Integers beyond 2^53 may lose their last digits.
        return v.is_integer() ? static_cast<double>(v.as_integer()->get()) : v.as_floating_point()->get();
    }

    std::optional<double> number(const std::string &key, Rule rule, bool required, const std::string &why = "") const
    {
        const toml::node *v = get(key, required, why);
        if (!v)
            return std::nullopt;
        // Integers are welcome here, unlike floats in integer(): line_rate_hz = 1700 is read as
        // 1700.0.
        if (!v->is_integer() && !v->is_floating_point())
            fail(key + " must be a number, got " + kind(*v));
        const double x = as_double(*v);
        // TOML itself allows inf and nan, so they have to be refused before the range rules are
        // applied.
        if (!std::isfinite(x))
            fail(key + " must be finite, got " + shown(x));
        if (rule == Rule::positive && !(x > 0))
            fail(key + " must be positive, got " + shown(x));
        if (rule == Rule::nonnegative && !(x >= 0))
            fail(key + " must be at least 0, got " + shown(x));
        if (rule == Rule::fraction && !(0 < x && x <= 1))
            fail(key + " must lie in (0, 1], got " + shown(x));
        return x;
    }

    std::optional<std::string> string(const std::string &key, const std::vector<std::string> &choices,
                                      bool required) const
    {
        const toml::node *v = get(key, required);
        if (!v)
            return std::nullopt;
        if (!v->is_string())
            fail(key + " must be a string, got " + kind(*v));
        const std::string s = v->as_string()->get();
        // An empty list of choices means that any string will do, as for names and paths.
        if (!choices.empty() && !allowed(s, choices))
            fail(key + " must be one of " + choices_text(choices) + ", got " + toml_string(s));
        return s;
    }

    std::optional<Polynomial> polynomial(const std::string &key, bool required) const
    {
        const toml::node *v = get(key, required);
        if (!v)
            return std::nullopt;
        if (!v->is_table())
            fail(key + " must be a table with variable and coefficients, got " + kind(*v));
        const toml::table &t = *v->as_table();
        // Checked before the values, so that a misspelt key is reported as unknown and not as a
        // missing field.
        if (const std::string bad = unknown(t, polynomial_keys); !bad.empty())
            fail(key + ": " + bad);
        // No top level is passed, so variable and coefficients must both stand in this table; a
        // subswath cannot override just one and inherit the other. Messages then read "subswath 2:
        // doppler: " and so on.
        const Reader sub(where_ + key + ": ", &t, nullptr);
        Polynomial p;
        p.variable = *sub.string("variable", polynomial_variables, true);
        const toml::node &c = *sub.get("coefficients", true);
        if (!c.is_array())
            sub.fail("coefficients must be an array of numbers, got " + kind(c));
        const toml::array &a = *c.as_array();
        // An empty array is refused too. One number is a constant, and four make the highest order
        // 3.
        if (a.size() < 1 || a.size() > polynomial_terms)
            sub.fail("coefficients must hold 1 to " + std::to_string(polynomial_terms) + " numbers (c0 first), got " +
                     std::to_string(a.size()));
        // Array elements may mix integers and floats, since each one is tested on its own. The
        // position gives the name in the message, so the second number is reported as c1.
        for (size_t n = 0; n < a.size(); ++n) {
            const toml::node &x = a[n];
            if (!x.is_integer() && !x.is_floating_point())
                sub.fail("coefficient c" + std::to_string(n) + " must be a number, got " + kind(x));
            const double d = as_double(x);
            if (!std::isfinite(d))
                sub.fail("coefficient c" + std::to_string(n) + " must be finite, got " + shown(d));
            p.c[n] = d;
        }
        return p;
    }

    // A quantity given as a or as b, at most one of them in a table: its
    // value and which was given (or nothing). A subswath's own value, in
    // either form, wins over the top level's.
    std::pair<std::optional<double>, std::string> one_of(const std::string &a, const std::string &b, Rule rule,
                                                         bool required) const
    {
        // The conflict is looked for within each table separately. A subswath that gives a while
        // the top level gives b is no error, because the subswath overrides.
        for (const toml::table *t : {own_, top_})
            if (t && t->contains(a) && t->contains(b))
                fail("give " + a + " or " + b + ", not both");
        // b is used when the subswath gives it, or when only the top level does and the subswath
        // has no a. With wavelength_m at the top and carrier_frequency_hz in the subswath, the
        // test fails and the subswath's carrier is taken below.
        if (in_own(b) || (in_top(b) && !in_own(a)))
            return {number(b, rule, true), b};
        // Reached with a absent only when the quantity is required; number then refuses it with a
        // message that names b as the alternative.
        if (required || has(a))
            return {number(a, rule, true, required ? " (or " + b + ")" : ""), a};
        return {std::nullopt, ""};
    }

  private:
    std::string where_;
    const toml::table *own_, *top_;
};

Swath read_swath(const std::string &where, const toml::table *own, const toml::table *top, size_t index)
{
    using Rule = Reader::Rule;
    const Reader r(where, own, top);
    Swath s;
    // The default counts from 1, so index 0 is named sw1. A name at the top level is inherited by
    // each subswath without its own, and read_document then refuses the repeated name.
    s.swath = r.string("swath", {}, false).value_or("sw" + std::to_string(index + 1));
    s.file = *r.string("file", {}, true);
    if (s.file.empty())
        r.fail("file must not be empty");
    s.width = *r.integer("width", 1, true);
    s.length = *r.integer("length", 1, true);
    // Files that leave these out are taken as little-endian fcomplex without a header.
    s.sample_type = r.string("sample_type", sample_types, false).value_or("fcomplex");
    s.byte_order = r.string("byte_order", byte_orders, false).value_or("little");
    s.header_bytes = r.integer("header_bytes", 0, false).value_or(0);
    // Kept empty when not given, so that stated() and text can tell an absent value from a given
    // one.
    s.line_bytes = r.integer("line_bytes", 1, false);
    s.line_rate_hz = *r.number("line_rate_hz", Rule::positive, true);
    s.radar_prf_hz = r.number("radar_prf_hz", Rule::positive, false);
    // Despite its name, carrier holds a wavelength when given says so; the next line converts it,
    // 0.03 m becoming about 9.99e9 Hz. The Scene keeps the frequency only.
    const auto [carrier, given] = r.one_of("carrier_frequency_hz", "wavelength_m", Rule::positive, true);
    s.carrier_frequency_hz = given == "wavelength_m" ? speed_of_light / *carrier : *carrier;
    s.range_sampling_rate_hz = *r.number("range_sampling_rate_hz", Rule::positive, true);
    s.range_bandwidth_hz = *r.number("range_bandwidth_hz", Rule::positive, true);
    s.doppler = *r.polynomial("doppler", true);
    s.fm_rate = r.polynomial("fm_rate", false);
    s.bandwidth_fraction = r.number("bandwidth_fraction", Rule::fraction, false);
    // Length, gap and start, in the order of times and lines below; the three arrays are walked
    // with one index and must stay aligned. A length must be positive, a gap may be 0, and a start
    // may also be negative.
    const Rule rules[3] = {Rule::positive, Rule::nonnegative, Rule::any};
    std::optional<double> *lines[3] = {&s.burst_length_lines, &s.burst_gap_lines, &s.burst_start_line};
    int given_times = 0;
    const char *missing = nullptr;
    for (int k = 0; k < 3; ++k) {
        // A value in seconds is multiplied by line_rate_hz, not by radar_prf_hz: 0.25 s at 1000
        // lines per second becomes 250 lines. This is why line_rate_hz has to be read before the
        // loop.
        const auto [v, which] = r.one_of(times[k].first, times[k].second, rules[k], false);
        *lines[k] = v && which == times[k].second ? *v * s.line_rate_hz : v;
        // Counts what was given and remembers the first field that was not, for the message below.
        if (v)
            ++given_times;
        else if (!missing)
            missing = times[k].first;
    }
    // Only an upper limit is set, so the mosaic offsets are zero or negative, and 0 when left out.
    s.mosaic_range_offset = r.integer("mosaic_range_offset", std::nullopt, false, 0).value_or(0);
    s.mosaic_azimuth_offset = r.integer("mosaic_azimuth_offset", std::nullopt, false, 0).value_or(0);

    // Burst timing is all or nothing. With a length and a start but no gap, the count is 2 and the
    // message names burst_gap_lines. missing is set whenever the count is below three.
    if (given_times > 0 && given_times < 3)
        r.fail("missing field '" + std::string(missing) + "' (a burst-mode swath gives burst length, gap and start)");
    // The two fields are optional for a swath without burst timing and become mandatory with it.
    if (given_times > 0) {
        if (!s.bandwidth_fraction)
            r.fail("missing field 'bandwidth_fraction' (a burst-mode swath needs it)");
        if (!s.fm_rate)
            r.fail("missing field 'fm_rate' (a burst-mode swath needs it)");
    }
    // The smallest possible line: 1000 fcomplex samples take 8000 bytes, so a line_bytes of 7999
    // is refused and 8000 means no trailer.
    const int64_t row = s.width * bytes_of(s.sample_type);
    if (s.line_bytes && *s.line_bytes < row)
        r.fail("line_bytes " + std::to_string(*s.line_bytes) + " is less than one line of " + std::to_string(s.width) +
               " " + s.sample_type + " samples (" + std::to_string(row) + " bytes)");
    // Equal values pass; the bandwidth may fill the sampling rate but not exceed it.
    if (s.range_bandwidth_hz > s.range_sampling_rate_hz)
        r.fail("range_bandwidth_hz exceeds range_sampling_rate_hz (" + shown(s.range_bandwidth_hz) + " > " +
               shown(s.range_sampling_rate_hz) + ")");
    return s;
}

Scene read_document(const toml::table &doc)
{
    const Reader r("", &doc, nullptr);
    const std::string version_text = " (this varnolt reads version " + std::to_string(format_version) + ")";
    // The version is judged before the field names. A file written for another version is then
    // reported as such, and not for fields that this reader does not know.
    if (!doc.contains("format_version"))
        r.fail("missing field 'format_version'" + version_text);
    const toml::node &version = *doc.get("format_version");
    if (!version.is_integer())
        r.fail("format_version must be an integer, got " + kind(version));
    if (version.as_integer()->get() != format_version)
        r.fail("format_version " + std::to_string(version.as_integer()->get()) + " is not supported" + version_text);
    // Swath fields are allowed here with or without subswaths: they describe the single swath in
    // the one case and are defaults in the other.
    if (const std::string bad = unknown(doc, top_only, swath_keys); !bad.empty())
        r.fail(bad);
    Scene scene;
    scene.name = r.string("name", {}, false).value_or("");
    scene.truth = r.string("truth", {}, false);
    if (scene.truth && scene.truth->empty())
        r.fail("truth must not be empty");
    // Without the array the document itself is the only swath, and messages carry no subswath
    // prefix.
    if (!doc.contains("subswath")) {
        scene.subswaths.push_back(read_swath("", &doc, nullptr, 0));
        return scene;
    }
    // Null when subswath is something other than an array, for instance a single [subswath] table;
    // the test of all_tables catches that along with an empty array and with elements that are not
    // tables.
    const toml::array *tables = doc.get("subswath")->as_array();
    bool all_tables = tables && !tables->empty();
    if (all_tables)
        for (const toml::node &t : *tables)
            all_tables = all_tables && t.is_table();
    if (!all_tables)
        r.fail("subswath must be an array of tables ([[subswath]]), one or more");
    // Messages count from 1 while read_swath takes the index from 0.
    for (size_t k = 0; k < tables->size(); ++k) {
        const std::string where = "subswath " + std::to_string(k + 1) + ": ";
        const toml::table &t = *(*tables)[k].as_table();
        // Looks at the subswath's own keys only, as the top level has been checked above.
        if (const std::string bad = unknown(t, swath_keys); !bad.empty())
            throw Refusal{where + bad};
        scene.subswaths.push_back(read_swath(where, &t, &doc, k));
    }
    // Runs after all swaths are read so that default names take part: an unnamed first subswath is
    // sw1 and clashes with a second one named "sw1". Unique names are what lets choose_swath stop
    // at its first match.
    for (size_t k = 0; k < scene.subswaths.size(); ++k)
        for (size_t j = 0; j < k; ++j)
            if (scene.subswaths[j].swath == scene.subswaths[k].swath)
                r.fail("subswath " + std::to_string(k + 1) + ": swath name " + toml_string(scene.subswaths[k].swath) +
                       " is used twice");
    return scene;
}

// The offset of the first byte that is not part of well-formed UTF-8 (a
// sequence's lead byte), or -1 when the text is well formed.
int64_t first_bad_utf8(const std::string &s)
{
    // Compared as unsigned, because bytes from 0x80 up would be negative where char is signed.
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        const unsigned c = p[i];
        size_t len = 0;
        // These bounds apply to the second byte of a sequence only, and later bytes may be
        // anything from 80 to BF. Lead bytes C0, C1 and F5 upwards match no branch and are bad at
        // once.
        unsigned lo = 0x80, hi = 0xBF;
        if (c < 0x80)
            len = 1;
        else if (c >= 0xC2 && c <= 0xDF)
            len = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            lo = c == 0xE0 ? 0xA0 : 0x80; // no overlong forms
            hi = c == 0xED ? 0x9F : 0xBF; // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            lo = c == 0xF0 ? 0x90 : 0x80;
            hi = c == 0xF4 ? 0x8F : 0xBF; // up to U+10FFFF
        } else
            return static_cast<int64_t>(i);
        // A sequence cut off by the end of the text is reported at its lead byte, and the test
        // keeps the loop below inside the buffer.
        if (i + len > n)
            return static_cast<int64_t>(i);
        // For ED A0 80 the second byte exceeds the limit 9F, so the offset of ED is returned.
        for (size_t k = 1; k < len; ++k) {
            const unsigned b = p[i + k];
            if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF))
                return static_cast<int64_t>(i);
        }
        i += len;
    }
    return -1;
}

std::string directory_of(const std::string &path)
{
    // "d/a.toml" gives "d", "/a.toml" gives "/", and "a.toml" gives an empty text, which path_of
    // treats as the current directory.
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return "";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The name of a scene file without ".scene.toml", or else without its
// extension (a name of dots alone has none).
std::string default_name(const std::string &path)
{
    const std::string base = last_component(path);
    const std::string suffix = ".scene.toml";
    // "x.scene.toml" gives "x". The double suffix is tried first, since removing just the last
    // extension would leave "x.scene".
    if (base.size() >= suffix.size() && base.compare(base.size() - suffix.size(), suffix.size(), suffix) == 0)
        return base.substr(0, base.size() - suffix.size());
    const auto dot = base.find_last_of('.');
    // A name whose only dot is in front, such as ".hidden", is returned whole; "a.b.toml" becomes
    // "a.b".
    if (dot == std::string::npos || base.find_first_not_of('.') >= dot)
        return base;
    return base.substr(0, dot);
}

// Reads a whole file, or says why it cannot in the system's words.
bool read_file(const std::string &path, std::string &data, std::string &why)
{
    // The contents are appended to data, so the caller passes an empty string.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    struct stat st;
    // Opening a directory for reading succeeds, so it is detected here and reported in the usual
    // words.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        why = std::strerror(EISDIR);
        return false;
    }
    char buf[1 << 16];
    for (;;) {
        // A read may return fewer bytes than asked for or be interrupted by a signal, so the loop
        // goes on until it returns 0.
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Taken before close, which may overwrite errno.
            why = std::strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        data.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

} // namespace

std::string Scene::path_of(const std::string &name) const
{
    // Absolute names and scenes without a directory leave the name alone. Otherwise the name is
    // relative to the scene file, not to the working directory: "a.slc" in a scene under "/data"
    // becomes "/data/a.slc".
    if (directory.empty() || (!name.empty() && name[0] == '/'))
        return name;
    return directory + (directory.back() == '/' ? "" : "/") + name;
}

bool read(const std::string &path, Scene &scene, std::string &error)
{
    // On failure error is set and scene is left untouched, because it is assigned only after the
    // whole document has been accepted. On success error is not written.
    const std::string head = "scene file " + path + ": ";
    std::string data, why;
    if (!read_file(path, data, why)) {
        error = head + "cannot be read: " + why;
        return false;
    }
    // Checked before parsing so that the message can name the line, found by counting the newlines
    // ahead of the bad byte.
    if (const int64_t bad = first_bad_utf8(data); bad >= 0) {
        const auto line = std::count(data.begin(), data.begin() + bad, '\n') + 1;
        error = head + "is not valid TOML: not UTF-8 text (at line " + std::to_string(line) + ")";
        return false;
    }
    toml::table doc;
    try {
        // A byte order mark is no TOML statement (toml++ would pass over it).
        if (data.rfind("\xEF\xBB\xBF", 0) == 0)
            throw toml::parse_error("Invalid statement", toml::source_position{1, 1});
        doc = toml::parse(data, path);
    } catch (const toml::parse_error &e) {
        error = head + "is not valid TOML: " + std::string(e.description()) + " (at line " +
                std::to_string(e.source().begin.line) + ", column " + std::to_string(e.source().begin.column) + ")";
        return false;
    }
    try {
        // Replaces the whole Scene, so the directory and the default name have to be filled in
        // after it.
        scene = read_document(doc);
    } catch (const Refusal &r) {
        error = head + r.text;
        return false;
    }
    // Taken from the path as given, so a relative path leaves a relative directory.
    scene.directory = directory_of(path);
    if (scene.name.empty())
        scene.name = default_name(path);
    return true;
}

// ------------------------------------------------------------------ writing

std::string number(double v)
{
    // TOML's own spellings, handled first because the digit handling below expects a finite
    // number.
    if (std::isnan(v))
        return "nan";
    if (std::isinf(v))
        return v < 0 ? "-inf" : "inf";
    char b[64];
    // Without a precision to_chars gives the shortest digits that read back as the same double, so
    // writing and reading a scene does not change its numbers.
    const auto r = std::to_chars(b, b + sizeof b, v, std::chars_format::scientific);
    const std::string sci(b, r.ptr); // [-]d[.ddd]e(+|-)xx
    const size_t e = sci.find('e');
    const bool negative = sci[0] == '-';
    std::string digits;
    // Keeps the bare digits: 1234.5 arrives as 1.2345e+03 and leaves "12345" with exponent 3 and
    // point 4, from which the last branch makes 1234.5.
    for (size_t i = negative ? 1 : 0; i < e; ++i)
        if (sci[i] != '.')
            digits += sci[i];
    const int exponent = std::stoi(sci.substr(e + 1));
    const int point = exponent + 1; // the value is 0.DIGITS x 10^point
    std::string out = negative ? "-" : "";
    // 0.0001 has point -3 and is written out, while 0.00001 has point -4 and becomes 1e-05. At the
    // other end 1e15 is still written out and 1e16 is not. Each branch yields a decimal point or
    // an exponent, so the text reads back as a TOML float and not as an integer: 5 becomes 5.0.
    if (point <= -4 || point > 16) {
        char x[16];
        std::snprintf(x, sizeof x, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        out += digits.substr(0, 1) + (digits.size() > 1 ? "." + digits.substr(1) : "") + x;
    } else if (point <= 0)
        out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    else if (static_cast<size_t>(point) >= digits.size())
        out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0') + ".0";
    else
        out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
    return out;
}

std::string toml_string(const std::string &s)
{
    std::string out = "\"";
    for (const char ch : s) {
        // The unsigned copy makes bytes of multi-byte UTF-8 characters large values, so they pass
        // through instead of being escaped as control characters.
        const auto c = static_cast<unsigned char>(ch);
        if (ch == '"')
            out += "\\\"";
        else if (ch == '\\')
            out += "\\\\";
        else if (ch == '\n')
            out += "\\n";
        else if (ch == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7F) {
            char u[8];
            std::snprintf(u, sizeof u, "\\u%04X", c);
            out += u;
        } else
            out += ch;
    }
    return out + "\"";
}

namespace {

std::string polynomial_text(const Polynomial &p)
{
    std::string c;
    // All stored coefficients are written, c0 first.
    for (double x : p.c)
        c += (c.empty() ? "" : ", ") + number(x);
    return "{ variable = " + toml_string(p.variable) + ", coefficients = [" + c + "] }";
}

// A field of a swath: its text, and what equality compares: numbers as
// numbers (-0.0 equals 0.0), the rest as text.
struct Field {
    std::string key, text, other;
    std::vector<double> numbers;
    // text takes no part, so two fields can be equal although they are printed differently.
    bool operator==(const Field &o) const { return key == o.key && numbers == o.numbers && other == o.other; }
};

// The order of the calls below is the order of the fields in the written file. An empty optional
// adds no field, so it is still absent when the file is read again.
std::vector<Field> swath_fields(const Swath &s)
{
    std::vector<Field> f;
    auto text = [&](const char *k, const std::string &v) { f.push_back({k, toml_string(v), v, {}}); };
    auto integer = [&](const char *k, int64_t v) { f.push_back({k, std::to_string(v), "", {static_cast<double>(v)}}); };
    auto real = [&](const char *k, const std::optional<double> &v) {
        if (v)
            f.push_back({k, number(*v), "", {*v}});
    };
    auto poly = [&](const char *k, const std::optional<Polynomial> &p) {
        if (p)
            f.push_back({k, polynomial_text(*p), p->variable, {p->c.begin(), p->c.end()}});
    };
    text("swath", s.swath);
    text("file", s.file);
    integer("width", s.width);
    integer("length", s.length);
    text("sample_type", s.sample_type);
    text("byte_order", s.byte_order);
    integer("header_bytes", s.header_bytes);
    if (s.line_bytes)
        integer("line_bytes", *s.line_bytes);
    real("line_rate_hz", s.line_rate_hz);
    real("radar_prf_hz", s.radar_prf_hz);
    // Always the frequency, and further down burst timing in lines: a scene read with wavelength_m
    // or times in seconds is written in the converted form.
    real("carrier_frequency_hz", s.carrier_frequency_hz);
    real("range_sampling_rate_hz", s.range_sampling_rate_hz);
    real("range_bandwidth_hz", s.range_bandwidth_hz);
    poly("doppler", s.doppler);
    poly("fm_rate", s.fm_rate);
    real("bandwidth_fraction", s.bandwidth_fraction);
    real("burst_length_lines", s.burst_length_lines);
    real("burst_gap_lines", s.burst_gap_lines);
    real("burst_start_line", s.burst_start_line);
    integer("mosaic_range_offset", s.mosaic_range_offset);
    integer("mosaic_azimuth_offset", s.mosaic_azimuth_offset);
    return f;
}

} // namespace

std::string text(const Scene &scene)
{
    std::string t =
        "# varnolt scene file (docs/scene-files.md)\nformat_version = " + std::to_string(format_version) + "\n";
    if (!scene.name.empty())
        t += "name = " + toml_string(scene.name) + "\n";
    if (scene.truth)
        t += "truth = " + toml_string(*scene.truth) + "\n";
    // The scene must have at least one subswath; fields.at(0) throws otherwise.
    std::vector<std::vector<Field>> fields;
    for (const Swath &s : scene.subswaths)
        fields.push_back(swath_fields(s));
    const bool several = fields.size() > 1;
    std::vector<std::string> shared;
    for (const Field &f : fields.at(0)) {
        // The name stays in the tables when there are several, since at the top level it would
        // give all subswaths the same name.
        bool everywhere = !(several && f.key == "swath");
        // A field goes to the top only if each subswath has an equal one. If even one lacks it, it
        // must stay in the tables, because the subswath without it would inherit the value on
        // reading.
        for (const auto &other : fields)
            everywhere = everywhere && std::find(other.begin(), other.end(), f) != other.end();
        if (everywhere) {
            shared.push_back(f.key);
            t += f.key + " = " + f.text + "\n";
        }
    }
    // With a single subswath every field was equal to itself and is already at the top, so no
    // table is needed.
    if (several)
        for (const auto &swath : fields) {
            t += "\n[[subswath]]\n";
            for (const Field &f : swath)
                if (std::find(shared.begin(), shared.end(), f.key) == shared.end())
                    t += f.key + " = " + f.text + "\n";
        }
    return t;
}

} // namespace scene

// ------------------------------------------------------------------ --scene

std::string SceneSwath::label() const
{
    return "scene file " + path + (scene.subswaths.size() > 1 ? ", subswath " + swath().swath : "");
}

Stated SceneSwath::stated() const
{
    const scene::Swath &s = swath();
    // Goes in front of the field names, so that later messages about the geometry point to the
    // scene file's field in place of a command-line option.
    const std::string of = label() + ": ";
    Stated st;
    st.width = s.width;
    st.width_option = of + "width";
    st.lines = s.length;
    st.lines_option = of + "length";
    // Relies on the same order of names and enumerators as bytes_of.
    const auto at = std::find(scene::sample_types.begin(), scene::sample_types.end(), s.sample_type);
    st.type = static_cast<SampleType>(at - scene::sample_types.begin());
    st.type_option = of + "sample_type";
    // Exactly one of the two flags is set, also when the file leaves byte_order out, since
    // read_swath has then filled in little.
    st.big_endian = s.byte_order == "big";
    st.little_endian = !st.big_endian;
    st.big_endian_option = of + "byte_order big";
    st.little_endian_option = of + "byte_order little";
    st.image_offset = s.header_bytes;
    st.image_offset_option = of + "header_bytes";
    // Left unset when absent, so that lines without a trailer are not mistaken for a stated
    // offset.
    if (s.line_bytes) {
        st.line_offset = *s.line_bytes;
        st.line_offset_option = of + "line_bytes";
    }
    return st;
}

SceneSwath choose_swath(const std::string &cmd, const std::string &file, const std::string &choice)
{
    SceneSwath c;
    c.path = file;
    std::string error;
    // The code after this call, and after the others below, relies on usage_error not returning.
    if (!scene::read(file, c.scene, error))
        usage_error(cmd, error);
    const auto &sw = c.scene.subswaths;
    std::string names;
    for (const auto &s : sw)
        names += (names.empty() ? "" : ", ") + s.swath;
    // For two subswaths this reads " (iw1, iw2; or 1 to 2)", and for one " (sw1; or 1)".
    const std::string which = " (" + names + "; or 1" + (sw.size() > 1 ? " to " + std::to_string(sw.size()) : "") + ")";
    // Leaving the choice out is fine for a single subswath, and the index then keeps its initial
    // value.
    if (choice.empty()) {
        if (sw.size() > 1)
            usage_error(cmd, "scene file " + file + " has " + std::to_string(sw.size()) +
                                 " subswaths: choose one with --subswath NAME or INDEX" + which);
        return c;
    }
    // Names are tried before numbers, so a first subswath named "2" is chosen by 2, ahead of the
    // second one.
    for (size_t k = 0; k < sw.size(); ++k)
        if (sw[k].swath == choice) {
            c.index = k;
            return c;
        }
    size_t n = 0;
    // The whole text must be a number in range: "2x" stops early, "-1" does not parse as unsigned,
    // and 0 is below the first.
    const auto r = std::from_chars(choice.data(), choice.data() + choice.size(), n);
    if (r.ec != std::errc() || r.ptr != choice.data() + choice.size() || n < 1 || n > sw.size())
        usage_error(cmd, "--subswath " + choice + " names no subswath of scene file " + file + which);
    c.index = n - 1;
    return c;
}

// Values travel as text so that each option parses them as if they had been typed. An empty result
// from the other overloads means that the scene has no such value.
std::optional<std::string> text_of(double v) { return scene::number(v); }

std::optional<std::string> text_of(const std::optional<double> &v)
{
    return v ? std::optional<std::string>(scene::number(*v)) : std::nullopt;
}

std::optional<std::string> text_of(const std::optional<scene::Polynomial> &p)
{
    if (!p)
        return std::nullopt;
    // Commas without spaces, c0 first, so that the list is one argument. The polynomial's variable
    // is not passed on.
    std::string t;
    for (double c : p->c)
        t += (t.empty() ? "" : ",") + scene::number(c);
    return t;
}

std::vector<SceneValue> line_rate_and_doppler()
{
    // Each entry joins an option, the field named when the value is missing, and a function that
    // fetches it from the chosen swath.
    return {{"--prf", "line_rate_hz", [](const scene::Swath &s) { return text_of(s.line_rate_hz); }},
            {"--doppler", "doppler", [](const scene::Swath &s) { return text_of(s.doppler); }}};
}

std::vector<SceneValue> burst_timing()
{
    using S = const scene::Swath &;
    // Starts from the line rate and Doppler entries, so commands with burst timing must define
    // --prf and --doppler too. The burst values are in lines by now, whichever unit the file used.
    std::vector<SceneValue> v = line_rate_and_doppler();
    v.push_back({"--bandwidth-fraction", "bandwidth_fraction", [](S s) { return text_of(s.bandwidth_fraction); }});
    v.push_back({"--burst-length", "burst_length_lines", [](S s) { return text_of(s.burst_length_lines); }});
    v.push_back({"--burst-gap", "burst_gap_lines", [](S s) { return text_of(s.burst_gap_lines); }});
    v.push_back({"--burst-start", "burst_start_line", [](S s) { return text_of(s.burst_start_line); }});
    v.push_back({"--fm-rate", "fm_rate", [](S s) { return text_of(s.fm_rate); }});
    return v;
}

void SceneOption::add(CLI::App *sub, const std::string &help, CLI::Option *input, SceneGeometry *geometry,
                      std::vector<SceneValue> values)
{
    sub_ = sub;
    input_ = input;
    geometry_ = geometry;
    values_ = std::move(values);
    // Remembered here, before the callback on --scene can switch the flags off; apply needs the
    // original answer. required_ runs parallel to values_. The options must already be defined on
    // sub, because get_option throws for an unknown name.
    for (const SceneValue &v : values_)
        required_.push_back(sub->get_option(v.option)->get_required());
    std::vector<CLI::Option *> given;
    if (input_)
        given.push_back(input_);
    for (const SceneValue &v : values_)
        given.push_back(sub->get_option(v.option));
    // The callback runs while --scene is being parsed, before CLI11 checks for required options,
    // so a command line that leaves these values to the scene gets through.
    sub->add_option("--scene", file_,
                    "Scene file of the acquisition (docs/scene-files.md): " + help +
                        "; an option given on the command line wins over the scene's value")
        ->each(not_required(given));
    sub->add_option("--subswath", choice_,
                    "The subswath of a --scene of several: its name, or its number counted from 1");
}

std::function<void(const std::string &)> not_required(std::vector<CLI::Option *> options)
{
    // The list is captured by copy because the callback runs later; the options themselves belong
    // to the application and must still exist then.
    return [options](const std::string &) {
        for (CLI::Option *o : options)
            o->required(false);
    };
}

void SceneOption::give(const std::string &option, const std::string &text) const
{
    CLI::Option *opt = sub_->get_option(option);
    // An option from the command line is left alone, which is how it wins over the scene.
    if (opt->count() > 0)
        return;
    // Parsing is over by now, so adding the text is not enough: the callback converts it and
    // stores it in the option's variable.
    opt->add_result(text);
    opt->run_callback();
}

void SceneOption::refuse_missing(const std::string &cmd, const std::string &option, const std::string &field) const
{
    usage_error(cmd, swath_->label() + ": missing field '" + field + "' (" + cmd + " takes " + option + " from it)");
}

void SceneOption::apply(const std::string &cmd)
{
    if (file_.empty()) {
        // A subswath without a scene is an error unless choice_for_others says that something else
        // uses the choice.
        if (!choice_.empty() && !choice_for_others)
            usage_error(cmd, "--subswath " + choice_ + " chooses a subswath of --scene, which is not given");
    } else
        swath_ = choose_swath(cmd, file_, choice_);
    // Without --scene there is nothing to fill in, and the required flags were never lifted.
    if (!swath_)
        return;
    // The pointer may be null for commands that take only values and no raster layout from a
    // scene.
    if (geometry_) {
        geometry_->raster = swath_->raster();
        geometry_->stated = swath_->stated();
    }
    // Walked by index because required_ is looked up at the same position.
    for (size_t k = 0; k < values_.size(); ++k) {
        const SceneValue &v = values_[k];
        if (sub_->get_option(v.option)->count() > 0)
            continue;
        // A value missing from the scene is an error only if its option was required at first.
        // CLI11 no longer reports that, since --scene lifted the requirement, so the check is made
        // up for here; an optional one simply stays unset.
        if (const std::optional<std::string> text = v.text(swath_->swath()))
            give(v.option, *text);
        else if (required_[k])
            refuse_missing(cmd, v.option, v.field);
    }
}

} // namespace cli
