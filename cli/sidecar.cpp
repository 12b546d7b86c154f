/*
 * Turns the layout of a raster into sidecar text and turns sidecar text back into a layout.
 * Writing is plain string building: a document description or an image size and sample type goes
 * in, text comes out, and no file is touched here. A VRT is read by parsing it into a tree of
 * elements and checking that tree against the one layout the processors take, while an ENVI header
 * goes through a flat map of keys. Both readers stop at the first problem and return it in the
 * error field, which a caller has to test before using the layout.
 */
#include "sidecar.hpp"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>

namespace cli {

// ------------------------------------------------------------ sample types

int sample_bytes(SampleType t)
{
    // Bytes of one whole sample, so a complex type counts both of its parts: cfloat32 is two
    // 4-byte floats, 8 bytes. The pixel and line offsets written by vrt_text and checked by
    // read_vrt are computed from these sizes.
    switch (t) {
    case SampleType::int8: return 1;
    case SampleType::int32: return 4;
    case SampleType::float32: return 4;
    case SampleType::float64: return 8;
    case SampleType::cfloat32: return 8;
    case SampleType::cfloat64: return 16;
    }
    return 8;
}

// The number indexes the tables of names and codes below without a range check, so the enumerators
// have to run from 0 to 5 in the order int8, int32, float32, float64, cfloat32, cfloat64. A new
// type needs an entry in each table.
int type_code(SampleType t) { return static_cast<int>(t); }

bool is_complex(SampleType t) { return t == SampleType::cfloat32 || t == SampleType::cfloat64; }

const char *cli_type_name(SampleType t)
{
    static const char *names[] = {"char", "int", "float", "double", "fcomplex", "dcomplex"};
    return names[type_code(t)];
}

const char *type_words(SampleType t)
{
    static const char *names[] = {"int8", "int32", "float32", "float64", "complex float32", "complex float64"};
    return names[type_code(t)];
}

namespace {

const char *gdal_type(SampleType t)
{
    // int8 maps to Byte, which GDAL takes as unsigned; vrt_text adds the PIXELTYPE item that marks
    // the samples as signed, and read_vrt insists on that item.
    static const char *names[] = {"Byte", "Int32", "Float32", "Float64", "CFloat32", "CFloat64"};
    return names[type_code(t)];
}

// ENVI data type codes of the sample types (int8 has none).
int envi_code(SampleType t)
{
    // The 0 of int8 is what envi_has_type tests for. The other codes are the keys of the type map
    // in read_envi, so the two have to change together for a written header to be readable.
    static const int codes[] = {0, 3, 4, 5, 6, 9};
    return codes[type_code(t)];
}

// Quoted in the refusals of both readers; the names and their order are those of cli_type_name.
constexpr const char *type_list = "char, int, float, double, fcomplex, dcomplex";

} // namespace

// ------------------------------------------------------------ writing

std::string xml_escape(const std::string &s)
{
    // Works on one input character at a time, so the ampersand of an entity just written is not
    // escaped again: a<b & c becomes a&lt;b &amp; c. An apostrophe passes unchanged, which suits
    // attributes written in double quotes as vrt_text does.
    std::string r;
    for (char c : s) {
        switch (c) {
        case '&': r += "&amp;"; break;
        case '<': r += "&lt;"; break;
        case '>': r += "&gt;"; break;
        case '"': r += "&quot;"; break;
        default: r += c;
        }
    }
    return r;
}

std::string vrt_text(const VrtDocument &doc)
{
    std::ostringstream x;
    x << "<VRTDataset rasterXSize=\"" << doc.width << "\" rasterYSize=\"" << doc.length << "\">\n";
    // An empty list writes no Metadata element at all. The items keep the order of the vector, and
    // duplicate keys are written as often as they occur.
    if (!doc.metadata.empty()) {
        x << "  <Metadata>\n";
        for (const auto &[k, v] : doc.metadata)
            x << "    <MDI key=\"" << xml_escape(k) << "\">" << xml_escape(v) << "</MDI>\n";
        x << "  </Metadata>\n";
    }
    for (size_t b = 0; b < doc.bands.size(); ++b) {
        const VrtBand &band = doc.bands[b];
        // The pixel offset is the sample size, so samples of a band lie next to each other in the
        // file; VrtBand has no field for any other spacing.
        const int64_t pixel = sample_bytes(band.type);
        // Band numbers in a VRT count from 1, hence b + 1 for the vector index b.
        x << "  <VRTRasterBand dataType=\"" << gdal_type(band.type) << "\" band=\"" << b + 1
          << "\" subClass=\"VRTRawRasterBand\">\n";
        if (!band.description.empty())
            x << "    <Description>" << xml_escape(band.description) << "</Description>\n";
        // This is the counterpart of the Byte type name: without the item GDAL would take the
        // values as 0 to 255, and read_vrt would refuse the document.
        if (band.type == SampleType::int8)
            x << "    <Metadata domain=\"IMAGE_STRUCTURE\">\n"
              << "      <MDI key=\"PIXELTYPE\">SIGNEDBYTE</MDI>\n"
              << "    </Metadata>\n";
        if (!is_complex(band.type))
            x << "    <NoDataValue>0</NoDataValue>\n";
        // A line_offset of 0 means packed lines and is replaced by the sample size times the
        // width: 1000 samples of cfloat32 give 8000. The source is marked as relative to the VRT
        // in every case, so it has to be given relative to the VRT's directory.
        x << "    <SourceFilename relativeToVRT=\"1\">" << xml_escape(band.source) << "</SourceFilename>\n"
          << "    <ImageOffset>" << band.image_offset << "</ImageOffset>\n"
          << "    <PixelOffset>" << pixel << "</PixelOffset>\n"
          << "    <LineOffset>" << (band.line_offset > 0 ? band.line_offset : pixel * doc.width) << "</LineOffset>\n"
          << "    <ByteOrder>" << (band.big_endian ? "MSB" : "LSB") << "</ByteOrder>\n"
          << "  </VRTRasterBand>\n";
    }
    x << "</VRTDataset>\n";
    return x.str();
}

VrtDocument plain_vrt(const std::string &source, int64_t width, int64_t length, SampleType t, const Metadata &metadata)
{
    VrtDocument d;
    d.width = width;
    d.length = length;
    d.metadata = metadata;
    // Only type and source are set; the offsets stay 0 and big_endian false, which vrt_text turns
    // into packed little-endian lines starting at byte 0.
    VrtBand b;
    b.type = t;
    b.source = source;
    d.bands.push_back(b);
    return d;
}

bool envi_has_type(SampleType t) { return envi_code(t) != 0; }

namespace {

// A value on one ENVI line, without the braces that delimit values.
std::string envi_value(const std::string &v)
{
    // A line break would end the value and let its remainder be read as another header line, and a
    // brace would open or close a multi-line value, so each of them becomes a space. The length of
    // the text stays the same.
    std::string r;
    for (char c : v)
        r += (c == '\n' || c == '\r' || c == '{' || c == '}') ? ' ' : c;
    return r;
}

// A metadata key as an ENVI key: lower case, words apart.
std::string envi_key(const std::string &k)
{
    // read_envi lower-cases keys too, so case does not matter on the way back. The cast to
    // unsigned char is needed because tolower is undefined for negative values, which a plain char
    // above 127 can have.
    std::string r;
    for (char c : k)
        r += c == '_' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

} // namespace

std::string envi_text(int64_t width, int64_t length, SampleType t, const Metadata &metadata)
{
    // The description is the program name followed by the value of each PROCESSOR item: one item
    // with the value mbf gives "varnolt mbf". The same items are also written as keys of their own
    // further down.
    std::string what = "varnolt";
    for (const auto &[k, v] : metadata)
        if (k == "PROCESSOR")
            what += " " + v;
    std::ostringstream x;
    x << "ENVI\n"
      << "description = {" << envi_value(what) << "}\n"
      << "samples = " << width << "\n"
      << "lines = " << length << "\n"
      << "bands = 1\n"
      << "header offset = 0\n"
      << "file type = ENVI Standard\n"
      << "data type = " << envi_code(t) << "\n"
      << "interleave = bsq\n"
      << "byte order = 0\n";
    // Real samples get zero as the value to ignore, in step with the NoDataValue in vrt_text.
    if (!is_complex(t))
        x << "data ignore value = 0\n";
    for (const auto &[k, v] : metadata)
        x << envi_key(k) << " = " << envi_value(v) << "\n";
    return x.str();
}

// ------------------------------------------------------------ reading

bool looks_like_vrt(const std::string &head)
{
    // The index moves past an optional byte order mark, white space and an optional XML
    // declaration to where the root element has to start. It stays within the length of the text,
    // which compare requires of its start position; a text that is too short simply compares
    // unequal.
    size_t i = 0;
    if (head.compare(0, 3, "\xEF\xBB\xBF") == 0)
        i = 3;
    while (i < head.size() && std::isspace(static_cast<unsigned char>(head[i])))
        ++i;
    if (head.compare(i, 5, "<?xml") == 0) {
        // The declaration has to end within the given head, or the text is not recognised, so the
        // head has to be long enough to hold the declaration and the start of the root tag.
        auto end = head.find("?>", i);
        if (end == std::string::npos)
            return false;
        i = end + 2;
        while (i < head.size() && std::isspace(static_cast<unsigned char>(head[i])))
            ++i;
    }
    // Only a prefix is compared; read_vrt checks the complete element name later.
    return head.compare(i, 11, "<VRTDataset") == 0;
}

bool looks_like_envi(const std::string &head)
{
    if (head.compare(0, 4, "ENVI") != 0)
        return false;
    // The word has to end here, so a text starting with ENVIRONMENT is not mistaken for a header.
    // The carriage return covers files with CRLF line ends.
    return head.size() == 4 || head[4] == '\n' || head[4] == '\r' || head[4] == ' ';
}

namespace {

// A small XML reader: elements, attributes, text and the five entities
// (and numeric ones); declarations, comments and CDATA are understood.
struct Element {
    // text joins the character data directly inside this element, in pieces when children stand
    // between them, and leaves out the text of the children.
    std::string name, text;
    std::map<std::string, std::string> attributes;
    // Each element owns its children, so the pointers handed out by all and first are valid only
    // while the root of the tree lives.
    std::vector<std::unique_ptr<Element>> children;

