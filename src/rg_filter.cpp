// Range sub-band filtering: every line of a complex image is filtered with
// nout complex band-pass filters by overlap-save blocks in the frequency
// domain, each output optionally shifted back to zero centre frequency.
// Frequencies are fractions of the range sampling rate (cycles/sample),
// positions are in samples.
//
// Block geometry (half = (nfilter - 1)/2): a block takes nin = nfft - half
// input samples followed by zeros, so that its circular convolution with
// the zero-phase filter equals the linear one at positions 0 .. nin - 1;
// consecutive blocks start step = nfft - 3*half samples apart and each
// supplies the step samples that see only true input (the first and the
// last block also supply the line's ends, filtered against zeros).
//
// Lines are independent: they are read in pieces of a few lines on the
// calling thread, filtered in parallel (each thread with its own transform
// buffers, all running the same two plans), and written in order on the
// calling thread.
// Every line is computed the same way whichever thread takes it, so the
// outputs are the same bits on any number of threads.
#include "arrays.hpp"
#include "fatal.hpp"
#include "fft_plan.hpp"
#include "image_io.hpp"
#include "kernels.hpp"
#include "row_io.hpp"
#include "varnolt.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <omp.h>
#include <sys/stat.h>
#include <vector>

namespace {

using namespace varnolt;

// Parameters that no valid call has (no names, no samples, numbers that are
// not finite) are refused before any output file is created.
void refuse_invalid_parameters(int nrg, int naz, int nout, const char **outputfile, const float *bw, const float *fc,
                               float beta, int keep_fc, float rgpos_off)
{
    if (outputfile == nullptr || bw == nullptr || fc == nullptr)
        fail("Error: output file names, bandwidths and centre frequencies are needed for every output\n");
    if (nrg < 1)
        failf("Error: file width %d must be at least 1\n", nrg);
    if (naz < 0)
        failf("Error: file length %d must not be negative\n", naz);
    bool shifted = false;
    for (int k = 0; k < nout; ++k) {
        if (outputfile[k] == nullptr)
            failf("Error: output file %d has no name\n", k);
        if (!std::isfinite(bw[k]) || !std::isfinite(fc[k]))
            failf("Error: bandwidth and centre frequency of output %d must be finite numbers\n", k);
        shifted = shifted || fc[k] != 0.0f;
    }
    if (!std::isfinite(beta))
        fail("Error: the Kaiser window parameter must be a finite number\n");
    if (keep_fc == 0 && shifted && !std::isfinite(rgpos_off))
        fail("Error: the range position offset must be a finite number\n");
}

// A zero bandwidth (0/0 in the sinc) or a Kaiser parameter beyond the
// single-precision range of the window gives taps that are not numbers;
// such a filter is refused instead of filling the outputs with NaN.
void refuse_non_finite_taps(const fcomplex *filter, int nfft, int k, float bw, float beta)
{
    for (int i = 0; i < nfft; ++i)
        if (!std::isfinite(filter[i].re) || !std::isfinite(filter[i].im))
            varnolt::failf("Error: the filter of output %d is not finite (bandwidth %g, Kaiser parameter %g)\n", k,
                           static_cast<double>(bw), static_cast<double>(beta));
}

// True when the name is a regular file already opened as out.
bool same_regular_file(const char *name, FILE *out)
{
    struct stat st;
    return varnolt::same_file(name, out) && stat(name, &st) == 0 && S_ISREG(st.st_mode);
}

// Opens the outputs in order. An output that is the input is refused
// before it is truncated; so is an output that is a regular file opened
// before it as another output (two streams would overwrite each other's
// lines).
void open_outputs(FILE **out, int nout, const char **outputfile, FILE *in, const char *inputfile)
{
    for (int k = 0; k < nout; ++k) {
        if (varnolt::same_file(outputfile[k], in))
            varnolt::fail_same_file(outputfile[k], inputfile);
        for (int m = 0; m < k; ++m)
            if (same_regular_file(outputfile[k], out[m]))
                varnolt::failf("Error: output file %s is also output file %s\n", outputfile[k], outputfile[m]);
        out[k] = openfile(outputfile[k], "wb");
    }
}

// The unit phasors exp(-i 2 pi fc (j + rgpos_off)) of the shift back to zero
// centre frequency, j = 0 .. nrg - 1: the position in single precision, the
// angle in double rounded to single, its cosine and sine rounded to single.
// An angle beyond the single-precision range has no phasor: refused.
void shift_phasors(fcomplex *ph, int nrg, float fc, float rgpos_off)
{
    const double w = -static_cast<double>(fc) * (2.0 * M_PI);
    for (int j = 0; j < nrg; ++j) {
        float p = static_cast<float>(j) + rgpos_off;
        float angle = static_cast<float>(static_cast<double>(p) * w);
        if (!std::isfinite(angle))
            varnolt::failf("Error: the range position offset %g is too large for the phase of the shift\n",
                           static_cast<double>(rgpos_off));
        ph[j] = varnolt::unit_phasor(static_cast<double>(angle));
    }
}

// Lines move in pieces of about 2^15 samples (one line at least): the
// unit of reading, filtering and writing. The piece depends on the line
// width alone, so that the texts before a failure are the same on any
// number of threads.
constexpr int64_t piece_samples = 1 << 15;
// Pieces on their way per thread: read, filtered or waiting to be written.
constexpr int slots_per_thread = 3;

struct Geometry {
    int64_t half;    // (nfilter - 1)/2
    int64_t nin;     // input samples of a block
    int64_t step;    // distance of consecutive blocks
    int64_t nblocks; // blocks of a line
    int64_t nlast;   // input samples of the last block (nblocks > 1)
};

void refuse_filter_length(int nfilter)
{
    if (nfilter <= 2)
        failf("filter length: %d too small!\n", nfilter);
    if (nfilter % 2 == 0)
        fail("filter length must be odd!\n");
}

// Block geometry, in 64-bit arithmetic (3*half overflows 32 bits for the
// longest filters), with its refusals.
Geometry block_geometry(int nrg, int nfilter, int nfft)
{
    Geometry g;
    g.half = (nfilter - 1) / 2;
    g.nin = nfft - g.half;
    if (g.nin < 1)
        fail("fft length too small compared with filter length!\n");
    g.step = nfft - 3 * g.half;
    if (g.step < 1)
        failf("fft length %d too small for filter length %d: it must be larger than %lld!\n", nfft, nfilter,
              static_cast<long long>(3 * g.half));
    g.nblocks = 1;
    if (nrg - 2 * g.half > 0) {
        const int64_t q = (nrg - 2 * g.half) / g.step;
        g.nblocks = q + (nrg - q * g.step != 2 * g.half ? 1 : 0);
    }
    g.nlast = nrg - (g.nblocks - 1) * g.step;
    return g;
}

// mask[j] = 1 where sample j is non-zero, and that sample scaled by 1/10000
// (the factor in double, each product rounded to single); else mask[j] = 0.
// A zero sample is scaled as well: a zero times the factor is the same zero.
VARNOLT_CLONES void mask_and_prescale(fcomplex *line, int *mask, int64_t nrg)
{
    const double prescale = 1.0 / 10000.0;
#pragma omp simd
    for (int64_t j = 0; j < nrg; ++j) {
        const fcomplex v = line[j];
        mask[j] = static_cast<int>(v.re != 0.0f) | static_cast<int>(v.im != 0.0f);
        line[j].re = static_cast<float>(static_cast<double>(v.re) * prescale);
        line[j].im = static_cast<float>(static_cast<double>(v.im) * prescale);
    }
}

// o[j] = x[j] times 10000/nfft where the input was non-zero, else zero (the
// product's bits kept or cleared by the mask, which is 0 or 1); shifted
// first by the phasors ph when given. The same operations, element by
// element, as a shift of the whole line followed by its final scale.
VARNOLT_CLONES void finish_samples(fcomplex *o, const fcomplex *x, const fcomplex *ph, const int *mask, int64_t n,
                                   float scale)
{
    if (ph != nullptr) {
#pragma omp simd
        for (int64_t j = 0; j < n; ++j) {
            const uint32_t keep = 0u - static_cast<uint32_t>(mask[j]);
            const fcomplex v = mul(x[j], ph[j]);
            o[j].re = std::bit_cast<float>(std::bit_cast<uint32_t>(v.re * scale) & keep);
            o[j].im = std::bit_cast<float>(std::bit_cast<uint32_t>(v.im * scale) & keep);
        }
    } else {
#pragma omp simd
        for (int64_t j = 0; j < n; ++j) {
            const uint32_t keep = 0u - static_cast<uint32_t>(mask[j]);
            o[j].re = std::bit_cast<float>(std::bit_cast<uint32_t>(x[j].re * scale) & keep);
            o[j].im = std::bit_cast<float>(std::bit_cast<uint32_t>(x[j].im * scale) & keep);
        }
    }
}

// Moves pieces 0 .. npieces - 1 through a ring of slots on a team of
// threads. The calling thread reads pieces in order into free slots and
// writes filtered pieces in order; every thread filters pieces as they are
// read, the calling thread when it has nothing to read or write. io
// provides
//   int64_t lines(p): the lines of piece p;
//   int64_t read(p, slot): reads piece p into the slot, returns the lines
//     read whole (fewer than lines(p): the reading ends there);
//   void filter(p, slot, n, thread): filters the n lines of the slot;
//   void write(p, slot, n): writes the n lines of the slot.
// Returns false when a read ended early; every line before it is written.
// No thread waits for another except for a piece it needs, so a thread the
// machine holds back delays only the pieces it has taken.
template <class Io> bool run_pieces(Io &io, int64_t npieces, int slots, int team)
{
    std::mutex m;
    std::condition_variable work_ready, piece_done;
    int64_t read = 0, claimed = 0, written = 0, end = npieces;
    bool reading = true, complete = true, finished = false;
    std::vector<int64_t> count(static_cast<size_t>(slots), 0);
    std::vector<char> done(static_cast<size_t>(slots), 0);

    // Filters the next piece read; called with the lock held.
    auto filter_next = [&](std::unique_lock<std::mutex> &lk, int thread) {
        const int64_t p = claimed++;
        const int s = static_cast<int>(p % slots);
        const int64_t n = count[s];
        lk.unlock();
        io.filter(p, s, n, thread);
        lk.lock();
        done[s] = 1;
        if (p == written)
            piece_done.notify_one();
    };

#pragma omp parallel num_threads(team)
    {
        const int t = omp_get_thread_num();
        std::unique_lock<std::mutex> lk(m);
        if (t == 0) {
            while (written < end) {
                const int w = static_cast<int>(written % slots);
                if (done[w]) {
                    lk.unlock();
                    io.write(written, w, count[w]);
                    lk.lock();
                    done[w] = 0;
                    ++written;
                } else if (reading && read < end && read < written + slots) {
                    const int s = static_cast<int>(read % slots);
                    lk.unlock();
                    const int64_t n = io.read(read, s);
                    lk.lock();
                    count[s] = n;
                    if (n < io.lines(read)) {
                        reading = complete = false;
                        end = read + (n > 0 ? 1 : 0);
                    }
                    if (n > 0) {
                        ++read;
                        work_ready.notify_one();
                    }
                } else if (claimed < read) {
                    filter_next(lk, 0);
                } else {
                    piece_done.wait(lk);
                }
            }
            finished = true;
            work_ready.notify_all();
        } else {
            for (;;) {
                work_ready.wait(lk, [&] { return claimed < read || finished; });
                if (claimed >= read)
                    break;
                filter_next(lk, t);
            }
        }
    }
    return complete;
}

struct Bands {
    int nout;
    const float *bw, *fc;
    int nfilter;
    int nfft;
    float beta;
    int keep_fc;
    float rgpos_off;
    bool shifted(int k) const { return keep_fc == 0 && fc[k] != 0.0f; }
};

// The working storage and plans of one call: the filter spectra, the
// shift's phasors, the ring of input and output pieces, each thread's
// transform buffers and mask, and the two block plans. Members are
// released in the reverse of their order here: the plans first, then the
// storage.
class SubbandFilter {
  public:
    SubbandFilter(int nrg, int naz, const Bands &b, const Geometry &g, int byteorder)
        : nrg_(nrg), naz_(naz), b_(b), g_(g), byteorder_(byteorder), piece_(std::max<int64_t>(1, piece_samples / nrg)),
          team_(std::max(1, omp_get_max_threads())), slots_(slots_per_thread * team_),
          in_(checked_product(checked_product(slots_, piece_), nrg)),
          out_(b.nout, checked_product(checked_product(slots_, piece_), nrg)), plans_(measured_plans(b.nfft))
    {
        for (int t = 0; t < team_; ++t)
            work_.emplace_back(b.nfft, nrg);
        bool shifted = false;
        for (int k = 0; k < b.nout; ++k)
            shifted = shifted || b.shifted(k);
        if (shifted)
            phasor_ = Array2d<fcomplex>(b.nout, nrg);
        design_spectra();
        for (int k = 0; k < b.nout; ++k)
            if (b.shifted(k))
                shift_phasors(phasor_[k], nrg, b.fc[k], b.rgpos_off);
    }

