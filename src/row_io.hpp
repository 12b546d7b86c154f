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
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace varnolt {

// Bytes a batch aims at: large enough that system calls cost nothing next
// to the copying, small enough to stay in the caches next to the work.
constexpr int64_t batch_bytes = int64_t{1} << 20;

// Whole rows per batch: as many as fit in batch_bytes, at least one (a
// row size that does not fit 64 bits, given as -1, makes one).
inline int64_t rows_per_batch(int64_t row_bytes)
{
    return row_bytes < 0 ? 1 : std::max<int64_t>(1, batch_bytes / std::max<int64_t>(1, row_bytes));
}

// Calls at least as long as a stream buffer move between file and memory
// without one: one system call and one copy per call. Shorter calls keep
// the buffer, which gathers several of them per system call. Made before
// any other operation on the stream.
inline void unbuffered_for_calls(FILE *fp, int64_t call_bytes)
{
    if (call_bytes >= BUFSIZ)
        std::setvbuf(fp, nullptr, _IONBF, 0);
}

// Batches of storage a reader needs: one, or with read-ahead four (the
// caller's, and room for the reading thread to run ahead of an uneven pace).
inline int reader_slots(bool ahead) { return ahead ? 4 : 1; }

// Reads rows rows of row_bytes bytes from the stream's position into the
// caller's storage of reader_slots(ahead) batches of batch_rows rows, one
// positioned read per batch; next() hands out one row after the other.
//
// With ahead, a thread of the reader's own reads the following batches
// while the caller works on one, so that the work overlaps the reading. A
// batch goes to whoever comes to it first: when the caller needs a batch
// the thread has not begun, the caller reads it itself, so a thread that a
// busy machine runs late never holds the caller up by more than the one
// read it is in. That thread only reads: a short read shows when the
// caller asks for the row that is missing, and the failure, like every
// text, comes from the caller's thread after the thread has ended (and
// after before_failure, which stops the caller's other reading threads).
// stop() ends the thread early (before the caller fails on its own); the
// destructor stops it too.
class RowReader {
  public:
    RowReader(FILE *fp, int64_t row_bytes, int64_t rows, int64_t batch_rows, void *storage, bool ahead = false,
              std::function<void()> before_failure = nullptr)
        : fd_(fileno(fp)), start_(ftello(fp)), row_bytes_(row_bytes), rows_(rows),
          batch_rows_(std::max<int64_t>(1, batch_rows)), batches_((rows + batch_rows_ - 1) / batch_rows_),
          buf_(static_cast<char *>(storage)), before_failure_(std::move(before_failure)),
          slots_(static_cast<size_t>(reader_slots(ahead)))
    {
        if (ahead && batches_ > 1 && row_bytes > 0 && start_ >= 0)
            thread_ = std::thread([this] { read_ahead(); });
    }
    ~RowReader() { stop(); }
    RowReader(const RowReader &) = delete;
    RowReader &operator=(const RowReader &) = delete;

    // The next row (row_bytes bytes, writable until the next call).
    void *next()
    {
        if (pos_ == have_) {
            if (short_ || next_batch_ == batches_ || row_bytes_ < 1 || start_ < 0)
                fail(); // as readdata: the file ended, or nothing is left to read
            fetch();
            if (have_ == 0)
                fail();
        }
        return slot_data(cur_) + row_bytes_ * pos_++;
    }

    void stop()
    {
        if (thread_.joinable()) {
            {
                std::lock_guard<std::mutex> lock(m_);
                stopping_ = true;
            }
            cv_.notify_all();
            thread_.join();
        }
    }

  private:
    enum class State { free, reading, filled };
    struct Slot {
        State state = State::free;
        int64_t rows = 0;
    };

    [[noreturn]] void fail()
    {
        stop();
        if (before_failure_)
            before_failure_();
        fail_read();
    }

    char *slot_data(size_t s) const { return buf_ + static_cast<int64_t>(s) * batch_rows_ * row_bytes_; }
    int64_t want(int64_t b) const { return std::min(batch_rows_, rows_ - b * batch_rows_); }

    // Batch b into slot s: its whole rows read.
    int64_t read_batch(int64_t b, size_t s) const
    {
        const int64_t bytes = want(b) * row_bytes_;
        int64_t done = 0;
        while (done < bytes) {
            const ssize_t n = pread(fd_, slot_data(s) + done, static_cast<size_t>(bytes - done),
                                    start_ + b * batch_rows_ * row_bytes_ + done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += n;
        }
        return done / row_bytes_;
    }

    // The next batch becomes the caller's: filled by the thread, or read
    // now when nobody has begun it.
    void fetch()
    {
        const int64_t b = next_batch_++;
        if (!thread_.joinable()) {
            cur_ = 0;
            have_ = read_batch(b, 0);
        } else {
            std::unique_lock<std::mutex> lock(m_);
            if (held_) { // the batch the caller is done with goes back to the thread
                slots_[cur_].state = State::free;
                cv_.notify_all();
            }
            cur_ = static_cast<size_t>(b) % slots_.size();
            held_ = true;
            Slot &s = slots_[cur_];
            if (claimed_ == b) { // nobody has begun it
                ++claimed_;
                s.state = State::reading;
                lock.unlock();
                const int64_t got = read_batch(b, cur_);
                lock.lock();
                s.rows = got;
                s.state = State::filled;
            }
            cv_.wait(lock, [&] { return s.state == State::filled; });
            have_ = s.rows;
        }
        short_ = have_ < want(b);
        pos_ = 0;
    }

    // The reading thread: the next batch nobody has begun, into its slot
    // when the caller is done with that slot's earlier batch; until every
    // batch is begun, a read comes short or the reader stops.
    void read_ahead()
    {
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            cv_.wait(lock, [&] {
                return stopping_ || claimed_ == batches_ ||
                       slots_[static_cast<size_t>(claimed_) % slots_.size()].state == State::free;
            });
            if (stopping_ || claimed_ == batches_)
                return;
            const int64_t b = claimed_++;
            Slot &s = slots_[static_cast<size_t>(b) % slots_.size()];
            s.state = State::reading;
            lock.unlock();
            const int64_t got = read_batch(b, static_cast<size_t>(b) % slots_.size());
            lock.lock();
            s.rows = got;
            s.state = State::filled;
            cv_.notify_all();
            if (got < want(b))
                return;
        }
    }

    const int fd_;
    const int64_t start_; // byte position of row 0
    const int64_t row_bytes_, rows_, batch_rows_, batches_;
    char *buf_;
    std::function<void()> before_failure_;
    // The caller's side.
    size_t cur_ = 0;                              // its slot
    int64_t have_ = 0, pos_ = 0, next_batch_ = 0; // rows in it, next row, next batch it takes
    bool short_ = false, held_ = false;
    // Shared with the reading thread, under m_.
    std::vector<Slot> slots_;
    int64_t claimed_ = 0; // batches begun
    bool stopping_ = false;
    std::mutex m_;
    std::condition_variable cv_;
    std::thread thread_;
};

// Collects rows of row_bytes bytes in the caller's storage of batch_rows
// rows and writes each full batch with one writedata call; flush() writes
// what is left (the destructor does not: after a failure nothing more is
// written). A write that is not whole fails as writedata does, after
// before_failure (which stops the reading threads of the caller).
class RowWriter {
  public:
    RowWriter(FILE *fp, int64_t row_bytes, int64_t batch_rows, void *storage,
              std::function<void()> before_failure = nullptr)
        : fp_(fp), row_bytes_(row_bytes), batch_rows_(std::max<int64_t>(1, batch_rows)),
          buf_(static_cast<char *>(storage)), before_failure_(std::move(before_failure))
    {
    }

    // Storage of the next row; commit() adds it to the batch.
    void *slot() { return buf_ + row_bytes_ * n_; }
    void commit()
    {
        if (++n_ == batch_rows_)
            flush();
    }
    void flush()
    {
        const int64_t bytes = row_bytes_ * n_;
        n_ = 0;
        if (bytes > 0 && std::fwrite(buf_, static_cast<size_t>(bytes), 1, fp_) != 1) {
            if (before_failure_)
                before_failure_();
            fail_write();
        }
    }

  private:
    FILE *fp_;
    int64_t row_bytes_, batch_rows_;
    char *buf_;
    std::function<void()> before_failure_;
    int64_t n_ = 0;
};

} // namespace varnolt
