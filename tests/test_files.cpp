// File access with fatal failure, and the complex image file in its input
// form: headers and line trailers skipped, big-endian floats reversed.
#include "../src/image_io.hpp"
#include "vtest.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

using vtest::run_child;
using vtest::TempDir;

namespace {

// One call that is expected to end its process, with the exact text it must leave on standard
// error. The name serves to identify the case in a failure message.
struct FileCase {
    const char *name;
    std::function<void()> call;
    std::string err;
};

void expect_failures(const std::vector<FileCase> &cases)
{
    for (const auto &c : cases) {
        // Each call runs in a child of its own because a failure exits the process and would
        // otherwise take the test program with it. The lambdas may capture the test's locals by
        // reference, since they are run before expect_failures returns.
        auto r = run_child(c.call);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
    }
}

TEST(FileAccess, FailuresNameTheCauseAndExitWithStatusOne)
{
    TempDir d;
    vtest::write_file(d / "ten", std::string(10, 'x'));
    const std::string missing = d / "missing";
    const std::string dir = d.path();
    // On Linux fopen by itself opens a directory for reading without complaint, so the "rb" case
    // needs a check inside openfile. Without it the error would surface later, at the first read.
    expect_failures({
        {"open missing", [&] { openfile(missing.c_str(), "rb"); }, "Error: cannot open file: " + missing + "\n"},
        {"open directory rb", [&] { openfile(dir.c_str(), "rb"); }, "Error: cannot open file: " + dir + "\n"},
        {"open directory wb", [&] { openfile(dir.c_str(), "wb"); }, "Error: cannot open file: " + dir + "\n"},
        {"open in missing directory", [&] { openfile((missing + "/x").c_str(), "wb"); },
         "Error: cannot open file: " + missing + "/x\n"},
        {"short read",
         [&] {
             // The two reads share one stream, so the second starts at byte 8. A partial read of 2
             // bytes counts as a failure, not as a short result.
             FILE *fp = openfile((d / "ten").c_str(), "rb");
             char buf[16];
             readdata(buf, 8, fp); // 8 of 10 bytes: fine
             readdata(buf, 8, fp); // only 2 left
         },
         "Error: cannot read data\n"},
        {"negative read",
         [&] {
             char buf[4];
             // Converted to an unsigned size, -4 would become a huge count, so it has to be
             // refused before it reaches the buffer of 4 bytes.
             readdata(buf, -4, openfile((d / "ten").c_str(), "rb"));
         },
         "Error: cannot read data\n"},
        {"write to a read stream",
         [&] {
             char buf[4] = {};
             writedata(buf, 4, openfile((d / "ten").c_str(), "rb"));
         },
         "Error: cannot write data\n"},
        {"large write to a full disk",
         [&] {
             // One mebibyte is far more than a stream buffers, so the data reaches the device and
             // the error shows within writedata. A small record behaves differently, as the
             // CloseOutput test shows.
             std::vector<char> buf(1 << 20);
             writedata(buf.data(), static_cast<int64_t>(buf.size()), openfile("/dev/full", "wb"));
         },
         "Error: cannot write data\n"},
        {"zero width", [&] { file_length(openfile((d / "ten").c_str(), "rb"), 0, 8); },
         "Error: file_length: width and element size must be at least 1\n"},
        {"zero element size", [&] { file_length(openfile((d / "ten").c_str(), "rb"), 4, 0); },
         "Error: file_length: width and element size must be at least 1\n"},
    });
}

TEST(FileAccess, ReadsAndWritesWholeBuffersAndZeroBytes)
{
    TempDir d;
    // The work is done in a child because a failure in these functions ends the process. Status 3
    // marks wrong data and so differs from their own status 1.
    auto r = run_child([&] {
        FILE *fp = openfile((d / "f").c_str(), "wb");
        const char data[] = "0123456789";
        writedata(data, 10, fp);
        writedata(data, 0, fp); // nothing to write: succeeds
        std::fclose(fp);
        fp = openfile((d / "f").c_str(), "rb");
        char back[10];
        readdata(back, 10, fp);
        readdata(back, 0, fp); // at the end of the file, nothing to read: succeeds
        std::fclose(fp);
        // The buffer has no terminating zero, so the length is given explicitly.
        if (std::string(back, 10) != "0123456789")
            std::exit(3);
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

TEST(FileLength, CountsWholeLinesAndRewinds)
{
    TempDir d;
    // 10 lines of 100 fcomplex samples and 7 stray bytes.
    vtest::write_file(d / "img", std::string(10 * 100 * 8 + 7, '\1'));
    FILE *fp = openfile((d / "img").c_str(), "rb");
    // The buffer is one byte larger than the 8007 bytes of the file, so the read comes up short
    // and sets the end-of-file flag that file_length has to clear.
    std::vector<char> all(8007 + 1);
    EXPECT_LT(std::fread(all.data(), 1, all.size(), fp), all.size()); // at the end, end-of-file set
    ASSERT_TRUE(std::feof(fp));
    // 8007 / 8 = 1000 samples, and 1000 / 100 = 10 lines; the 7 stray bytes fall away in the
    // division.
    EXPECT_EQ(file_length(fp, 100, 8), 10);
    // The stream is left at its start with the flag cleared, so a caller can measure a file and
    // then read it without a seek of its own.
    EXPECT_EQ(ftello(fp), 0);
    EXPECT_FALSE(std::feof(fp));
    // Truncating divisions, element size first: (8007 / 16) / 10 = 50, (8007 / 1) / 3 = 2669.
    EXPECT_EQ(file_length(fp, 10, 16), 50);
    EXPECT_EQ(file_length(fp, 3, 1), 2669);
    // A line longer than the file gives 0 lines, not an error, and so does the empty file below.
    // Callers have to handle 0 themselves.
    EXPECT_EQ(file_length(fp, 8008, 1), 0);
    std::fclose(fp);

    vtest::write_file(d / "empty", "");
    fp = openfile((d / "empty").c_str(), "rb");
    EXPECT_EQ(file_length(fp, 1, 1), 0);
    std::fclose(fp);
}

// An input-form image: header of H bytes, every line followed by T trailer
// bytes; header and trailers hold a sentinel that must never reach a line.
struct FormCase {
    int64_t header, trailer;
    bool big_endian;
};

TEST(InputForm, LineReaderSkipsHeaderAndTrailers)
{
    const int nrg = 5, naz = 4;
    std::vector<fcomplex> img(nrg * naz);
    for (int k = 0; k < nrg * naz; ++k)
        img[k] = fcomplex{float(k) + 0.25f, -float(k) * 2.0f};

    // Headers of 13 and 7 bytes put the samples at offsets that are not multiples of 4, so the
    // reader may not assume alignment within the file.
    for (FormCase c : {FormCase{0, 0, false}, FormCase{0, 0, true}, FormCase{13, 0, false}, FormCase{0, 3, true},
                       FormCase{128, 24, true}, FormCase{7, 1, false}}) {
        SCOPED_TRACE(testing::Message() << "header " << c.header << " trailer " << c.trailer << " BE " << c.big_endian);
        std::string bytes(static_cast<size_t>(c.header), '\xEE');
        for (int j = 0; j < naz; ++j) {
            std::vector<fcomplex> line(img.begin() + j * nrg, img.begin() + (j + 1) * nrg);
            std::string b(reinterpret_cast<const char *>(line.data()), 8 * nrg);
            bytes += c.big_endian ? vtest::big_endian_bytes(line) : b;
            bytes += std::string(static_cast<size_t>(c.trailer), '\xDD');
        }
        TempDir d;
        vtest::write_file(d / "in", bytes);
        // The third member is the full distance from one line to the next, not the length of the
        // trailer.
        varnolt::InputForm form{c.big_endian ? 1 : 0, c.header, 8 * nrg + c.trailer};
        FILE *fp = openfile((d / "in").c_str(), "rb");
        varnolt::LineReader reader(fp, nrg, form);

        std::vector<fcomplex> row(nrg);
        // read_line delivers the bytes as stored, and turning them round is left to the caller.
        // The reversal works in place, so expect_line may be called once per line read; a second
        // call would undo it.
        auto expect_line = [&](int j) {
            if (form.byteorder != 0)
                varnolt::reverse_bytes(row.data(), nrg);
            for (int i = 0; i < nrg; ++i) {
                ASSERT_EQ(row[i].re, img[j * nrg + i].re) << "line " << j << " sample " << i;
                ASSERT_EQ(row[i].im, img[j * nrg + i].im) << "line " << j << " sample " << i;
            }
        };
        reader.seek_line(0);
        // There is no seek between these reads, so read_line itself has to step over each trailer.
        for (int j = 0; j < naz; ++j) {
            reader.read_line(row.data());
            expect_line(j);
        }
        // Absolute positioning, then sequential reading from there.
        reader.seek_line(2);
        reader.read_line(row.data());
        expect_line(2);
        reader.read_line(row.data());
        expect_line(3);
        std::fclose(fp);
    }
}

TEST(InputForm, BigEndianBytesReadAsFloats)
{
    // 3F 80 00 00 is 1.0 and C0 00 00 00 is -2.0 when stored big-endian.
    const unsigned char raw[8] = {0x3F, 0x80, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00};
    fcomplex v;
    // The eight bytes form one sample, real part first. Reversal goes float by float; reversing
    // all eight together would swap the two parts.
    std::memcpy(&v, raw, 8);
    varnolt::reverse_bytes(&v, 1);
    EXPECT_EQ(v.re, 1.0f);
    EXPECT_EQ(v.im, -2.0f);
}

TEST(InputForm, TruncatedImageAndBadOffsets)
{
    TempDir d;
    vtest::write_file(d / "in", std::string(8 * 3 * 2 - 1, '\0')); // the second line is one byte short
    expect_failures({
        {"line past the end",
         [&] {
             varnolt::LineReader reader(openfile((d / "in").c_str(), "rb"), 3, varnolt::InputForm{0, 0, 24});
             std::vector<fcomplex> row(3);
             reader.read_line(row.data());
             reader.read_line(row.data());
         },
         "Error: cannot read data\n"},
        {"positioning overflows",
         [&] {
             // Twice INT64_MAX / 2 still fits in 64 bits, but adding the header does not. The sum
             // has to be checked before it is formed, since signed overflow is undefined.
             varnolt::LineReader reader(openfile((d / "in").c_str(), "rb"), 3,
                                        varnolt::InputForm{0, INT64_MAX - 10, INT64_MAX / 2});
             reader.seek_line(2);
         },
         "Error: cannot read data\n"},
        {"negative image offset",
         [] {
             // Both offsets are negative here, which fixes the order of the checks: the image
             // offset is reported first.
             varnolt::check_input_form({0, -1, -1});
         },
         "image offset must be >= 0\n"},
        {"negative line offset",
         [] {
             varnolt::check_input_form({0, 0, -1});
         },
         "lineoffset offset must be >= 0\n"},
    });
}

TEST(InputForm, EchoLines)
{
    TempDir d;
    FILE *fp = std::fopen((d / "echo").c_str(), "w");
    varnolt::echo_input_form(fp, {0, 0, 800});
    // The offset does not fit in 32 bits, so it has to be printed in full 64-bit width.
    varnolt::echo_input_form(fp, {1, 1234567890123, 16});
    std::fclose(fp);
    EXPECT_EQ(vtest::read_file(d / "echo"),
              "inputfile byte order: little endian\ninput file image offset [byte]: 0\n"
              "input file line offset [byte]: 800\n"
              "inputfile byte order: big endian\ninput file image offset [byte]: 1234567890123\n"
              "input file line offset [byte]: 16\n");
}

TEST(SameFile, ByNameHardLinkAndSymlink)
{
    TempDir d;
    vtest::write_file(d / "a", "a");
    // This file has the same content as a, which shows that the comparison is about the identity
    // of the file and not about its bytes.
    vtest::write_file(d / "b", "a");
    ASSERT_EQ(link((d / "a").c_str(), (d / "hard").c_str()), 0);
    ASSERT_EQ(symlink((d / "a").c_str(), (d / "soft").c_str()), 0);
    EXPECT_TRUE(varnolt::same_file((d / "a").c_str(), (d / "a").c_str()));
    EXPECT_TRUE(varnolt::same_file((d / "hard").c_str(), (d / "a").c_str()));
    EXPECT_TRUE(varnolt::same_file((d / "soft").c_str(), (d / "a").c_str()));
    EXPECT_TRUE(varnolt::same_file((d.path() + "/./a").c_str(), (d / "a").c_str()));
    EXPECT_FALSE(varnolt::same_file((d / "b").c_str(), (d / "a").c_str()));
    // An output that does not exist yet cannot be the input, so a missing name gives false and no
    // error.
    EXPECT_FALSE(varnolt::same_file((d / "missing").c_str(), (d / "a").c_str()));

    // The second form compares a name with a stream that is already open.
    FILE *fp = std::fopen((d / "a").c_str(), "rb");
    EXPECT_TRUE(varnolt::same_file((d / "soft").c_str(), fp));
    EXPECT_FALSE(varnolt::same_file((d / "b").c_str(), fp));
    std::fclose(fp);

    // The names differ but lead to the same data, and opening the output for writing would
    // truncate the input. The message gives both names as they were passed.
    auto r = run_child([&] { varnolt::refuse_same_file((d / "hard").c_str(), (d / "a").c_str()); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: output file " + (d / "hard") + " is the input file " + (d / "a") + "\n");
}

TEST(CloseOutput, FullDiskShowsAtTheFlush)
{
    // A small record stays in the stream's buffer: the write itself succeeds,
    // the checked close reports it.
    auto r = run_child([] {
        FILE *fp = openfile("/dev/full", "wb");
        const char rec[16] = {};
        writedata(rec, sizeof rec, fp);
        // This line in r.out proves that writedata returned normally, so the failure belongs to
        // close_output.
        std::fputs("written\n", stdout);
        varnolt::close_output(fp);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "written\n");
    EXPECT_EQ(r.err, "Error: cannot write data\n");
}

} // namespace