    // Every line, read, filtered and written in order, each line's progress
    // text printed before it is written. A line that cannot be read ends
    // the call after the lines before it are written.
    void run(LineReader &reader, FILE *const *out)
    {
        reader_ = &reader;
        out_files_ = out;
        const int64_t npieces = (naz_ + piece_ - 1) / piece_;
        if (npieces > 0 && !run_pieces(*this, npieces, slots_, team_)) {
            progress(written_);
            fail_read();
        }
    }

    // The pieces, as run_pieces asks for them.
    int64_t lines(int64_t p) const { return std::min<int64_t>(piece_, naz_ - p * piece_); }

    int64_t read(int64_t p, int slot)
    {
        const int64_t n = lines(p);
        for (int64_t j = 0; j < n; ++j)
            if (!reader_->try_read_line(line(slot, j)))
                return j;
        return n;
    }

    void filter(int64_t, int slot, int64_t n, int thread)
    {
        for (int64_t j = 0; j < n; ++j)
            filter_line(work_[thread], slot * piece_ + j);
    }

    void write(int64_t p, int slot, int64_t n)
    {
        for (int64_t j = 0; j < n; ++j)
            progress(p * piece_ + j);
        const int64_t at = slot * piece_ * nrg_;
        for (int k = 0; k < b_.nout; ++k)
            writedata(out_[k] + at, checked_product(checked_product(n, nrg_), sizeof(fcomplex)), out_files_[k]);
        written_ += n;
    }