    std::vector<const Element *> all(const std::string &n) const
    {
        // Direct children only, in document order, with names compared by exact case.
        std::vector<const Element *> r;
        for (const auto &c : children)
            if (c->name == n)
                r.push_back(c.get());
        return r;
    }
    const Element *first(const std::string &n) const
    {
        for (const auto &c : children)
            if (c->name == n)
                return c.get();
        return nullptr;
    }
    // An attribute, its name compared without regard to case.
    const std::string *attribute(const std::string &n) const
    {
        // A scan rather than a map lookup, since the map orders its keys by exact case. The
        // returned pointer refers into the element, and null means the attribute is absent, which
        // is different from an empty value.
        for (const auto &[k, v] : attributes) {
            if (k.size() != n.size())
                continue;
            bool same = true;
            for (size_t i = 0; i < k.size() && same; ++i)
                same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(n[i]));
            if (same)
                return &v;
        }
        return nullptr;
    }
};

class XmlReader {
  public:
    // The reader keeps a reference, not a copy, so the text has to outlive it.
    explicit XmlReader(const std::string &t) : t_(t) {}

    std::unique_ptr<Element> document()
    {
        skip_misc();
        if (!at("<"))
            return fail();
        auto e = element(0);
        if (!e)
            return nullptr;
        skip_misc();
        // After the root element only white space, comments and the like may follow; a second
        // element or stray text makes the whole document fail.
        if (i_ != t_.size())
            return fail();
        return e;
    }

