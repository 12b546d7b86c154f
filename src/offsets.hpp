// Offset estimation between two complex images: the correlation of one
// window (chips, transforms, peak) and the least-squares fit of resamp's
// polynomials to the windows. The processor in offsets.cpp places the
// windows, reads the chips and runs these on its threads.
#pragma once

#include "fft_plan.hpp"
#include "varnolt.h"

#include <complex>
#include <cstdint>
#include <fftw3.h>
#include <limits>
#include <memory>
#include <vector>

namespace varnolt::offsets {

// Smallest n' >= n whose only prime factors are 2, 3 and 5 (fast FFT sizes).
int fft_size(int n);

// Batched one-dimensional transforms: count contiguous rows of n complex
// samples, each along its row, from one buffer into another. Made with
// FFTW_ESTIMATE (no measuring: the same algorithm, so the same bits, in
// every process; out of place, as fast as measured plans in place) on
// FftBuffers and run on others of the same alignment, by any number of
// threads at once. The two-dimensional transforms of the correlator are
// rows, a transposition and rows again: contiguous rows are what FFTW does
// fastest without measuring, and the rows that hold only zeros on the way
// in, or that are not needed on the way out, are left out.
class RowPlan {
  public:
    RowPlan(int count, int n, int sign);
    ~RowPlan();
    RowPlan(const RowPlan &) = delete;
    RowPlan &operator=(const RowPlan &) = delete;
    void execute(const fcomplex *in, fcomplex *out) const
    {
        fftwf_execute_dft(plan_, reinterpret_cast<fftwf_complex *>(const_cast<fcomplex *>(in)),
                          reinterpret_cast<fftwf_complex *>(out));
    }

  private:
    fftwf_plan plan_ = nullptr;
};

// Samples a chip reaches before and after its window along one axis.
struct Reach {
    int before;
    int after;
};

// What the chips of a window of wx x wy samples with a search range of
// sx x sy read beyond the reference window and beyond the search area (the
// margins of at least 8 samples that the interpolation to twice the
// sampling needs, the chips grown to fast transform sizes).
struct ChipReach {
    Reach ref_x, ref_y, sec_x, sec_y;
};
ChipReach chip_reach(int wx, int wy, int sx, int sy);

// The result of one window. The lag is where the reference chip matches
// the secondary chip: reference chip sample n matches secondary chip
// position n + lag (both chips counted from their window's first sample).
struct Measurement {
    int flag = OFFSETS_KEPT; // OFFSETS_KEPT (measured), OFFSETS_MISSING or OFFSETS_NO_PEAK
    double lag_x = 0.0, lag_y = 0.0;
    double snr = 0.0, coherence = 0.0;
};

// The correlation of a reference window of wx x wy samples with a secondary
// chip of (wx + 2 sx) x (wy + 2 sy) samples, the search area: lags 0 .. 2 sx
// and 0 .. 2 sy, the search's centre at lag (sx, sy).
//
// Both chips, with a margin of at least 8 samples on every side (the
// transform's periodic edges ring there), are interpolated to twice their
// sampling by zero-padding their spectra at the spectral gap (opposite the
// spectral centroid, so that a Doppler carrier such as TOPS's is kept
// whole) and cut to their windows. The correlation is formed on that
// doubled grid: at the original sampling the correlation of windows of
// data sampled little above its bandwidth (range, typically) reaches the
// Nyquist frequency, and its interpolation between lags pulls the peak
// towards whole samples; detection (amplitudes) doubles the bandwidth.
//
// Complex samples (coherent): the cross-spectrum S conj(R) of the two
// windows, its inverse the correlation C. Amplitudes: both windows
// detected (magnitude) and their means removed, both through one complex
// transform (reference real, secondary imaginary).
//
// The peak: the maximum of the normalised correlation |C|^2 / E, E the
// secondary's energy (amplitudes: its variance) under the reference window
// at the lag, which keeps bright targets at a window's edge from pulling
// the peak. First on the lag grid (not on the border of the search), then
// between lags: C from its band-limited interpolation (the inverse DFT of
// the cross-spectrum at fractional lags, the frequency indices centred on
// the cross-spectrum's centroid), E from the quadratic through its nine
// grid values around the peak, by safeguarded Newton iterations.
//
// snr: the peak of sqrt(|C|^2 / E) over its mean on the lag grid.
// coherence: sqrt(|C|^2 / E) at the peak over the root of the reference
// window's energy (amplitudes: the normalised correlation coefficient).
class Correlator {
  public:
    Correlator(int wx, int wy, int sx, int sy, bool coherent);
    ~Correlator();
    Correlator(const Correlator &) = delete;
    Correlator &operator=(const Correlator &) = delete;

