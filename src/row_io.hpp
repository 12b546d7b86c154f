// Streaming of whole rows (lines, window rows) between plain files and
// memory in batches: one call moves about batch_bytes, so a file of short
// lines costs a few hundred system calls per gigabyte instead of one or two
// per line. What a caller sees stays that of one call per row: rows come in
// order, and a row that cannot be read whole ends the process with the
// readdata message when the caller asks for it, after every row before it.
#pragma once

#include "fatal.hpp"
#include "varnolt.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace varnolt {

// The failures of readdata and writedata, with their messages (lib_file).
[[noreturn]] void fail_read();
[[noreturn]] void fail_write();

// Bytes a batch aims at: large enough that system calls cost nothing next
// to the copying, small enough to stay in the caches next to the work.
constexpr int64_t batch_bytes = int64_t{1} << 20;

// Whole rows per batch: as many as fit in batch_bytes, at least one.
inline int64_t rows_per_batch(int64_t row_bytes)
{
    return std::max<int64_t>(1, batch_bytes / std::max<int64_t>(1, row_bytes));
}

// Calls at least as long as a stream buffer move between file and memory
// without one: one system call and one copy per call. Shorter calls keep
// the buffer, which gathers several of them per system call.
inline void unbuffered_for_calls(FILE *fp, int64_t call_bytes)
{
    if (call_bytes >= BUFSIZ)
        std::setvbuf(fp, nullptr, _IONBF, 0);
}

// Reads rows rows of row_bytes bytes from the stream's position, a batch
// of up to batch_rows at a time; next() hands out one row after the other.
class RowReader {
  public:
    RowReader(FILE *fp, int64_t row_bytes, int64_t rows, int64_t batch_rows)
        : fp_(fp), row_bytes_(row_bytes), left_(rows), batch_rows_(std::max<int64_t>(1, std::min(batch_rows, rows))),
          buf_(array1d_char(checked_product(batch_rows_, row_bytes)))
    {
        unbuffered_for_calls(fp, batch_rows_ * row_bytes);
    }
    ~RowReader() { free_array1d_char(buf_); }
    RowReader(const RowReader &) = delete;
    RowReader &operator=(const RowReader &) = delete;

    // The next row (row_bytes bytes, writable until the next call).
    void *next()
    {
        if (pos_ == have_) {
            if (short_)
                fail_read();
            const int64_t want = std::min(batch_rows_, left_);
            if (want < 1 || row_bytes_ < 1)
                fail_read(); // as readdata: nothing left to read, or no byte count
            have_ =
                static_cast<int64_t>(std::fread(buf_, static_cast<size_t>(row_bytes_), static_cast<size_t>(want), fp_));
            short_ = have_ < want;
            left_ -= have_;
            pos_ = 0;
            if (have_ == 0)
                fail_read();
        }
        return buf_ + row_bytes_ * pos_++;
    }

  private:
    FILE *fp_;
    int64_t row_bytes_, left_, batch_rows_;
    signed char *buf_;
    int64_t have_ = 0, pos_ = 0;
    bool short_ = false;
};

// Collects rows of row_bytes bytes and writes batch_rows of them with one
// writedata call; flush() writes what is left (the destructor does not).
class RowWriter {
  public:
    RowWriter(FILE *fp, int64_t row_bytes, int64_t batch_rows)
        : fp_(fp), row_bytes_(row_bytes), batch_rows_(std::max<int64_t>(1, batch_rows)),
          buf_(array1d_char(checked_product(batch_rows_, row_bytes)))
    {
        unbuffered_for_calls(fp, batch_rows_ * row_bytes);
    }
    ~RowWriter() { free_array1d_char(buf_); }
    RowWriter(const RowWriter &) = delete;
    RowWriter &operator=(const RowWriter &) = delete;

    // Storage of the next row; commit() adds it to the batch.
    void *slot() { return buf_ + row_bytes_ * n_; }
    void commit()
    {
        if (++n_ == batch_rows_)
            flush();
    }
    void flush()
    {
        writedata(buf_, row_bytes_ * n_, fp_);
        n_ = 0;
    }

  private:
    FILE *fp_;
    int64_t row_bytes_, batch_rows_;
    signed char *buf_;
    int64_t n_ = 0;
};

} // namespace varnolt