  private:
    const std::string &t_;
    // Position of the next unread character. It never passes the end of the text, which compare in
    // at() relies on, as it throws for a start beyond the end.
    size_t i_ = 0;

    std::unique_ptr<Element> fail() { return nullptr; }
    bool at(const char *s) const { return t_.compare(i_, std::char_traits<char>::length(s), s) == 0; }
    void skip_space()
    {
        while (i_ < t_.size() && std::isspace(static_cast<unsigned char>(t_[i_])))
            ++i_;
    }
    bool skip_to(const char *end)
    {
        // On success the position is just behind the end mark; when the mark is missing the
        // position stays where it was and the caller gets false.
        auto p = t_.find(end, i_);
        if (p == std::string::npos)
            return false;
        i_ = p + std::char_traits<char>::length(end);
        return true;
    }
    // Declarations, processing instructions, comments and white space.
    void skip_misc()
    {
        for (;;) {
            skip_space();
            if (i_ == 0 && at("\xEF\xBB\xBF"))
                i_ = 3;
            else if (at("<?"))
                skip_to("?>");
            else if (at("<!--"))
                skip_to("-->");
            else if (at("<!DOCTYPE"))
                skip_to(">");
            else
                return;
        }
    }
    static bool name_char(char c)
    {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ':';
    }
    std::string name()
    {
        // Returns an empty string and moves nothing when no name character stands here; element()
        // takes that as a syntax error.
        size_t s = i_;
        while (i_ < t_.size() && name_char(t_[i_]))
            ++i_;
        return t_.substr(s, i_ - s);
    }
    static bool decode(const std::string &raw, std::string &out)
    {
        out.clear();
        for (size_t k = 0; k < raw.size(); ++k) {
            if (raw[k] != '&') {
                out += raw[k];
                continue;
            }
            // An ampersand has to start a complete entity, so a bare one makes the decoding fail,
            // and with it the document.
            auto semi = raw.find(';', k);
            if (semi == std::string::npos)
                return false;
            const std::string ent = raw.substr(k + 1, semi - k - 1);
            static const std::map<std::string, char> named = {
                {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
            if (auto n = named.find(ent); n != named.end()) {
                out += n->second;
            } else if (ent.size() > 1 && ent[0] == '#') {
                const bool hex = ent[1] == 'x' || ent[1] == 'X';
                char *end = nullptr;
                // The digits start after "#" or after "#x", so "&#65;" and "&#x41;" both give 65.
                // An entity without digits gives 0 and is refused by the range test, trailing
                // letters are caught by the end pointer, and a number too large for long is
                // clamped by strtol to a value above the limit.
                long c = std::strtol(ent.c_str() + (hex ? 2 : 1), &end, hex ? 16 : 10);
                if (*end != '\0' || c <= 0 || c > 0x10FFFF)
                    return false;
                // The code point is appended as UTF-8, its length chosen by size. For 0xE9 the
                // two-byte case gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
                if (c < 0x80) {
                    out += static_cast<char>(c);
                } else if (c < 0x800) {
                    out += static_cast<char>(0xC0 | (c >> 6));
                    out += static_cast<char>(0x80 | (c & 0x3F));
                } else if (c < 0x10000) {
                    out += static_cast<char>(0xE0 | (c >> 12));
                    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                    out += static_cast<char>(0x80 | (c & 0x3F));
                } else {
                    out += static_cast<char>(0xF0 | (c >> 18));
                    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
                    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                    out += static_cast<char>(0x80 | (c & 0x3F));
                }
            } else {
                return false;
            }
            // Continues at the semicolon; the loop's increment then steps over it.
            k = semi;
        }
        return true;
    }
    std::unique_ptr<Element> element(int depth)
    {
        // The root has depth 0, so up to 65 nested levels are read. The limit bounds the
        // recursion, and with it the stack a deeply nested document can use.
        if (depth > 64 || !at("<"))
            return fail();
        ++i_;
        auto e = std::make_unique<Element>();
        e->name = name();
        if (e->name.empty())
            return fail();
        // Reads attributes until the tag ends. A self-closing tag returns at once with empty text
        // and no children, while ">" goes on to the content loop.
        for (;;) {
            skip_space();
            if (at("/>")) {
                i_ += 2;
                return e;
            }
            if (at(">")) {
                ++i_;
                break;
            }
            std::string key = name();
            if (key.empty())
                return fail();
            skip_space();
            if (!at("="))
                return fail();
            ++i_;
            skip_space();
            if (i_ >= t_.size() || (t_[i_] != '"' && t_[i_] != '\''))
                return fail();
            const char q = t_[i_++];
            // The value runs to the same kind of quote that opened it, so the other kind can
            // appear inside.
            auto end = t_.find(q, i_);
            if (end == std::string::npos)
                return fail();
            std::string value;
            if (!decode(t_.substr(i_, end - i_), value))
                return fail();
            // An attribute that is repeated keeps its last value.
            e->attributes[key] = value;
            i_ = end + 1;
        }
        // Each of the special forms starts with "<", so they have to be tested before the branch
        // that takes "<" as a child element.
        for (;;) {
            if (i_ >= t_.size())
                return fail();
            if (at("</")) {
                i_ += 2;
                // The closing name has to equal the opening one, case included, or the document is
                // refused.
                if (name() != e->name)
                    return fail();
                skip_space();
                if (!at(">"))
                    return fail();
                ++i_;
                return e;
            }
            if (at("<!--")) {
                if (!skip_to("-->"))
                    return fail();
            } else if (at("<![CDATA[")) {
                i_ += 9;
                auto end = t_.find("]]>", i_);
                if (end == std::string::npos)
                    return fail();
                // CDATA is added as it stands, without decoding entities: "&lt;" inside it remains
                // four characters.
                e->text += t_.substr(i_, end - i_);
                i_ = end + 3;
            } else if (at("<?")) {
                if (!skip_to("?>"))
                    return fail();
            } else if (at("<")) {
                auto c = element(depth + 1);
                if (!c)
                    return fail();
                e->children.push_back(std::move(c));
            } else {
                // Character data reaches up to the next "<". When there is none the element was
                // never closed, so this is an error and not the end of the text.
                auto end = t_.find('<', i_);
                if (end == std::string::npos)
                    return fail();
                std::string text;
                if (!decode(t_.substr(i_, end - i_), text))
                    return fail();
                e->text += text;
                i_ = end;
            }
        }
    }
};

std::string trim(const std::string &s)
{
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a])))
        ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1])))
        --b;
    return s.substr(a, b - a);
}

