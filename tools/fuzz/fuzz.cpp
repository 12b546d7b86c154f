// varnolt_fuzz: a bounded, seeded fuzzer of every processor of libvarnolt.
//
// Each call draws a small image (sides 1 to 20, exact zeros, NaN, infinities,
// big-endian samples behind a header and with line trailers, truncated,
// empty or missing files, directories) and parameters inside and just
// outside their documented ranges, runs the processor in a child process in
// a fresh working directory, and checks what came back. A finding is a
// signal, a hang (the time limit per call), a sanitizer report on standard
// error, an input file whose bytes changed, a failure without a message, or
// an exit status other than 0 and 1. The fuzzer stops at the first finding
// and prints a line that reproduces the call.
//
//   varnolt_fuzz [--seed S] [--count N] [--seconds T] [--start I]
//                [--only NAME] [--timeout SECONDS] [--keep] [--verbose]
//
// Call I of seed S is the same call whatever was run before it, so
// "--seed S --start I --count 1" repeats it.
#include "varnolt.h"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// Refused allocations come back as null pointers (the library then reports
// its own failure), requests beyond 1 GiB are refused, and leaks are checked
// only after a call that returned (failures end the process by design with
// their storage still held).
extern "C" __attribute__((visibility("default"))) const char *__asan_default_options()
{
    // The two literals join into one colon-separated list. With handle_abort an abort also prints
    // a report, which judge finds by its text on standard error.
    return "allocator_may_return_null=1:max_allocation_size_mb=1024:leak_check_at_exit=0:quarantine_size_mb=4:"
           "handle_abort=1:detect_stack_use_after_return=0";
}
#define VARNOLT_FUZZ_ASAN 1
#endif

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- random draws

struct Rng {
    // This counter is the whole state, so equal seeds give equal draws. The order and number of
    // draws therefore define a call: adding, dropping or moving one draw changes every value drawn
    // after it, and an old reproduce line then names a different call.
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed) {}
    uint64_t next()
    {
        // The state moves on by a fixed odd step and only the copy z is mixed, so the sequence
        // visits all 2^64 states before it repeats.
        uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Uniform integer in lo..hi.
    int64_t in(int64_t lo, int64_t hi)
    {
        // Needs lo <= hi, since a span of zero would divide by zero. For in(1, 20) the remainder
        // is 0 to 19 and the result 1 to 20.
        return lo + static_cast<int64_t>(next() % static_cast<uint64_t>(hi - lo + 1));
    }
    // The upper 53 bits divided by 2^53 give a double in [0, 1), never 1. So chance(0) is never
    // true and chance(1) always is.
    double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
    double uniform(double lo, double hi) { return lo + (hi - lo) * unit(); }
    bool chance(double p) { return unit() < p; }
    template <class T> T pick(std::initializer_list<T> v)
    {
        // The list must hold at least one value. Draws written inside the list are all made when
        // it is built, whichever element is then picked.
        return *(v.begin() + in(0, static_cast<int64_t>(v.size()) - 1));
    }
};

const float fnan = std::numeric_limits<float>::quiet_NaN();
const float finf = std::numeric_limits<float>::infinity();

// A count: mostly the natural value, sometimes just outside or far outside.
int size_near(Rng &r, int natural)
{
    // A natural of 20 can become 19, 21, 43 or -20, besides the fixed values. The sums are plain
    // int, so natural has to stay small; the callers here pass at most 1000.
    if (!r.chance(0.2))
        return natural;
    return r.pick<int>(
        {0, -1, 1, 2, natural - 1, natural + 1, 2 * natural + 3, -natural, 1000, 65537, INT_MAX, INT_MIN, INT_MAX / 2});
}

// A float inside lo..hi, sometimes at or beyond its edges or not finite.
float float_in(Rng &r, double lo, double hi, double odd = 0.12)
{
    // With odd = 0 this branch is always taken, which the sane calls of draw_offsets rely on to
    // stay in range.
    if (!r.chance(odd))
        return static_cast<float>(r.uniform(lo, hi));
    // For the range 0.05 to 1.0 the two values beyond the edges are -0.001 and 2.001. 1e-40f is
    // subnormal in single precision.
    return r.pick<float>({0.0f, -0.0f, fnan, finf, -finf, float(lo), float(hi), float(lo - 1e-3 - std::fabs(lo)),
                          float(hi + 1e-3 + std::fabs(hi)), 1e30f, -1e30f, 1e-40f, float(-hi)});
}

// ---------------------------------------------------------------- files

void write_bytes(const std::string &path, const std::string &b)
{
    // An empty string still creates the file, which is how the empty inputs come about.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(b.data(), static_cast<std::streamsize>(b.size()));
}