  private:
    struct ThreadWork {
        FftBuffer block, spectrum, product;
        Array1d<int> mask;
        ThreadWork(int nfft, int nrg) : block(nfft), spectrum(nfft), product(nfft), mask(nrg) {}
    };

    // Filter spectra: zero-phase filters (centre tap at index 0).
    void design_spectra()
    {
        FftBuffer design(b_.nfft);
        for (int k = 0; k < b_.nout; ++k) {
            spectra_.emplace_back(b_.nfft);
            bandpass_filter(b_.bw[k], b_.fc[k], b_.nfilter, b_.nfft, static_cast<int>(g_.half), b_.beta, design.data());
            refuse_non_finite_taps(design.data(), b_.nfft, k, b_.bw[k], b_.beta);
            plans_.forward.execute(design.data(), spectra_[k].data());
        }
    }

    // "processing line: %6d of %6d\r" for every 1000th line and the last,
    // which is followed by two newlines.
    void progress(int64_t l) const
    {
        if ((l + 1) % 1000 == 0 || l + 1 == naz_)
            std::fprintf(stderr, "processing line: %6d of %6d\r", static_cast<int>(l + 1), naz_);
        if (l + 1 == naz_)
            std::fprintf(stderr, "\n\n");
    }

    fcomplex *line(int slot, int64_t j) const { return in_.data() + (slot * piece_ + j) * nrg_; }

