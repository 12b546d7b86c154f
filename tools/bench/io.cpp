// The file interface's own speed: a processor's file calls replayed without
// its computation, through the library's own openfile, readdata and
// writedata with the library's stream buffering rule, into fresh output
// files; and the same bytes moved by a team of threads with pread and
// pwrite, each thread a contiguous share of the calls.
#include "io.hpp"

#include "image_io.hpp"
#include "row_io.hpp"
#include "varnolt.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <omp.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace bench {

// Replays a described pattern of file calls and times only the moving of bytes. An IoPattern is a
// list of phases, each a list of ops done repeat times; the helpers reduce it to a largest call
// and a byte total per file. replay_serial follows the ops in order through the library's streams,
// while replay_team drops the order and cuts each file's total into equal calls for its threads.
// Seeks move no bytes, so they are left out of these sums.
double IoPattern::bytes() const
{
    double b = 0;
    for (const auto &p : phases)
        for (const auto &op : p.ops)
            if (op.kind != IoOp::seek)
                b += static_cast<double>(p.repeat) * static_cast<double>(op.bytes);
    return b;
}

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The largest call on one file, and the bytes of all its calls.
int64_t largest_call(const IoPattern &io, IoOp::Kind kind, int file)
{
    // Stays 0 for a file that has no call of this kind, which replay_team uses to skip the file.
    int64_t m = 0;
    for (const auto &p : io.phases)
        for (const auto &op : p.ops)
            if (op.kind == kind && op.file == file)
                m = std::max(m, op.bytes);
    return m;
}

int64_t total_bytes(const IoPattern &io, IoOp::Kind kind, int file)
{
    // An op of 100 bytes in a phase repeated 5 times adds 500.
    int64_t total = 0;
    for (const auto &p : io.phases)
        for (const auto &op : p.ops)
            if (op.kind == kind && op.file == file)
                total += p.repeat * op.bytes;
    return total;
}

} // namespace

double replay_serial(const IoPattern &io, const std::string &in)
{
    // Starts at 1 so that the buffer has an element even for a pattern of seeks alone.
    int64_t biggest = 1;
    for (const auto &p : io.phases)
        for (const auto &op : p.ops)
            if (op.kind != IoOp::seek)
                biggest = std::max(biggest, op.bytes);
    std::vector<char> buf(static_cast<size_t>(biggest), 1); // touched before timing

    // The clock covers opening, creating and closing too, since these belong to the cost of the
    // files.
    auto t0 = Clock::now();
    std::vector<FILE *> ins, outs;
    for (size_t k = 0; k < io.inputs.size(); ++k) {
        ins.push_back(openfile((in + "/" + io.inputs[k]).c_str(), "rb"));
        // Comes before the first read, as stdio lets a stream's buffering be chosen only then.
        varnolt::unbuffered_for_calls(ins.back(), largest_call(io, IoOp::read, static_cast<int>(k)));
    }
    for (size_t k = 0; k < io.outputs.size(); ++k) {
        outs.push_back(openfile(io.outputs[k].c_str(), "wb"));
        varnolt::unbuffered_for_calls(outs.back(), largest_call(io, IoOp::write, static_cast<int>(k)));
    }
    for (const auto &p : io.phases)
        for (int64_t r = 0; r < p.repeat; ++r)
            for (const auto &op : p.ops)
                switch (op.kind) {
                case IoOp::read: readdata(buf.data(), op.bytes, ins[op.file]); break;
                case IoOp::write: writedata(buf.data(), op.bytes, outs[op.file]); break;
                case IoOp::seek:
                    // For a seek, bytes holds the absolute position in the input, not a length.
                    if (fseeko(ins[op.file], op.bytes, SEEK_SET) != 0)
                        throw std::runtime_error("seek failed");
                    break;
                }
    for (FILE *fp : ins)
        std::fclose(fp);
    for (FILE *fp : outs)
        varnolt::close_output(fp);
    return seconds_since(t0);
}

double replay_team(const IoPattern &io, const std::string &in, int threads)
{
    // Per file: the bytes of all its calls and its largest call.
    struct Stream {
        std::string name;
        bool write;
        int64_t total, call;
        int fd = -1;
        int64_t size = 0; // of an input
    };
    std::vector<Stream> streams;
    for (size_t k = 0; k < io.inputs.size(); ++k) {
        const int f = static_cast<int>(k);
        streams.push_back(
            {in + "/" + io.inputs[k], false, total_bytes(io, IoOp::read, f), largest_call(io, IoOp::read, f)});
    }
    for (size_t k = 0; k < io.outputs.size(); ++k) {
        const int f = static_cast<int>(k);
        streams.push_back({io.outputs[k], true, total_bytes(io, IoOp::write, f), largest_call(io, IoOp::write, f)});
    }
    int64_t biggest = 1;
    for (const auto &s : streams)
        biggest = std::max(biggest, s.call);

    auto t0 = Clock::now();
    for (auto &s : streams) {
        s.fd = s.write ? open(s.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644) : open(s.name.c_str(), O_RDONLY);
        struct stat st;
        if (s.fd < 0 || fstat(s.fd, &st) != 0)
            throw std::runtime_error("cannot open " + s.name + ": " + std::strerror(errno));
        // Needed for the wrap of reads below; a freshly truncated output has size 0 here and does
        // not use it.
        s.size = st.st_size;
    }
    bool ok = true;
#pragma omp parallel num_threads(threads) reduction(&& : ok)
    {
        std::vector<char> buf(static_cast<size_t>(biggest), 1);
        const int t = omp_get_thread_num(), nt = omp_get_num_threads();
        for (const auto &s : streams) {
            // Avoids a division by zero; such a file is still opened and closed within the timing.
            if (s.call == 0)
                continue;
            // Reads of overlapping parts (bursts' blocks) wrap around the
            // whole calls the file holds.
            const int64_t calls = (s.total + s.call - 1) / s.call;
            // An input of 1000 bytes read 300 at a time holds 3 whole calls, so call 3 starts
            // again at 0. The minimum of 1 keeps the modulo defined for an input shorter than one
            // call.
            const int64_t wrap = s.write ? calls : std::max<int64_t>(1, s.size / s.call);
            // Ten calls on four threads are split 0-1, 2-4, 5-6 and 7-9, with no gap or overlap.
            for (int64_t c = calls * t / nt; c < calls * (t + 1) / nt; ++c) {
                // The last call may be shorter: 1000 bytes in calls of 300 end with one of 100.
                const int64_t n = std::min(s.call, s.total - c * s.call), pos = (c % wrap) * s.call;
                ssize_t done = s.write ? pwrite(s.fd, buf.data(), static_cast<size_t>(n), pos)
                                       : pread(s.fd, buf.data(), static_cast<size_t>(n), pos);
                // An exception may not leave the parallel region, so a short transfer is only
                // noted here and thrown after the team has joined.
                ok = ok && done == n;
            }
        }
    }
    for (auto &s : streams)
        ok = close(s.fd) == 0 && ok;
    double seconds = seconds_since(t0);
    if (!ok)
        throw std::runtime_error("a parallel read or write came short");
    return seconds;
}

} // namespace bench