// A file that cannot be opened reads as an empty string, the same as an empty file; checksum tells
// the two apart with lstat.
std::string read_bytes(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// A sample part: zero a quarter of the time, else odd values now and then.
// With rare set, zeros and odd values come ten thousand times less often (for
// processors whose work starts only where the data is whole).
float sample_value(Rng &r, bool rare = false)
{
    // One draw decides the kind of value. In rare mode u = 1e-5 is stretched to 0.1 and gives a
    // zero, while u = 0.1 becomes 1.0 and falls through to an ordinary value. The chance of a zero
    // thus drops from 0.25 to 0.000025.
    double u = r.unit();
    if (rare && u < 0.3)
        u = u < 3e-5 ? u * 1e4 : 1.0;
    if (u < 0.25)
        return 0.0f;
    if (u < 0.28)
        return fnan;
    if (u < 0.29)
        return r.chance(0.5) ? finf : -finf;
    // Negative zero, a subnormal, and magnitudes close to the largest float, whose squares
    // overflow single precision.
    if (u < 0.30)
        return r.pick<float>({-0.0f, 1e-42f, 3e38f, -3e38f});
    return static_cast<float>(r.uniform(-1000.0, 1000.0));
}

// A complex image in an input form, with the parameters that describe it.
struct Image {
    // nrg counts the complex samples of a line, naz the lines.
    int nrg = 1, naz = 1;
    int byteorder = 0;
    // Both are in bytes: the header before the first line, and the distance from the start of one
    // line to the start of the next. The default 8 is one complex sample.
    int64_t imageoffset = 0, lineoffset = 8;
    std::string describe() const
    {
        std::ostringstream s;
        s << nrg << "x" << naz << (byteorder ? " big-endian" : "") << " header " << imageoffset << " lineoffset "
          << lineoffset;
        return s.str();
    }
};

// Writes an image file of fcomplex samples. Sometimes the file is damaged
// (truncated, empty, missing, a directory) or the form parameters lie.
// The image of im.nrg x im.naz samples.
Image write_image(Rng &r, const std::string &path, Image im, bool input_form, std::string &notes,
                  bool rare_odd_samples = false)
{
    // Stays 0 for a plain image, whose lines follow each other without a gap and without a header.
    int64_t trailer = 0;
    if (input_form) {
        // Any nonzero value means swapped samples here, so 1, -1 and 7 all describe the same file.
        im.byteorder = r.chance(0.4) ? r.pick<int>({1, -1, 7}) : 0;
        im.imageoffset = r.chance(0.4) ? r.in(1, 64) : 0;
        trailer = r.chance(0.4) ? r.in(1, 24) : 0;
    }
    // Five samples with a trailer of 3 bytes give 8 * 5 + 3 = 43. The value is true at this point;
    // it may be falsified after the file is written.
    im.lineoffset = 8 * int64_t(im.nrg) + trailer;
    std::string b(static_cast<size_t>(im.imageoffset), '\xEE');
    for (int j = 0; j < im.naz; ++j) {
        // Two floats per sample, real and imaginary part, each drawn by itself, so one part can be
        // NaN while the other is zero.
        for (int i = 0; i < 2 * im.nrg; ++i) {
            float v = sample_value(r, rare_odd_samples);
            uint32_t w;
            // The swap works on the bit pattern in an integer, so no byte-swapped value is ever
            // handled as a float, where a NaN pattern might be altered.
            std::memcpy(&w, &v, 4);
            if (im.byteorder != 0)
                w = __builtin_bswap32(w);
            b.append(reinterpret_cast<const char *>(&w), 4);
        }
        b.append(static_cast<size_t>(trailer), '\xDD');
    }
    // One draw splits the cases: 4 percent directory, 3 missing, 3 empty, 8 truncated, 4 with
    // stray bytes, and the other 78 leave the file whole.
    double u = r.unit();
    if (u < 0.04) {
        // This case and the missing file return at once, so their form parameters stay true and
        // the draws further down are not made.
        fs::create_directory(path);
        notes += " [directory]";
        return im;
    } else if (u < 0.07) {
        notes += " [missing]";
        return im;
    } else if (u < 0.10) {
        b.clear();
        notes += " [empty]";
    } else if (u < 0.18 && !b.empty()) {
        // The new length is 0 to one byte less than the full size, so the cut may fall inside the
        // header, a sample or a trailer.
        b.resize(static_cast<size_t>(r.in(0, static_cast<int64_t>(b.size()) - 1)));
        notes += " [truncated]";
    } else if (u < 0.22) {
        // At most 7 bytes, always less than one complex sample.
        b.append(static_cast<size_t>(r.in(1, 7)), '\x55');
        notes += " [stray bytes]";
    }
    write_bytes(path, b);
    // The file is already written, so only the returned parameters change. describe then prints
    // the falsified values, which are the ones passed to the library.
    if (input_form && r.chance(0.15)) {
        // Form parameters that do not describe the file.
        switch (r.in(0, 4)) {
        case 0: im.imageoffset = -r.in(1, 8); break;
        case 1: im.lineoffset = -r.in(1, 8); break;
        // Anything below 8 * nrg makes lines overlap, and 0 makes every line the first one. The
        // upper end is the distance of lines without trailers.
        case 2: im.lineoffset = r.in(0, 8 * int64_t(im.nrg)); break;
        // The size of the file puts the first sample exactly at its end; the other two leave
        // little or no room for adding a line position in 64 bits.
        case 3: im.imageoffset = r.pick<int64_t>({int64_t(b.size()), INT64_MAX, INT64_MAX / 2}); break;
        // INT64_MAX / 3 times 4 lines or more leaves the 64-bit range, while 1 << 20 is an
        // ordinary number that leads far past the end of these small files.
        case 4: im.lineoffset = r.pick<int64_t>({INT64_MAX, INT64_MAX / 3, 1 << 20}); break;
        }
        notes += " [form parameters off]";
    }
    return im;
}

// An image of sides min_side to max_side.
Image make_image(Rng &r, const std::string &path, bool input_form, std::string &notes, int max_side = 20,
                 bool rare_odd_samples = false, int min_side = 1)
{
    Image im;
    im.nrg = static_cast<int>(r.in(min_side, max_side));
    im.naz = static_cast<int>(r.in(min_side, max_side));
    return write_image(r, path, im, input_form, notes, rare_odd_samples);
}

// Output names: usually fresh, sometimes an input (by name, hard link or
// symbolic link), a directory, or in a directory that does not exist.
std::string output_name(Rng &r, const std::string &fresh, const std::vector<std::string> &inputs, std::string &notes)
{
    // Without inputs no draw is made. Names are relative to the call's working directory, which
    // must be the current directory during the draw because the cases below create files.
    if (inputs.empty() || !r.chance(0.12))
        return fresh;
    const std::string &in = inputs[static_cast<size_t>(r.in(0, static_cast<int64_t>(inputs.size()) - 1))];
    switch (r.in(0, 4)) {
    // Here and with the two links a write to the output would land in the input's own bytes, which
    // judge compares after the call.
    case 0: notes += " [output = input]"; return in;
    case 1:
        // link fails when the input is missing or a directory; the call then gets the fresh name
        // and no note.
        if (link(in.c_str(), (fresh + ".hard").c_str()) == 0) {
            notes += " [output hard link to input]";
            return fresh + ".hard";
        }
        return fresh;
    case 2:
        // Unlike a hard link, a symbolic link can be made to a missing input, so the output may be
        // a dangling link.
        if (symlink(in.c_str(), (fresh + ".soft").c_str()) == 0) {
            notes += " [output symlink to input]";
            return fresh + ".soft";
        }
        return fresh;
    case 3:
        fs::create_directory(fresh + ".dir");
        notes += " [output is a directory]";
        return fresh + ".dir";
    default: notes += " [output in missing directory]"; return "no/such/dir/" + fresh;
    }
}

// Streams print six significant digits by default, so the text shows the values rounded. An exact
// repeat comes from seed and index, not from this text.
std::string floats_text(const float *v, int n)
{
    std::ostringstream s;
    s << "{";
    for (int k = 0; k < n; ++k)
        s << (k ? "," : "") << v[k];
    s << "}";
    return s.str();
}

// ---------------------------------------------------------------- calls

// One drawn call: its text, the files whose bytes must not change, and the
// call itself (run in the child, in the working directory).
struct Call {
    std::string text;
    // Names relative to the working directory. start_call hashes them before the call and judge
    // after it, in this order.
    std::vector<std::string> inputs;
    // Runs after the draw function has returned, so the closures capture by value and hold their
    // arrays through shared_ptr. A captured reference to a local would dangle.
    std::function<void()> run;
};

// Storage that the drawn call keeps alive until it has run.
struct Strings {
    // p points into the strings of s. Adding to s after finish may move them and leave p stale, so
    // finish comes after the last push_back. The struct is shared rather than copied, since a
    // copy's p would still point into the first object.
    std::vector<std::string> s;
    std::vector<const char *> p;
    void finish()
    {
        p.clear();
        for (auto &x : s)
            p.push_back(x.c_str());
        // Keeps p.data() on one readable entry even when there are no names.
        if (p.empty())
            p.push_back(nullptr);
    }
};

// Draws the element type first, because it sets the file's size and contents, then writes the
// file, and only then draws the call's parameters around the true sides.
Call draw_look(Rng &r)
{
    std::string notes;
    // Bytes per element of datatypes 0 to 5. A type outside that range gets a file of 8-byte
    // elements, so the bad type meets an ordinary file.
    const int types[6] = {1, 4, 4, 8, 8, 16};
    int datatype = r.chance(0.9) ? static_cast<int>(r.in(0, 5)) : r.pick<int>({-1, 6, 100, INT_MIN});
    int esize = datatype >= 0 && datatype <= 5 ? types[datatype] : 8;
    int nrg = static_cast<int>(r.in(1, 20)), naz = static_cast<int>(r.in(1, 20));
    std::string b;
    // Counts 4-byte units. One-byte elements need the extra unit because the division truncates: 3
    // x 3 gives 9 / 4 + 1 = 3 units, 12 bytes, which the resize below cuts to 9.
    for (int k = 0; k < nrg * naz * esize / 4 + (esize == 1 ? 1 : 0); ++k) {
        float v = sample_value(r);
        if (datatype == 0 || datatype == 1) {
            // 46340 and 46341 lie on both sides of the square root of INT_MAX: the first squared
            // is 2147395600 and fits an int, the second squared is 2147488281 and does not.
            int32_t iv = r.chance(0.3) ? 0
                                       : static_cast<int32_t>(r.pick<int64_t>(
                                             {1, -1, 100, -128, 127, 46340, 46341, INT_MAX, INT_MIN, r.in(-9, 9)}));
            b.append(reinterpret_cast<const char *>(&iv), 4);
        } else {
            b.append(reinterpret_cast<const char *>(&v), 4);
        }
    }
    b.resize(static_cast<size_t>(nrg) * naz * esize);
    // At most 15 bytes, so the surplus never makes up a whole element of the 16-byte type.
    if (r.chance(0.2))
        b.append(static_cast<size_t>(r.in(1, 15)), '\x42');
    if (r.chance(0.05))
        b.clear();
    write_bytes("in", b);
    int64_t w =
        r.chance(0.85) ? nrg : r.pick<int64_t>({0, -1, nrg + 1, 1000, INT64_MAX, INT64_MIN, INT64_MAX / 4, 1LL << 40});
    int rglooks = r.chance(0.85) ? static_cast<int>(r.in(1, std::max(1, nrg))) : size_near(r, nrg + 1);
    // Goes up to two more looks than the image has lines, even in the ordinary branch.
    int azlooks = r.chance(0.85) ? static_cast<int>(r.in(1, naz + 2)) : size_near(r, naz);
    int squares = r.pick<int>({0, 0, 1, 1, 2, -1, 3});
    int mean = r.pick<int>({0, 1, 1, 2, -1});
    std::string out = output_name(r, "out", {"in"}, notes);
    // Every write to the Linux device /dev/full fails for lack of space, which exercises the error
    // path of the output.
    if (r.chance(0.02)) {
        out = "/dev/full";
        notes += " [full disk]";
    }
    std::ostringstream t;
    t << "look(in [" << nrg << "x" << naz << " type " << datatype << ", " << b.size() << " bytes], " << out << ", " << w
      << ", " << rglooks << ", " << azlooks << ", " << datatype << ", " << squares << ", " << mean << ")" << notes;
    return {t.str(), {"in"}, [=] { look("in", out.c_str(), w, rglooks, azlooks, datatype, squares, mean); }};
}

Call draw_rg_filter(Rng &r)
{
    std::string notes;
    Image im = make_image(r, "in.slc", true, notes);
    int nout = r.chance(0.9) ? static_cast<int>(r.in(1, 3)) : r.pick<int>({0, -1, INT_MIN});
    // The arrays hold at least one entry even for a zero or negative nout, so the call gets real
    // pointers with the bad count, and the text below can print them.
    int n = std::max(nout, 1);
    auto names = std::make_shared<Strings>();
    auto bw = std::make_shared<std::vector<float>>(n), fc = std::make_shared<std::vector<float>>(n);
    for (int k = 0; k < n; ++k) {
        names->s.push_back(output_name(r, "out" + std::to_string(k), {"in.slc"}, notes));
        (*bw)[k] = float_in(r, 0.05, 1.0);
        (*fc)[k] = float_in(r, -0.5, 0.5);
    }
    names->finish();
    // The ordinary lengths are odd, from 2 * 1 + 1 = 3 to 2 * 16 + 1 = 33.
    int nfilter =
        r.chance(0.8) ? static_cast<int>(2 * r.in(1, 16) + 1) : r.pick<int>({0, 1, 2, 4, 8, -3, INT_MAX, INT_MIN});
    // The fft lengths derived from nfilter are computed only for usual lengths. With nfilter at
    // INT_MAX, nfilter + 1 would overflow in the fuzzer itself.
    const bool usual = nfilter >= 3 && nfilter <= 33;
    int nfft = usual && r.chance(0.7) ? static_cast<int>(next_pow2(r.in(nfilter, 256)))
               : usual ? r.pick<int>({0, -1, 1, 2, 3, 100, nfilter, nfilter + 1, 3 * ((nfilter - 1) / 2), INT_MAX})
                       : r.pick<int>({0, -1, 1, 2, 3, 64, 256, INT_MAX});
    float beta = float_in(r, 0.0, 10.0);
    int keep_fc = r.pick<int>({0, 1, -1});
    float rgpos_off = float_in(r, -1000.0, 1000.0);
    // The file keeps the sides in im; these are the sizes the call claims, in one case in five
    // drawn apart from them.
    int nrg = size_near(r, im.nrg), naz = size_near(r, im.naz);
    std::ostringstream t;
    t << "rg_filter(in.slc [" << im.describe() << "], " << nrg << ", " << naz << ", " << nout << ", outputs";
    for (auto &s : names->s)
        t << " " << s;
    t << ", bw " << floats_text(bw->data(), n) << ", fc " << floats_text(fc->data(), n) << ", nfilter " << nfilter
      << ", nfft " << nfft << ", beta " << beta << ", keep_fc " << keep_fc << ", rgpos_off " << rgpos_off << ", "
      << im.byteorder << ", " << im.imageoffset << ", " << im.lineoffset << ")" << notes;
    return {t.str(), {"in.slc"}, [=] {
                rg_filter("in.slc", nrg, naz, nout, names->p.data(), bw->data(), fc->data(), nfilter, nfft, beta,
                          keep_fc, rgpos_off, im.byteorder, im.imageoffset, im.lineoffset);
            }};
}

// Cubic coefficients c0..c3: c0 in c0lo..c0hi, higher terms small.
std::vector<float> cubic(Rng &r, double c0lo, double c0hi)
{
    // A braced list is evaluated from left to right, so c0 is always drawn first. Function
    // arguments would give no such order, and the same seed could then differ between compilers.
    return {float_in(r, c0lo, c0hi, 0.05), float_in(r, -1.0, 1.0, 0.03), float_in(r, -1e-3, 1e-3, 0.03),
            float_in(r, -1e-6, 1e-6, 0.03)};
}

Call draw_resamp(Rng &r)
{
    std::string notes;
    Image im = make_image(r, "slc2", true, notes);
    int nrg1 = r.chance(0.85) ? static_cast<int>(r.in(1, 20)) : size_near(r, 20);
    int naz1 = r.chance(0.85) ? static_cast<int>(r.in(1, 20)) : size_near(r, 20);
    std::vector<std::string> inputs = {"slc2"};
    // Returns the name to pass and, when it writes a file, adds it to inputs. In six calls of ten
    // it returns "fake" and creates nothing.
    auto offset_file = [&](const std::string &name) {
        if (r.chance(0.6))
            return std::string("fake");
        // The sizes may be negative or as large as INT_MAX. They are raised to 0 and multiplied in
        // 64 bits, where the largest product still fits, and the cap of 4000 values keeps the file
        // at 16000 bytes or less.
        int64_t n = std::max<int64_t>(0, int64_t(std::max(nrg1, 0)) * std::max(naz1, 0));
        n = std::min<int64_t>(n, 4000);
        std::string b;
        for (int64_t k = 0; k < n; ++k) {
            float v =
                r.chance(0.9) ? static_cast<float>(r.uniform(-3.0, 3.0)) : r.pick<float>({fnan, finf, 1e9f, -1e9f});
            b.append(reinterpret_cast<const char *>(&v), 4);
        }
        if (r.chance(0.2) && !b.empty()) {
            b.resize(static_cast<size_t>(r.in(0, static_cast<int64_t>(b.size()) - 1)));
            notes += " [" + name + " truncated]";
        }
        // A missing file stays out of inputs, so it is neither hashed nor offered as an output
        // name.
        if (r.chance(0.05)) {
            notes += " [" + name + " missing]";
            return name;
        }
        write_bytes(name, b);
        inputs.push_back(name);
        return name;
    };
    // Has to run before output_name, which picks from the inputs that these two calls may add.
    std::string rgoff = offset_file("rgoff"), azoff = offset_file("azoff");
    std::string out = output_name(r, "rslc2", inputs, notes);
    int nrg2 = size_near(r, im.nrg), naz2 = size_near(r, im.naz);
    float prf = float_in(r, 100.0, 3000.0);
    auto dop = std::make_shared<std::vector<float>>(cubic(r, -500.0, 500.0));
    auto rgcoef = std::make_shared<std::vector<float>>(10), azcoef = std::make_shared<std::vector<float>>(10);
    for (int k = 0; k < 10; ++k) {
        // The constant term reaches 5 either way, the next two coefficients 0.1 and the other
        // seven 0.001.
        double scale = k == 0 ? 5.0 : (k < 3 ? 0.1 : 1e-3);
        (*rgcoef)[k] = float_in(r, -scale, scale, 0.02);
        (*azcoef)[k] = float_in(r, -scale, scale, 0.02);
    }
    float azpos_off = float_in(r, -10.0, 10.0, 0.05);
    int verbose = r.pick<int>({0, 1});
    std::ostringstream t;
    t << "resamp(slc2 [" << im.describe() << "], " << out << ", " << rgoff << ", " << azoff << ", " << nrg1 << ", "
      << naz1 << ", " << nrg2 << ", " << naz2 << ", prf " << prf << ", dop " << floats_text(dop->data(), 4)
      << ", rgcoef " << floats_text(rgcoef->data(), 10) << ", azcoef " << floats_text(azcoef->data(), 10)
      << ", azpos_off " << azpos_off << ", " << im.byteorder << ", " << im.imageoffset << ", " << im.lineoffset << ", "
      << verbose << ")" << notes;
    // The vectors are captured as shared pointers and inputs is copied into the call, so nothing
    // refers to the locals of this function.
    return {t.str(), inputs, [=] {
                resamp("slc2", out.c_str(), rgoff.c_str(), azoff.c_str(), nrg1, naz1, nrg2, naz2, prf, dop->data(),
                       rgcoef->data(), azcoef->data(), azpos_off, im.byteorder, im.imageoffset, im.lineoffset, verbose);
            }};
}

// Burst timing of a small image: burst length, gap and start in lines.
struct Timing {
    float prf, prf_frac, nb, nbg, bsl;
    // Four coefficients each, from cubic. dc2 serves only the burst filters.
    std::vector<float> ka, dc1, dc2;
};

// The odds per value are low because they add up: all 17 values, five numbers and three sets of
// four coefficients, come from their ordinary ranges in about 46 percent of the timings.
Timing draw_timing(Rng &r)
{
    Timing t;
    t.prf = float_in(r, 1000.0, 2000.0, 0.05);
    t.prf_frac = float_in(r, 0.5, 1.0, 0.08);
    t.nb = float_in(r, 2.0, 20.0, 0.08);
    t.nbg = float_in(r, 0.0, 20.0, 0.08);
    t.bsl = float_in(r, -40.0, 40.0, 0.05);
    // The FM rate polynomial is negative (the design uses its negation).
    t.ka = cubic(r, -3000.0, -500.0);
    t.dc1 = cubic(r, -150.0, 150.0);
    t.dc2 = cubic(r, -150.0, 150.0);
    return t;
}

// Leaves out dc2, which extract_burst does not take; draw_burst_filter prints it itself, after it
// may have been replaced.
std::string timing_text(const Timing &t)
{
    std::ostringstream s;
    s << "prf " << t.prf << ", prf_frac " << t.prf_frac << ", nb " << t.nb << ", nbg " << t.nbg << ", bsl " << t.bsl
      << ", ka " << floats_text(t.ka.data(), 4) << ", dc1 " << floats_text(t.dc1.data(), 4);
    return s.str();
}

// mbf and mbf_common_band: one image against the Doppler polynomial of the
// other of its pair, sometimes the same polynomial or one a few hertz off
// (the pairs that the two modes are made for).
using BurstFilter = int (*)(const char *, const char *, int, int, float, float, float, float, float, float,
                            const float *, const float *, const float *, int, int64_t, int64_t);

// Both filters have the same signature, so one draw serves them and only the name and the function
// pointer differ.
Call draw_burst_filter(Rng &r, const char *name, BurstFilter filter)
{
    std::string notes;
    Image im = make_image(r, "in.slc", true, notes);
    auto tm = std::make_shared<Timing>(draw_timing(r));
    // nb may already be odd. A NaN or infinite nb makes the ordinary draw here NaN, since the
    // range then has no finite width.
    float nboff = float_in(r, -double(tm->nb), double(tm->nb), 0.1);
    std::string out = output_name(r, "out.slc", {"in.slc"}, notes);
    int nrg = size_near(r, im.nrg), naz = size_near(r, im.naz);
    // One draw in five gives the pair the same polynomial, 15 percent shift only its constant
    // term, and the rest keep the dc2 drawn on its own.
    double u = r.unit();
    if (u < 0.2) {
        tm->dc2 = tm->dc1;
        notes += " [same Doppler]";
    } else if (u < 0.35) {
        tm->dc2 = tm->dc1;
        tm->dc2[0] += static_cast<float>(r.pick<double>({1e-3, -1.0, 1.0, 5.0, -20.0}));
        notes += " [Doppler of the pair close]";
    }
    std::ostringstream t;
    t << name << "(in.slc [" << im.describe() << "], " << out << ", " << nrg << ", " << naz << ", " << timing_text(*tm)
      << ", nboff " << nboff << ", dc2 " << floats_text(tm->dc2.data(), 4) << ", " << im.byteorder << ", "
      << im.imageoffset << ", " << im.lineoffset << ")" << notes;
    return {t.str(), {"in.slc"}, [=] {
                filter("in.slc", out.c_str(), nrg, naz, tm->prf, tm->prf_frac, tm->nb, tm->nbg, nboff, tm->bsl,
                       tm->ka.data(), tm->dc1.data(), tm->dc2.data(), im.byteorder, im.imageoffset, im.lineoffset);
            }};
}

Call draw_mbf(Rng &r) { return draw_burst_filter(r, "mbf", mbf); }

Call draw_mbf_common_band(Rng &r) { return draw_burst_filter(r, "mbf_common_band", mbf_common_band); }

Call draw_extract_burst(Rng &r)
{
    std::string notes;
    // The input is sometimes named like one of the files the call writes.
    std::string input = "in.slc";
    // The names of the input and the prefix are settled before make_image writes the file, since
    // the image is stored under the chosen name.
    std::string prefix = "burst";
    double u = r.unit();
    if (u < 0.06) {
        input = "burst_01.slc";
        notes += " [input named like the first burst]";
    } else if (u < 0.09) {
        input = "extract_burst.txt";
        notes += " [input named like the log]";
    } else if (u < 0.12) {
        // 500 characters or more exceed the 255 bytes that common Linux file systems allow in one
        // file name.
        prefix = std::string(static_cast<size_t>(r.in(500, 700)), 'p');
        notes += " [long prefix]";
    } else if (u < 0.14) {
        prefix = "no/such/dir/b";
        notes += " [prefix in missing directory]";
    } else if (u < 0.16) {
        prefix = "";
        notes += " [empty prefix]";
    }
    Image im = make_image(r, input, true, notes);
    auto tm = std::make_shared<Timing>(draw_timing(r));
    float az_ratio = float_in(r, 0.5, 4.0, 0.1);
    float offset = float_in(r, -50.0, 50.0, 0.1);
    int nrg = size_near(r, im.nrg), naz = size_near(r, im.naz);
    std::ostringstream t;
    // A prefix of more than 40 characters is shown by its first 8 and its length, as in
    // pppppppp...(600), which keeps the call's line readable.
    t << "extract_burst(" << input << " [" << im.describe() << "], prefix '"
      << (prefix.size() > 40 ? prefix.substr(0, 8) + "...(" + std::to_string(prefix.size()) + ")" : prefix) << "', "
      << nrg << ", " << naz << ", " << timing_text(*tm) << ", az_ratio " << az_ratio << ", offset " << offset << ", "
      << im.byteorder << ", " << im.imageoffset << ", " << im.lineoffset << ")" << notes;
    return {t.str(), {input}, [=] {
                extract_burst(input.c_str(), prefix.c_str(), nrg, naz, tm->prf, tm->prf_frac, tm->nb, tm->nbg, tm->bsl,
                              tm->ka.data(), tm->dc1.data(), az_ratio, offset, im.byteorder, im.imageoffset,
                              im.lineoffset);
            }};
}

Call draw_mosaicsubswath(Rng &r)
{
    std::string notes;
    int nswath = r.chance(0.9) ? static_cast<int>(r.in(1, 3)) : r.pick<int>({0, -1});
    // As in draw_rg_filter, at least one entry, so a count of 0 or -1 comes with valid arrays.
    int n = std::max(nswath, 1);
    auto names = std::make_shared<Strings>();
    auto nrgin = std::make_shared<std::vector<int>>(n), nrgoff = std::make_shared<std::vector<int>>(n),
         nazoff = std::make_shared<std::vector<int>>(n), ovflag = std::make_shared<std::vector<int>>(n);
    auto phc = std::make_shared<std::vector<float>>(n);
    int64_t width = 0;
    int length = 0;
    std::vector<std::string> inputs;
    for (int k = 0; k < n; ++k) {
        // Plain images; one is sometimes named like an overlap file.
        std::string name = "sw" + std::to_string(k) + ".slc";
        // Only the second image can take this name, so no two images of a call share a file.
        if (k == 1 && r.chance(0.08)) {
            name = "0-1.int";
            notes += " [subswath named like an overlap file]";
        }
        Image im = make_image(r, name, false, notes);
        names->s.push_back(name);
        inputs.push_back(name);
        (*nrgin)[k] = size_near(r, im.nrg);
        // The offset below is the negative of the previous nrgin less this overlap: 20 and 6 give
        // -14. The previous nrgin may itself be odd, so the difference is taken in 64 bits and
        // clamped at 0 and INT_MAX, whose negation still fits an int.
        int overlap = static_cast<int>(r.in(0, im.nrg));
        (*nrgoff)[k] =
            k == 0 ? 0 : static_cast<int>(-std::clamp<int64_t>(int64_t((*nrgin)[k - 1]) - overlap, 0, INT_MAX));
        if (r.chance(0.08))
            (*nrgoff)[k] = r.pick<int>({1, 5, INT_MIN, -1000});
        (*nazoff)[k] = r.chance(0.92) ? -static_cast<int>(r.in(0, 5)) : r.pick<int>({1, 3, INT_MIN});
        (*phc)[k] = float_in(r, -M_PI, M_PI, 0.05);
        (*ovflag)[k] = r.chance(0.9) ? static_cast<int>(r.in(0, 3)) : r.pick<int>({-1, 4, 100});
        // The sum is kept in 64 bits because an nrgoff can be INT_MIN.
        width += im.nrg + (k ? int64_t((*nrgoff)[k]) : 0);
        // The 5 matches the largest ordinary size of nazoff drawn above.
        length = std::max(length, im.naz + 5);
    }
    names->finish();
    // A width driven below zero by an odd offset becomes 1, and none exceeds 1000, so size_near
    // can double it without overflow.
    const int natural = static_cast<int>(std::clamp<int64_t>(width, 1, 1000));
    int nrgout = r.chance(0.8) ? natural : size_near(r, natural);
    int nazout = r.chance(0.8) ? length : size_near(r, length);
    int nedge = r.chance(0.85) ? static_cast<int>(r.in(0, 3)) : r.pick<int>({-1, 10, INT_MAX, INT_MIN});
    int no_ovfiles = r.pick<int>({0, 0, 1, -1});
    std::string out = output_name(r, "mosaic.slc", inputs, notes);
    std::ostringstream t;
    t << "mosaicsubswath(" << out << ", " << nrgout << ", " << nazout << ", nedge " << nedge << ", no_ovfiles "
      << no_ovfiles << ", nswath " << nswath << ",";
    for (int k = 0; k < n; ++k)
        t << " [" << names->s[k] << " nrgin " << (*nrgin)[k] << " nrgoff " << (*nrgoff)[k] << " nazoff " << (*nazoff)[k]
          << " phc " << (*phc)[k] << " ovflag " << (*ovflag)[k] << "]";
    t << ")" << notes;
    return {t.str(), inputs, [=] {
                mosaicsubswath(out.c_str(), nrgout, nazout, nedge, no_ovfiles, nswath, names->p.data(), nrgin->data(),
                               nrgoff->data(), nazoff->data(), phc->data(), ovflag->data());
            }};
}

Call draw_offsets(Rng &r)
{
    std::string notes;
    // Half the calls keep every parameter in its range, on images large
    // enough for their windows, so that the work and the fit run; the
    // others draw sizes and values just outside too.
    const bool sane = r.chance(0.5);
    // whole makes zeros and odd samples very rare. A sane call always has it, and then the second
    // chance is not drawn.
    const bool whole = sane || r.chance(0.5);
    Image ref = make_image(r, "ref.slc", false, notes, 64, whole, sane ? 44 : 16);
    Image sec = make_image(r, "sec.slc", true, notes, 64, whole, sane ? 44 : 16);
    // The reference may have been made missing or a directory, and copy_file would throw on
    // either.
    if (whole && r.chance(sane ? 0.8 : 0.3) && fs::is_regular_file("ref.slc")) {
        // The secondary the reference itself: windows that correlate.
        fs::remove_all("sec.slc");
        fs::copy_file("ref.slc", "sec.slc");
        // The copy has the plain form of the reference, so its sizes, byte order and offsets must
        // replace those drawn for the old secondary.
        sec = ref;
        notes += " [secondary = reference]";
    }
    std::vector<std::string> inputs = {"ref.slc", "sec.slc"};
    auto size = [&](int natural) { return sane ? natural : size_near(r, natural); };
    int nrg1 = size(ref.nrg), naz1 = size(ref.naz), nrg2 = size(sec.nrg), naz2 = size(sec.naz);
    // odd is the natural value for size_near when the draw leaves lo..hi. The condition groups as
    // (sane or chance) before the question mark, so a sane call always stays inside.
    auto drawn = [&](int lo, int hi, int odd) {
        return sane || r.chance(0.85) ? static_cast<int>(r.in(lo, hi)) : size_near(r, odd);
    };
    int wsrg = drawn(4, 16, 8), wsaz = drawn(4, 16, 8), srg = drawn(1, 4, 2), saz = drawn(1, 4, 2);
    int nwrg = drawn(1, 5, 3), nwaz = drawn(1, 5, 3);
    auto rg0 = std::make_shared<std::vector<float>>(10), az0 = std::make_shared<std::vector<float>>(10);
    for (int k = 0; k < 10; ++k) {
        double scale = k == 0 ? 3.0 : (k < 3 ? 0.05 : 1e-4);
        (*rg0)[k] = float_in(r, -scale, scale, sane ? 0.0 : 0.03);
        (*az0)[k] = float_in(r, -scale, scale, sane ? 0.0 : 0.03);
    }
    // Zero makes float_in keep to its range, so sane calls get finite thresholds in order.
    const double odd = sane ? 0.0 : 0.12;
    float azpos_off = float_in(r, -10.0, 10.0, odd);
    int coherent = r.pick<int>({0, 1, 1, -1});
    float snr_min = float_in(r, 0.0, 3.0, odd), coh_min = float_in(r, 0.0, 0.9, odd);
    float nsigma = float_in(r, 0.0, 5.0, odd);
    // Sane calls ask for terms the grid can hold (a plane 2 x 2, quadratic
    // 3 x 3, cubic 4 x 4).
    const int side = std::min(nwrg, nwaz);
    // Choices the grid cannot hold turn into 1. A grid of 3 x 5 has side 3 and picks from 1, 3, 6
    // and 1; a single row or column always gives 1.
    int nterms = sane             ? r.pick<int>({1, side >= 2 ? 3 : 1, side >= 3 ? 6 : 1, side >= 4 ? 10 : 1})
                 : r.chance(0.85) ? r.pick<int>({1, 1, 3, 6, 10})
                                  : r.pick<int>({0, 2, 11, -1, INT_MAX});
    // An output_name here can also pick an input, so the offsets may be aimed at one of the two
    // images.
    std::string rgoff = r.chance(0.5) ? "fake" : output_name(r, "rg.off", inputs, notes);
    std::string azoff = r.chance(0.5) ? "fake" : output_name(r, "az.off", inputs, notes);
    // Both factors can be as large as INT_MAX, so the product is formed in 64 bits.
    const int64_t cells = static_cast<int64_t>(nwrg) * nwaz;
    // Only a positive count of at most 10000 gets a table; otherwise the call passes a null
    // pointer in its place.
    const bool table = cells > 0 && cells <= 10000 && r.chance(0.8);
    int verbose = r.pick<int>({0, 1});
    std::ostringstream t;
    t << "offsets(ref.slc [" << ref.describe() << "], sec.slc [" << sec.describe() << "], " << rgoff << ", " << azoff
      << ", " << nrg1 << ", " << naz1 << ", " << nrg2 << ", " << naz2 << ", windows " << wsrg << "x" << wsaz
      << " search " << srg << "x" << saz << " grid " << nwrg << "x" << nwaz << ", rgcoef0 "
      << floats_text(rg0->data(), 10) << ", azcoef0 " << floats_text(az0->data(), 10) << ", azpos_off " << azpos_off
      << ", coherent " << coherent << ", snr_min " << snr_min << ", coh_min " << coh_min << ", nsigma " << nsigma
      << ", nterms " << nterms << ", " << sec.byteorder << ", " << sec.imageoffset << ", " << sec.lineoffset
      << (table ? ", table" : ", no table") << ", " << verbose << ")" << notes;
    return {t.str(), inputs, [=] {
                // Allocated when the call runs, with exactly one entry per window, so an
                // AddressSanitizer build notices a write past its end.
                std::vector<offsets_window> w(table ? static_cast<size_t>(cells) : 0);
                offsets_fit fit;
                offsets("ref.slc", "sec.slc", rgoff.c_str(), azoff.c_str(), nrg1, naz1, nrg2, naz2, wsrg, wsaz, srg,
                        saz, nwrg, nwaz, rg0->data(), az0->data(), azpos_off, coherent, snr_min, coh_min, nsigma,
                        nterms, sec.byteorder, sec.imageoffset, sec.lineoffset, table ? w.data() : nullptr, &fit,
                        verbose);
            }};
}

// A pair of one size for interferogram and coherence: the reference plain,
// the secondary in an input form, sometimes of another size, the same file
// or the reference's copy; the sizes the call gives and its output.
struct Pair {
    Image ref, sec;
    std::vector<std::string> inputs;
    std::string secondary = "sec.slc", out;
    int nrg = 1, naz = 1;
    // "name(files, sizes" of the call's text.
    std::string head(const char *name) const
    {
        std::ostringstream s;
        s << name << "(ref.slc [" << ref.describe() << "], " << secondary << " [" << sec.describe() << "], " << out
          << ", " << nrg << ", " << naz;
        return s.str();
    }
    // The closing parameters of the call's text, apart from head because each processor prints its
    // own between the two.
    std::string form() const
    {
        std::ostringstream s;
        s << sec.byteorder << ", " << sec.imageoffset << ", " << sec.lineoffset;
        return s.str();
    }
};

Pair draw_pair(Rng &r, const std::string &output, std::string &notes)
{
    Pair p;
    // Collected apart so that each gets its label, as in " reference [truncated] secondary
    // [empty]".
    std::string ref_notes, sec_notes;
    p.ref = make_image(r, "ref.slc", false, ref_notes);
    Image like;
    like.nrg = p.ref.nrg;
    like.naz = p.ref.naz;
    // The secondary's file then differs in size, while the sizes passed to the call still come
    // from the reference.
    if (r.chance(0.1)) {
        like.nrg = static_cast<int>(r.in(1, 20));
        like.naz = static_cast<int>(r.in(1, 20));
        notes += " [secondary of another size]";
    }
    p.sec = write_image(r, p.secondary, like, true, sec_notes);
    notes += (ref_notes.empty() ? "" : " reference" + ref_notes) + (sec_notes.empty() ? "" : " secondary" + sec_notes);
    p.inputs = {"ref.slc", p.secondary};
    double u = r.unit();
    // When the reference is not a regular file, a draw below 0.1 goes on to the next branch, and
    // the call gets the one name twice.
    if (u < 0.1 && fs::is_regular_file("ref.slc")) {
        fs::remove_all(p.secondary);
        fs::copy_file("ref.slc", p.secondary);
        p.sec = p.ref;
        notes += " [secondary = copy of the reference]";
    } else if (u < 0.14) {
        p.secondary = "ref.slc";
        p.sec = p.ref;
        // The reference is then the only file of the call, so it is listed, hashed and offered as
        // an output name once.
        p.inputs = {"ref.slc"};
        notes += " [secondary is the reference]";
    }
    p.nrg = size_near(r, p.ref.nrg);
    p.naz = size_near(r, p.ref.naz);
    // Follows the choice of the secondary, so that an output that repeats or links an input picks
    // one the call really uses.
    p.out = output_name(r, output, p.inputs, notes);
    if (r.chance(0.02)) {
        p.out = "/dev/full";
        notes += " [full disk]";
    }
    return p;
}

// A window side: mostly inside 1..side (odd when asked), sometimes outside.
int window_side(Rng &r, int side, bool odd)
{
    if (r.chance(0.15))
        return size_near(r, side);
    int w = static_cast<int>(r.in(1, std::max(1, side)));
    // An even w is at least 2, so w - 1 stays a valid side. The rarer w + 1 can pass the image by
    // one: side 20 with w = 20 gives 21.
    if (odd && w % 2 == 0)
        w += r.chance(0.9) ? -1 : 1;
    return w;
}

Call draw_interferogram(Rng &r)
{
    std::string notes;
    const Pair p = draw_pair(r, "pair.int", notes);
    // Window sides follow the true size of the reference, not p.nrg and p.naz, which may be odd
    // values.
    int rglooks = window_side(r, p.ref.nrg, false), azlooks = window_side(r, p.ref.naz, false);
    std::ostringstream t;
    t << p.head("interferogram") << ", " << rglooks << ", " << azlooks << ", " << p.form() << ")" << notes;
    // The closure holds its own copy of p, and c_str is called only when it runs, so the pointers
    // refer to that living copy.
    return {t.str(), p.inputs, [=] {
                interferogram("ref.slc", p.secondary.c_str(), p.out.c_str(), p.nrg, p.naz, rglooks, azlooks,
                              p.sec.byteorder, p.sec.imageoffset, p.sec.lineoffset);
            }};
}

Call draw_coherence(Rng &r)
{
    std::string notes;
    const Pair p = draw_pair(r, "pair.coh", notes);
    int decimate = r.pick<int>({0, 0, 0, 1, 1, -1, 2});
    // Windows are steered to odd sides only when decimate is 0, and even then size_near or an odd
    // draw may leave the image.
    int rgwin = window_side(r, p.ref.nrg, decimate == 0), azwin = window_side(r, p.ref.naz, decimate == 0);
    std::ostringstream t;
    t << p.head("coherence") << ", " << rgwin << ", " << azwin << ", decimate " << decimate << ", " << p.form() << ")"
      << notes;
    return {t.str(), p.inputs, [=] {
                coherence("ref.slc", p.secondary.c_str(), p.out.c_str(), p.nrg, p.naz, rgwin, azwin, decimate,
                          p.sec.byteorder, p.sec.imageoffset, p.sec.lineoffset);
            }};
}

struct Processor {
    const char *name;
    Call (*draw)(Rng &);
};

// The order and length of this table are part of a call's identity, because call i uses entry i
// modulo nproc: with ten entries, call 23 is entry 3, mbf. Adding, removing or moving an entry
// gives old indices another meaning.
const Processor processors[] = {
    {"look", draw_look},
    {"rg_filter", draw_rg_filter},
    {"resamp", draw_resamp},
    {"mbf", draw_mbf},
    {"extract_burst", draw_extract_burst},
    {"mosaicsubswath", draw_mosaicsubswath},
    {"offsets", draw_offsets},
    {"mbf_common_band", draw_mbf_common_band},
    {"interferogram", draw_interferogram},
    {"coherence", draw_coherence},
};
constexpr int nproc = sizeof processors / sizeof processors[0];

// ---------------------------------------------------------------- running

uint64_t checksum(const std::string &path, bool &exists)
{
    // lstat describes the name itself, so a dangling symbolic link still counts as existing.
    struct stat st;
    exists = lstat(path.c_str(), &st) == 0;
    if (!exists)
        return 0;
    // A directory gets one fixed value: judge notices its removal or its replacement by a file,
    // but not a change inside it.
    if (S_ISDIR(st.st_mode))
        return 1;
    std::string b = read_bytes(path);
    uint64_t h = 1469598103934665603ULL;
    // Each byte is mixed in before the multiplication, so the order of the bytes counts as well as
    // their values; the length goes in last.
    for (unsigned char c : b)
        h = (h ^ c) * 1099511628211ULL;
    return h ^ b.size();
}

// Reports of the sanitizers (a refused allocation's warning is no finding:
// the library reports the failure itself).
const char *sanitizer_marks[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                 "runtime error:", "ERROR: UndefinedBehaviorSanitizer", "SUMMARY: "};

// One call running in its child process.
struct Running {
    uint64_t index;
    const char *processor;
    Call call;
    std::string base; // base/work is the working directory, base/stdout and base/stderr the captures
    // One pair per entry of call.inputs, in the same order: whether the file existed, and its
    // checksum. judge walks both lists with one index.
    std::vector<std::pair<bool, uint64_t>> before;
    pid_t pid;
    std::chrono::steady_clock::time_point started;
};

void start_call(Running &c)
{
    const std::string work = c.base + "/work";
    // The hashes must be taken after the draw has written the inputs and before the fork, or they
    // would not show the state the child starts from.
    for (const auto &in : c.call.inputs) {
        bool e;
        uint64_t h = checksum(work + "/" + in, e);
        c.before.push_back({e, h});
    }
    // fork copies unwritten stdio text, and the child's std::exit would write that copy into the
    // captures.
    std::fflush(stdout);
    std::fflush(stderr);
    c.started = std::chrono::steady_clock::now();
    c.pid = fork();
    if (c.pid < 0) {
        std::perror("fork");
        std::exit(2);
    }
    if (c.pid == 0) {
        // Opened before chdir: a relative TMPDIR makes base relative, and it would no longer
        // resolve from the working directory.
        int out = open((c.base + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open((c.base + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        close(out);
        close(err);
        // judge accepts only 0 and 1, so a child that cannot enter its directory shows up as exit
        // status 98 and not as a result of the library.
        if (chdir(work.c_str()) != 0)
            _exit(98);
        // Bounded files: a write beyond the bound fails instead of killing.
        signal(SIGXFSZ, SIG_IGN);
        // 64 MiB per file. With the signal ignored, a write beyond that returns an error, which
        // the library meets as an ordinary failure.
        struct rlimit fsize = {64 << 20, 64 << 20};
        setrlimit(RLIMIT_FSIZE, &fsize);
#if !defined(VARNOLT_FUZZ_ASAN)
        // 4 GiB of address space. AddressSanitizer reserves far more than that for its shadow
        // memory, so its builds go without this limit and use max_allocation_size_mb instead.
        struct rlimit as = {4ULL << 30, 4ULL << 30};
        setrlimit(RLIMIT_AS, &as);
#endif
        // One OpenMP thread per call, so --jobs sets how many calls compute at once.
        omp_set_num_threads(1);
        c.call.run();
#if defined(VARNOLT_FUZZ_ASAN)
        // Reached only when the call returned. The check also prints its report, and judge looks
        // for that text before it looks at status 97.
        if (__lsan_do_recoverable_leak_check() != 0)
            _exit(97);
#endif
        // Status 0 therefore means that the call came back, whatever it returned; the function's
        // own result is not looked at.
        std::exit(0);
    }
}

// What the finished child left: a finding (empty: none), and its status.
std::string judge(const Running &c, int st, bool hung, double timeout, int &status)
{
    std::string err = read_bytes(c.base + "/stderr");
    // Only the printed tail is cut to 3000 bytes; the marks below are searched in the whole text,
    // since a report's heading may stand far above its end.
    std::string tail = err.size() > 3000 ? "..." + err.substr(err.size() - 3000) : err;
    if (!tail.empty())
        tail = "\n--- standard error ---\n" + tail;
    // Stays -1 for a hang or a signal, so the caller cannot count such a call as returned.
    status = -1;
    if (hung) {
        std::ostringstream s;
        s << "hang (no end within " << timeout << " s)";
        return s.str() + tail;
    }
    if (WIFSIGNALED(st))
        return std::string("signal ") + strsignal(WTERMSIG(st)) + tail;
    status = WEXITSTATUS(st);
    // This comes before the tests of the status, because a sanitizer may end the process with
    // status 1, the same as an ordinary refusal with a message.
    for (const char *m : sanitizer_marks)
        if (err.find(m) != std::string::npos)
            return "sanitizer report" + tail;
    if (status == 97)
        return "memory leaked by a call that returned" + tail;
    if (status != 0 && status != 1)
        return "exit status " + std::to_string(status) + tail;
    // Status 1 is the accepted way to refuse a call, provided something was written to standard
    // error.
    if (status == 1 && err.empty())
        return "exit status 1 without a message";
    // Inputs that existed must keep their bytes (a missing input holds
    // nothing to lose).
    for (size_t k = 0; k < c.call.inputs.size(); ++k) {
        if (!c.before[k].first)
            continue;
        bool e;
        uint64_t h = checksum(c.base + "/work/" + c.call.inputs[k], e);
        if (!e || h != c.before[k].second)
            return "input file " + c.call.inputs[k] + (e ? " changed" : " removed") + tail;
    }
    return "";
}

uint64_t call_seed(uint64_t seed, uint64_t index)
{
    // The seed depends on the run's seed and the index alone, so neither --start, --only nor
    // --jobs changes what a call draws. The multiplication and the offset keep small seeds and
    // indices from simply cancelling in the xor.
    Rng r(seed * 0x100000001b3ULL ^ (index + 0x51ed27ULL));
    r.next();
    return r.next();
}

// count counts indices, including those that --only skips: 1000 from start 0 with --only look
// makes 100 calls. seconds limits the starting of calls; those already running still finish or
// reach their own timeout.
struct Options {
    uint64_t seed = 1;
    uint64_t count = 1000;
    uint64_t start = 0;
    double seconds = 0;  // 0: no time bound
    double timeout = 60; // per call [s]
    int jobs = 1;        // calls running at once
    std::string only;
    bool keep = false, verbose = false;
};

// Ends with status 2, also for --help, which keeps 1 for a finding.
[[noreturn]] void usage(const char *argv0, const std::string &msg)
{
    std::fprintf(stderr,
                 "%s%susage: %s [--seed S] [--count N] [--seconds T] [--start I] [--only NAME] [--timeout SECONDS] "
                 "[--jobs J] [--keep] [--verbose]\n",
                 msg.c_str(), msg.empty() ? "" : "\n", argv0);
    std::exit(2);
}

Options parse(int argc, char **argv)
{
    Options o;
    for (int k = 1; k < argc; ++k) {
        std::string a = argv[k];
        // Moves k past the value, so the loop does not read it as the next option; it captures by
        // reference for that reason.
        auto value = [&]() -> std::string {
            if (k + 1 >= argc)
                usage(argv[0], a + " needs a value");
            return argv[++k];
        };
        try {
            if (a == "--seed")
                o.seed = std::stoull(value());
            else if (a == "--count")
                o.count = std::stoull(value());
            else if (a == "--start")
                o.start = std::stoull(value());
            else if (a == "--seconds")
                o.seconds = std::stod(value());
            else if (a == "--timeout")
                o.timeout = std::stod(value());
            else if (a == "--jobs")
                o.jobs = std::max(1, std::stoi(value()));
            else if (a == "--only")
                o.only = value();
            else if (a == "--keep")
                o.keep = true;
            else if (a == "--verbose")
                o.verbose = true;
            else if (a == "--help" || a == "-h")
                usage(argv[0], "");
            else
                usage(argv[0], "unknown option " + a);
        } catch (const std::logic_error &) {
            usage(argv[0], "bad value for " + a);
        }
    }
    // An unknown name would otherwise match no index, and the run would end with no finding after
    // no calls.
    if (!o.only.empty() && std::none_of(std::begin(processors), std::end(processors),
                                        [&](const Processor &p) { return o.only == p.name; }))
        usage(argv[0], "unknown processor " + o.only);
    return o;
}

} // namespace

// A single-threaded loop that fills free places with new calls, collects the ended ones by
// polling, and leaves when nothing runs and nothing more may start. The exit status is 0 without a
// finding, 1 with one, and 2 when the options, the directory or a fork fail.
int main(int argc, char **argv)
{
    Options opt = parse(argc, argv);
    const char *tmp = std::getenv("TMPDIR");
    std::string root_tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/varnolt-fuzz-XXXXXX";
    // mkdtemp writes the final name over the X letters, so it needs a writable, terminated buffer.
    std::vector<char> buf(root_tmpl.begin(), root_tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    const std::string root = buf.data();
    const fs::path cwd = fs::current_path();

    std::map<std::string, std::pair<uint64_t, uint64_t>> counts; // calls, calls that returned 0
    const auto t0 = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
    uint64_t next = opt.start, made = 0;
    // One past the last index: --start 23 --count 1 runs call 23 alone.
    const uint64_t end = opt.start + opt.count;
    std::vector<Running> running;
    bool found = false;
    // Turns a failed clean-up into an ignored error code; without it remove_all would throw and
    // end the run.
    std::error_code ec;

    for (;;) {
        // Start calls while there is room, calls left and time left.
        while (!found && static_cast<int>(running.size()) < opt.jobs && next < end &&
               (opt.seconds <= 0 || elapsed() < opt.seconds)) {
            // Taken before the --only test, so a skipped index is used up and the numbering stays
            // the same with or without the option.
            const uint64_t i = next++;
            const Processor &p = processors[i % nproc];
            if (!opt.only.empty() && opt.only != p.name)
                continue;
            Running c;
            c.index = i;
            c.processor = p.name;
            c.base = root + "/" + std::to_string(i);
            fs::create_directories(c.base + "/work");
            // The draw writes the call's input files into its working directory.
            fs::current_path(c.base + "/work");
            // The current directory belongs to the whole process, so draws are made one at a time
            // in the parent, and each is followed by the return to cwd before the next path is
            // used.
            Rng r(call_seed(opt.seed, i));
            c.call = p.draw(r);
            fs::current_path(cwd);
            if (opt.verbose)
                std::printf("%" PRIu64 ": %s\n", i, c.call.text.c_str());
            // Comes before the move into running, while c is still whole; the child works on its
            // own copy from the fork.
            start_call(c);
            running.push_back(std::move(c));
        }
        if (running.empty())
            break;
        // Collect the calls that ended or ran out of time.
        bool progressed = false;
        // k moves on only when an entry stays. erase shifts the next one into place k and ends the
        // life of the reference c.
        for (size_t k = 0; k < running.size();) {
            Running &c = running[k];
            int st = 0;
            bool hung = false;
            // Returns 0 while the child still runs, so one slow call does not keep the others from
            // being collected.
            pid_t w = waitpid(c.pid, &st, WNOHANG);
            if (w != c.pid) {
                double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - c.started).count();
                // After a finding this no longer holds the call back: the others still running are
                // killed at once, whatever time they have left.
                if (t <= opt.timeout && !found) {
                    ++k;
                    continue;
                }
                kill(c.pid, SIGKILL);
                // Blocks until the killed child is reaped, so that no zombie remains and its files
                // are no longer in use when they are removed.
                waitpid(c.pid, &st, 0);
                // A child killed because of another call's finding is not a hang.
                hung = !found;
            }
            progressed = true;
            // Leaves out the calls killed after a finding. One that ended by itself in the same
            // pass is still judged and counted, but only the first finding is printed.
            if (!(found && (hung || w != c.pid))) {
                int status = 0;
                std::string finding = judge(c, st, hung, opt.timeout, status);
                ++made;
                auto &n = counts[c.processor];
                ++n.first;
                // The rest of the total is printed as refused at the end.
                if (status == 0 && finding.empty())
                    ++n.second;
                if (!finding.empty() && !found) {
                    found = true;
                    std::printf("FINDING in %s, call %" PRIu64 ": %s\n  call: %s\n  reproduce: %s --seed %" PRIu64
                                " --start %" PRIu64 " --count 1 --keep\n",
                                c.processor, c.index, finding.c_str(), c.call.text.c_str(), argv[0], opt.seed, c.index);
                    if (opt.keep)
                        std::printf("  files kept in %s\n", c.base.c_str());
                }
            }
            if (!opt.keep)
                fs::remove_all(c.base, ec);
            running.erase(running.begin() + static_cast<std::ptrdiff_t>(k));
        }
        // Sleeps 0.2 ms only when no call ended in this pass; otherwise the loop goes straight
        // back to fill the free places.
        if (!progressed) {
            struct timespec ts = {0, 200000};
            nanosleep(&ts, nullptr);
        }
    }

    // Goes through the table rather than the map, which prints its order instead of the
    // alphabetical one; processors without a call are left out.
    for (const Processor &p : processors) {
        auto it = counts.find(p.name);
        if (it != counts.end())
            std::printf("%-15s %8" PRIu64 " calls (%" PRIu64 " returned, %" PRIu64 " refused)\n", p.name,
                        it->second.first, it->second.second, it->second.first - it->second.second);
    }
    std::printf("%" PRIu64 " calls in %.1f s, seed %" PRIu64 ": %s\n", made, elapsed(), opt.seed,
                found ? "FINDING (see above)" : "no finding");
    if (!opt.keep)
        fs::remove_all(root, ec);
    return found ? 1 : 0;
}