    // Line r of the ring into line r of every output.
    void filter_line(ThreadWork &w, int64_t r)
    {
        fcomplex *line = in_.data() + r * nrg_;
        if (byteorder_ != 0)
            reverse_bytes(line, nrg_);
        mask_and_prescale(line, w.mask.data(), nrg_);
        const int64_t nfft = b_.nfft;
        const float scale = 10000.0f / static_cast<float>(nfft);
        for (int64_t blk = 0; blk < g_.nblocks; ++blk) {
            const bool last = blk == g_.nblocks - 1;
            const int64_t start = blk * g_.step;
            const int64_t count = g_.nblocks == 1 ? nrg_ : (last ? g_.nlast : g_.nin);
            std::memcpy(w.block.data(), line + start, sizeof(fcomplex) * static_cast<size_t>(count));
            std::memset(static_cast<void *>(w.block.data() + count), 0,
                        sizeof(fcomplex) * static_cast<size_t>(nfft - count));
            plans_.forward.execute(w.block.data(), w.spectrum.data());
            // Buffer positions lo .. hi - 1 go to the line from start + lo.
            const int64_t lo = blk == 0 ? 0 : g_.half;
            const int64_t hi = g_.nblocks == 1 ? nrg_ : (last ? g_.nlast : g_.half + g_.step);
            const int64_t at = start + lo;
            for (int k = 0; k < b_.nout; ++k) {
                multiply_into(w.product.data(), spectra_[k].data(), w.spectrum.data(), nfft);
                plans_.inverse.execute(w.product.data(), w.block.data());
                const fcomplex *ph = b_.shifted(k) ? phasor_[k] + at : nullptr;
                finish_samples(out_[k] + r * nrg_ + at, w.block.data() + lo, ph, w.mask.data() + at, hi - lo, scale);
            }
        }
    }