std::string lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A whole non-negative decimal integer.
bool parse_count(const std::string &text, int64_t &v)
{
    const std::string t = trim(text);
    // At most 18 digits are taken, since 999999999999999999 still fits into int64_t and strtoll
    // then cannot overflow. Leading zeros count towards the 18.
    if (t.empty() || t.size() > 18)
        return false;
    // Signs and decimal points are refused with everything else that is no digit, so results are
    // never negative. On failure v keeps its old value.
    for (char c : t)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    v = std::strtoll(t.c_str(), nullptr, 10);
    return true;
}

std::string directory_of(const std::string &path)
{
    // The slash is kept so that a file name can be appended directly: out/a.vrt gives out/, and a
    // path without a slash gives an empty string.
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

} // namespace

SidecarGeometry read_vrt(const std::string &path, const std::string &text)
{
    SidecarGeometry g;
    // Returns a copy of the geometry with the error set; layout fields filled in before the
    // failure stay in it and mean nothing.
    auto fail = [&](const std::string &why) {
        g.error = why;
        return g;
    };
    XmlReader reader(text);
    auto root = reader.document();
    if (!root || root->name != "VRTDataset")
        return fail("is not a well-formed VRT document");
    int64_t w = 0, l = 0;
    const std::string *xs = root->attribute("rasterXSize"), *ys = root->attribute("rasterYSize");
    if (!xs || !ys || !parse_count(*xs, w) || !parse_count(*ys, l))
        return fail("has no valid rasterXSize and rasterYSize");
    const auto bands = root->all("VRTRasterBand");
    if (bands.size() != 1)
        return fail("describes " + std::to_string(bands.size()) + " bands, not one");
    const Element &b = *bands[0];
    const std::string *sub = b.attribute("subClass");
    if (!sub || *sub != "VRTRawRasterBand")
        return fail("is not a raw VRT (its band is not a VRTRawRasterBand)");
    const std::string *dt = b.attribute("dataType");
    // A band without dataType is treated as Byte, GDAL's default, and so still needs the signed
    // mark to be accepted.
    const std::string type = dt ? *dt : "Byte";
    static const std::map<std::string, SampleType> types = {
        {"Int8", SampleType::int8},       {"Int32", SampleType::int32},       {"Float32", SampleType::float32},
        {"Float64", SampleType::float64}, {"CFloat32", SampleType::cfloat32}, {"CFloat64", SampleType::cfloat64},
    };
    Layout &lay = g.layout;
    if (auto t = types.find(type); t != types.end()) {
        lay.type = t->second;
    } else if (type == "Byte") {
        // The signed mark is looked for in all Metadata children of the band, whatever their
        // domain.
        bool signed_byte = false;
        for (const Element *m : b.all("Metadata"))
            for (const Element *item : m->all("MDI")) {
                const std::string *key = item->attribute("key");
                if (key && *key == "PIXELTYPE" && trim(item->text) == "SIGNEDBYTE")
                    signed_byte = true;
            }
        if (!signed_byte)
            return fail("has samples of GDAL type Byte (8-bit unsigned), none of the sample types (" +
                        std::string(type_list) + "; char is signed)");
        lay.type = SampleType::int8;
    } else {
        return fail("has samples of GDAL type " + type + ", none of the sample types (" + std::string(type_list) + ")");
    }
    lay.width = w;
    lay.length = l;
    const Element *src = b.first("SourceFilename");
    if (!src || trim(src->text).empty())
        return fail("names no SourceFilename");
    const std::string file = trim(src->text);
    const std::string *rel = src->attribute("relativeToVRT");
    // The directory is put in front only for a relative name marked relativeToVRT="1": with the
    // VRT at out/a.vrt, a.slc becomes out/a.slc. Any other name is passed on as written. Looking
    // at file[0] is allowed because an empty name was refused above.
    g.source = (rel && trim(*rel) == "1" && file[0] != '/') ? directory_of(path) + file : file;
    const int64_t pixel = sample_bytes(lay.type);
    // A missing tag yields the fallback and counts as success; false means that the tag is there
    // but holds no whole number.
    auto number = [&](const char *tag, int64_t fallback, int64_t &v) {
        const Element *e = b.first(tag);
        if (!e) {
            v = fallback;
            return true;
        }
        return parse_count(e->text, v);
    };
    int64_t po = 0, lo = 0;
    if (!number("ImageOffset", 0, lay.image_offset))
        return fail("has an ImageOffset that is not a number of bytes");
    if (!number("PixelOffset", pixel, po))
        return fail("has a PixelOffset that is not a number of bytes");
    if (po != pixel)
        return fail("has a PixelOffset of " + std::to_string(po) + " bytes; the processors read samples one after " +
                    "another (" + std::to_string(pixel) + " bytes apart)");
    if (!number("LineOffset", pixel * w, lo))
        return fail("has a LineOffset that is not a number of bytes");
    // A longer line is accepted as padding, a shorter one would make lines overlap. For 100
    // samples of cfloat32 a line needs 800 bytes, so 1024 passes and 400 is refused.
    if (lo < pixel * w)
        return fail("has a LineOffset of " + std::to_string(lo) + " bytes, less than one line of " + std::to_string(w) +
                    " samples (" + std::to_string(pixel * w) + " bytes)");
    lay.line_offset = lo;
    // Without this tag the layout keeps its own default byte order. The comparison is exact, so
    // lower-case values are refused.
    if (const Element *bo = b.first("ByteOrder")) {
        const std::string order = trim(bo->text);
        if (order == "MSB")
            lay.big_endian = true;
        else if (order != "LSB")
            return fail("has the byte order " + order + "; the processors read LSB or MSB");
    }
    return g;
}

