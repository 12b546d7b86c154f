// The complex image file in its input form: where the lines lie
// (image offset, line offset) and how the floats are stored (byte order),
// and the checked opening and closing of the files a processor writes.
#pragma once

#include "fatal.hpp"
#include "varnolt.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace varnolt {

struct InputForm {
    int byteorder;       // 0: little-endian floats; non-zero: big-endian
    int64_t imageoffset; // byte position of line 0
    int64_t lineoffset;  // bytes from one line start to the next
};

// Echo of the input form on a text stream, as every processor that takes
// it prints it.
inline void echo_input_form(FILE *out, const InputForm &f)
{
    std::fprintf(out, "%s\n",
                 f.byteorder == 0 ? "inputfile byte order: little endian" : "inputfile byte order: big endian");
    std::fprintf(out, "input file image offset [byte]: %ld\n", static_cast<long>(f.imageoffset));
    std::fprintf(out, "input file line offset [byte]: %ld\n", static_cast<long>(f.lineoffset));
}

// Refuses negative offsets, image offset first.
inline void check_input_form(const InputForm &f)
{
    if (f.imageoffset < 0)
        fail("image offset must be >= 0\n");
    if (f.lineoffset < 0)
        fail("lineoffset offset must be >= 0\n");
}

// Reverses the four bytes of every real and every imaginary part.
inline void reverse_bytes(fcomplex *p, int64_t n)
{
    auto *w = reinterpret_cast<uint32_t *>(p);
    for (int64_t k = 0; k < 2 * n; ++k)
        w[k] = __builtin_bswap32(w[k]);
}

// Sequential reader of the lines of an input-form complex image. After a
// positioning (or from the stream's current position when none is made)
// the first line is read as it stands; before every following line the
// gap of lineoffset - 8*nrg bytes is skipped with one relative seek.
// Bytes are never reversed here: each processor reverses when it says so.
class LineReader {
  public:
    LineReader(FILE *fp, int64_t nrg, const InputForm &form) : fp_(fp), bytes_(8 * nrg), form_(form) {}

    // Positions the stream at the start of line j.
    void seek_line(int64_t j)
    {
        int64_t pos;
        if (__builtin_mul_overflow(form_.lineoffset, j, &pos) || __builtin_add_overflow(pos, form_.imageoffset, &pos) ||
            fseeko(fp_, pos, SEEK_SET) != 0)
            fail_read();
        first_ = true;
    }

    // Reads the next line into row (8*nrg bytes).
    void read_line(fcomplex *row)
    {
        if (!skip_gap())
            fail_read();
        readdata(row, bytes_, fp_);
    }

    // The same, but false instead of failing when the line cannot be read
    // whole, so that the caller can keep what it read before it and then
    // fail with readdata's message.
    bool try_read_line(fcomplex *row)
    {
        return skip_gap() && std::fread(row, static_cast<size_t>(bytes_), 1, fp_) == 1;
    }

  private:
    FILE *fp_;
    int64_t bytes_;
    InputForm form_;
    bool first_ = true;

    // Moves past the gap before every line but the first after a
    // positioning; false when the seek fails.
    bool skip_gap()
    {
        const bool first = first_;
        first_ = false;
        const int64_t gap = form_.lineoffset - bytes_;
        return first || gap == 0 || fseeko(fp_, gap, SEEK_CUR) == 0;
    }
};

// True when both names exist and are the same file (device and inode).
inline bool same_file(const char *a, const char *b)
{
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// True when the name exists and is the file open on fp.
inline bool same_file(const char *name, FILE *fp)
{
    struct stat sa, sb;
    return stat(name, &sa) == 0 && fstat(fileno(fp), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Opening an output truncates it: an output that is one of the call's
// inputs is refused before anything is truncated.
[[noreturn]] inline void fail_same_file(const char *output, const char *input)
{
    failf("Error: output file %s is the input file %s\n", output, input);
}

inline void refuse_same_file(const char *output, const char *input)
{
    if (same_file(output, input))
        fail_same_file(output, input);
}

// Closes a written stream. Buffered data reaches the file only at the flush,
// so a full disk shows itself here and is reported as a failed write.
inline void close_output(FILE *fp)
{
    bool ok = std::fflush(fp) == 0;
    ok = (std::fclose(fp) == 0) && ok;
    if (!ok)
        fail_write();
}

} // namespace varnolt