    const int nrg_, naz_;
    const Bands b_;
    const Geometry g_;
    const int byteorder_;
    const int64_t piece_; // lines of a piece
    const int team_, slots_;
    LineReader *reader_ = nullptr;
    FILE *const *out_files_ = nullptr;
    int64_t written_ = 0; // lines written
    std::vector<FftBuffer> spectra_;
    Array2d<fcomplex> phasor_;
    Array1d<fcomplex> in_;
    Array2d<fcomplex> out_;
    std::vector<ThreadWork> work_;
    const MeasuredPlans plans_; // made after the storage, destroyed before it
};

// The outputs' streams, opened in order and closed in order at the end.
class OutputFiles {
  public:
    OutputFiles(int nout, const char **outputfile, FILE *in, const char *inputfile)
        : nout_(nout), out_(array1d_FILE(nout))
    {
        open_outputs(out_, nout, outputfile, in, inputfile);
    }
    ~OutputFiles() { free_array1d_FILE(out_); }
    OutputFiles(const OutputFiles &) = delete;
    OutputFiles &operator=(const OutputFiles &) = delete;
    FILE *const *streams() const { return out_; }
    void close_all()
    {
        for (int k = 0; k < nout_; ++k)
            close_output(out_[k]);
    }

  private:
    int nout_;
    FILE **out_;
};

} // namespace

extern "C" int rg_filter(const char *inputfile, int nrg, int naz, int nout, const char **outputfile, const float *bw,
                         const float *fc, int nfilter, int nfft, float beta, int keep_fc, float rgpos_off,
                         int byteorder, int64_t imageoffset, int64_t lineoffset)
{
    if (inputfile == nullptr)
        fail("Error: no input file name\n");
    FILE *in = openfile(inputfile, "rb");
    std::printf("file width: %d, file length: %d\n\n", nrg, naz);
    if (nout < 1)
        fail("there should be at least one output file!\n");
    refuse_invalid_parameters(nrg, naz, nout, outputfile, bw, fc, beta, keep_fc, rgpos_off);
    OutputFiles out(nout, outputfile, in, inputfile);
    refuse_filter_length(nfilter);
    const InputForm form{byteorder, imageoffset, lineoffset};
    echo_input_form(stdout, form);
    check_input_form(form);
    const Geometry g = block_geometry(nrg, nfilter, nfft);
    {
        SubbandFilter work(nrg, naz, Bands{nout, bw, fc, nfilter, nfft, beta, keep_fc, rgpos_off}, g, byteorder);
        LineReader reader(in, nrg, form);
        if (imageoffset != 0)
            reader.seek_line(0);
        work.run(reader, out.streams());
    }
    std::fclose(in);
    out.close_all();
    return 0;
}