SidecarGeometry read_envi(const std::string &text)
{
    SidecarGeometry g;
    auto fail = [&](const std::string &why) {
        g.error = why;
        return g;
    };
    // key = value lines; a value in braces may run over several lines.
    std::map<std::string, std::string> keys;
    std::istringstream in(text);
    std::string line;
    // Drops the first line, which holds the ENVI mark; its content is not checked here but by
    // looks_like_envi.
    std::getline(in, line);
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        // Splits at the first equals sign, so the value may contain more of them. Trimming also
        // removes the carriage return of CRLF files.
        std::string key = lower(trim(line.substr(0, eq))), value = trim(line.substr(eq + 1));
        // Lines are joined until the closing brace or the end of the text. Without this, a line
        // inside a description such as "samples = 5" would be taken as a key.
        if (!value.empty() && value[0] == '{') {
            std::string more;
            while (value.find('}') == std::string::npos && std::getline(in, more))
                value += "\n" + more;
        }
        // A key that occurs twice keeps its last value.
        keys[key] = value;
    }
    // Returns the complaint, or an empty string when v has been set. A missing optional key takes
    // the fallback silently.
    auto count = [&](const std::string &key, bool required, int64_t fallback, int64_t &v) -> std::string {
        auto k = keys.find(key);
        if (k == keys.end()) {
            v = fallback;
            return required ? "has no '" + key + "'" : "";
        }
        if (!parse_count(k->second, v))
            return "has '" + key + " = " + k->second + "', not a whole number";
        return "";
    };
    Layout &lay = g.layout;
    // These three are needed only for the checks below; the other numbers go straight into the
    // layout through the pointers in the table. The order of the table decides which problem is
    // reported first.
    int64_t bands = 1, code = 0, order = 0;
    for (auto [key, required, fallback, v] :
         {std::tuple<const char *, bool, int64_t, int64_t *>{"samples", true, 0, &lay.width},
          {"lines", true, 0, &lay.length},
          {"bands", false, 1, &bands},
          {"header offset", false, 0, &lay.image_offset},
          {"data type", true, 0, &code},
          {"byte order", false, 0, &order}})
        if (std::string why = count(key, required, fallback, *v); !why.empty())
            return fail(why);
    if (bands != 1)
        return fail("describes " + std::to_string(bands) + " bands, not one");
    // parse_count gives no negative numbers, so testing the upper side is enough.
    if (order > 1)
        return fail("has 'byte order = " + std::to_string(order) + "', neither 0 (little-endian) nor 1 (big-endian)");
    lay.big_endian = order == 1;
    static const std::map<int64_t, SampleType> types = {{3, SampleType::int32},
                                                        {4, SampleType::float32},
                                                        {5, SampleType::float64},
                                                        {6, SampleType::cfloat32},
                                                        {9, SampleType::cfloat64}};
    // Used only to word the refusal: data type 2 is reported as a 16-bit signed integer, a code in
    // neither map as unknown.
    static const std::map<int64_t, const char *> others = {{1, "8-bit unsigned integer; char is signed"},
                                                           {2, "16-bit signed integer"},
                                                           {12, "16-bit unsigned integer"},
                                                           {13, "32-bit unsigned integer"},
                                                           {14, "64-bit signed integer"},
                                                           {15, "64-bit unsigned integer"}};
    if (auto t = types.find(code); t != types.end()) {
        lay.type = t->second;
    } else {
        auto o = others.find(code);
        return fail("has data type " + std::to_string(code) + " (" + (o != others.end() ? o->second : "unknown") +
                    "), none of the sample types (" + std::string(type_list) + ")");
    }
    // No key for a line offset is read, so lines are taken as packed. This comes last because
    // width and type have to be in the layout by then.
    lay.line_offset = lay.row_bytes();
    return g;
}

} // namespace cli