    // One thread's buffers.
    class Scratch {
      public:
        explicit Scratch(const Correlator &c);

      private:
        friend class Correlator;
        FftBuffer p, q, t, r, x, corr;       // work, the two spectra, the correlation
        std::vector<float> amp;              // a detected window on the doubled grid
        std::vector<double> sat1, sat2;      // row sums of the secondary window at every lag along x
        std::vector<double> energy, energy2; // E at every grid lag (and the sums of squares)
        std::vector<float> colsum2;          // a row of the secondary window's values
        std::vector<fcomplex> eo, ei;        // phasors of the interpolation
        std::vector<float> fo, fi;           // its centred frequencies
        std::vector<double> po, pi;          // marginal powers of a spectrum
        std::vector<float> colsum;
        std::vector<int> map; // destinations of spectral bins
    };

    // Measures one window. ref points at the first sample the reference
    // chip reads (its margins included), with rows ref_stride samples apart;
    // sec the same for the secondary chip.
    Measurement measure(const fcomplex *ref, int64_t ref_stride, const fcomplex *sec, int64_t sec_stride,
                        Scratch &s) const;

  private:
    // Interpolation of a chip to twice its sampling: the chip of ly x lx
    // samples read, its window on the doubled grid, oy x ox, out.
    struct Upsampler {
        int lx = 0, ly = 0;
        Reach rx{0, 0}, ry{0, 0};
        int ox = 0, oy = 0;
        std::unique_ptr<RowPlan> rows_fwd, cols_fwd, cols_inv, rows_inv;
    };
    // Where the window lies in s.q after upsample: rows of 2 lx from
    // column 2 rx.before.
    struct Fine {
        const fcomplex *data;
        int64_t stride;
    };
    struct Peak {
        bool ok = false;
        double tx = 0.0, ty = 0.0; // lag on the doubled grid
        double value = 0.0;        // |C|^2 / E there
    };
    void make_upsampler(Upsampler &u, int wx, int wy, Reach rx, Reach ry);
    bool upsample(const Upsampler &u, const fcomplex *chip, int64_t stride, double &fcx, double &fcy, bool centroid,
                  Scratch &s) const;
    Fine fine(const Upsampler &u, Scratch &s) const;
    void detect(const Upsampler &u, Scratch &s) const;
    void lag_energies(const Fine *w, Scratch &s) const;
    void forward(const fcomplex *rows, const RowPlan &row_plan, int h, fcomplex *spectrum, Scratch &s) const;
    void inverse(const fcomplex *xt, Scratch &s) const;
    Measurement finish(const fcomplex *xt, bool real, double eref, int kcx, int kcy, Scratch &s) const;
    Peak locate(const fcomplex *xt, int bx, int by, int kcx, int kcy, Scratch &s) const;

    bool coherent_;
    int nx_ = 0, ny_ = 0;       // the correlation's transform, on the doubled grid
    int lag_x_ = 0, lag_y_ = 0; // largest lag of the search on that grid
    Upsampler ref_up_, sec_up_;
    std::unique_ptr<RowPlan> ref_rows_, sec_rows_, cols_fwd_, cols_inv_, rows_inv_;
};

// The fit of resamp's polynomials to the windows.
struct FitInput {
    std::vector<double> x, y;   // resamp's coordinates: sample, line minus azpos_off
    std::vector<double> rg, az; // measured offsets
};

struct FitResult {
    bool ok = false;        // false: the points do not determine the terms
    double rgcoef[10] = {}; // resamp's order and coordinates
    double azcoef[10] = {};
    std::vector<double> rgfit, azfit; // the polynomials at the points
};

// Least squares of the first nterms of resamp's terms over the points,
// solved by Householder QR in coordinates centred and scaled to [-1, 1],
// then expanded into resamp's coordinates.
FitResult fit_polynomials(const FitInput &in, int nterms);

// Robust sigma: 1.4826 times the median absolute value.
double robust_sigma(std::vector<double> v);

} // namespace varnolt::offsets
