/*
 * libvarnolt: batch processors for single-look complex SAR images,
 * with support for burst-mode (ScanSAR) acquisitions.
 *
 * One public header, C linkage. Every processor reads its input files,
 * writes its output files and returns; it keeps no state between calls.
 *
 * Failure is never returned: the failing routine writes one message on
 * standard error and ends the process with exit status 1 (through exit(),
 * so open streams are flushed and files already written stay behind).
 * Hosts that must survive a failure run the call in a child process.
 *
 * Units: positions in samples (range) and lines (azimuth); frequencies in
 * Hz or, where stated, as fractions of the sampling rate (cycles/sample);
 * phases in radians; byte offsets and sizes are 64-bit.
 */
#ifndef VARNOLT_H
#define VARNOLT_H

#include <stdint.h>
#include <stdio.h>

#if defined(_WIN32)
#define VARNOLT_API __declspec(dllexport)
#elif defined(__GNUC__)
#define VARNOLT_API __attribute__((visibility("default")))
#else
#define VARNOLT_API
#endif

/* Marks a routine that never returns. In C++ the standard attribute must
 * come first in a declaration, before VARNOLT_API. */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define VARNOLT_NORETURN [[noreturn]]
#elif defined(__GNUC__)
#define VARNOLT_NORETURN __attribute__((noreturn))
#else
#define VARNOLT_NORETURN
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One complex sample: two 32-bit IEEE floats, real part first, no gap.
 * An array of fcomplex is an array of interleaved floats. */
typedef struct fcomplex {
    float re;
    float im;
} fcomplex;

/* The same with 64-bit floats (16 bytes). */
typedef struct dcomplex {
    double re;
    double im;
} dcomplex;

/* ------------------------------------------------------------------ */
/* Allocation families. None initialises memory. On failure each writes
 * its message on standard error and exits with status 1.             */

/* Offset vectors: valid indices low..high (negative allowed). */
VARNOLT_API signed char *vector_char(int64_t low, int64_t high);
VARNOLT_API void free_vector_char(signed char *v, int64_t low, int64_t high);
VARNOLT_API unsigned char *vector_unchar(int64_t low, int64_t high);
VARNOLT_API void free_vector_unchar(unsigned char *v, int64_t low, int64_t high);
VARNOLT_API int *vector_int(int64_t low, int64_t high);
VARNOLT_API void free_vector_int(int *v, int64_t low, int64_t high);
VARNOLT_API float *vector_float(int64_t low, int64_t high);
VARNOLT_API void free_vector_float(float *v, int64_t low, int64_t high);
VARNOLT_API double *vector_double(int64_t low, int64_t high);
VARNOLT_API void free_vector_double(double *v, int64_t low, int64_t high);
VARNOLT_API fcomplex *vector_fcomplex(int64_t low, int64_t high);
VARNOLT_API void free_vector_fcomplex(fcomplex *v, int64_t low, int64_t high);

/* Offset matrices: rows row_low..row_high, columns col_low..col_high,
 * rows contiguous in one block. */
VARNOLT_API signed char **matrix_char(int64_t row_low, int64_t row_high, int64_t col_low, int64_t col_high);
VARNOLT_API void free_matrix_char(signed char **m, int64_t row_low, int64_t row_high, int64_t col_low,
                                  int64_t col_high);
VARNOLT_API unsigned char **matrix_unchar(int64_t row_low, int64_t row_high, int64_t col_low, int64_t col_high);
VARNOLT_API void free_matrix_unchar(unsigned char **m, int64_t row_low, int64_t row_high, int64_t col_low,
                                    int64_t col_high);
VARNOLT_API float **matrix_float(int64_t row_low, int64_t row_high, int64_t col_low, int64_t col_high);
VARNOLT_API void free_matrix_float(float **m, int64_t row_low, int64_t row_high, int64_t col_low, int64_t col_high);
VARNOLT_API double **matrix_double(int64_t row_low, int64_t row_high, int64_t col_low, int64_t col_high);
VARNOLT_API void free_matrix_double(double **m, int64_t row_low, int64_t row_high, int64_t col_low, int64_t col_high);

/* Zero-based 1-D arrays of n elements. */
VARNOLT_API FILE **array1d_FILE(int64_t n);
VARNOLT_API void free_array1d_FILE(FILE **a);
VARNOLT_API signed char *array1d_char(int64_t n);
VARNOLT_API void free_array1d_char(signed char *a);
VARNOLT_API unsigned char *array1d_unchar(int64_t n);
VARNOLT_API void free_array1d_unchar(unsigned char *a);
VARNOLT_API int *array1d_int(int64_t n);
VARNOLT_API void free_array1d_int(int *a);
VARNOLT_API float *array1d_float(int64_t n);
VARNOLT_API void free_array1d_float(float *a);
VARNOLT_API double *array1d_double(int64_t n);
VARNOLT_API void free_array1d_double(double *a);
VARNOLT_API fcomplex *array1d_fcomplex(int64_t n);
VARNOLT_API void free_array1d_fcomplex(fcomplex *a);
VARNOLT_API dcomplex *array1d_dcomplex(int64_t n);
VARNOLT_API void free_array1d_dcomplex(dcomplex *a);

/* Zero-based 2-D arrays: a row table over one contiguous block of
 * nrow*ncol elements starting at a[0]. */
VARNOLT_API signed char **array2d_char(int64_t nrow, int64_t ncol);
VARNOLT_API void free_array2d_char(signed char **a);
VARNOLT_API unsigned char **array2d_unchar(int64_t nrow, int64_t ncol);
VARNOLT_API void free_array2d_unchar(unsigned char **a);
VARNOLT_API float **array2d_float(int64_t nrow, int64_t ncol);
VARNOLT_API void free_array2d_float(float **a);
VARNOLT_API double **array2d_double(int64_t nrow, int64_t ncol);
VARNOLT_API void free_array2d_double(double **a);
VARNOLT_API fcomplex **array2d_fcomplex(int64_t nrow, int64_t ncol);
VARNOLT_API void free_array2d_fcomplex(fcomplex **a);

/* Writes "Numerical Recipes run-time error...", the message and
 * "...now exiting to system..." on standard error; exits with status 1. */
VARNOLT_NORETURN VARNOLT_API void nrerror(const char *error_text);

/* ------------------------------------------------------------------ */
/* File access. Each ends the process on failure.                     */

/* Opens filename with a stdio mode ("rb", "wb", "w"). */
VARNOLT_API FILE *openfile(const char *filename, const char *mode);
/* Reads exactly size bytes. */
VARNOLT_API void readdata(void *data, int64_t size, FILE *fp);
/* Writes exactly size bytes. */
VARNOLT_API void writedata(const void *data, int64_t size, FILE *fp);
/* Whole lines of width elements of element_size bytes in the file;
 * rewinds the stream to byte 0. */
VARNOLT_API int64_t file_length(FILE *fp, int64_t width, int64_t element_size);

/* ------------------------------------------------------------------ */
/* Complex arithmetic, by value, in 32-bit float steps.               */

VARNOLT_API fcomplex cmul(fcomplex a, fcomplex b);
VARNOLT_API fcomplex cconj(fcomplex a);
VARNOLT_API fcomplex cadd(fcomplex a, fcomplex b);
/* Magnitude without squaring the parts (no overflow for large parts). */
VARNOLT_API float xcabs(fcomplex a);
/* Phase in radians, in [-pi, pi]; 0 for (0, 0). */
VARNOLT_API float cphs(fcomplex a);

/* ------------------------------------------------------------------ */
/* Small numeric routines.                                            */

/* Smallest power of two >= n, never less than 2. */
VARNOLT_API int64_t next_pow2(int64_t n);
/* Rotates a[0..n-1] so that element i moves to (i + shift) mod n. */
VARNOLT_API void circ_shift(fcomplex *a, int n, int shift);
/* One-place rotations towards lower / higher indices. */
VARNOLT_API void left_shift(fcomplex *a, int n);
VARNOLT_API void right_shift(fcomplex *a, int n);
/* Nearest integer, halves away from zero (added after widening). */
VARNOLT_API int roundfi(float x);

/* ------------------------------------------------------------------ */
/* Windows, band-pass filter design and FFT.                          */

/* coef[-h..h], h = ntap*ndiv/2: sinc(i/ndiv), ndiv points per sample. */
VARNOLT_API void sinc(int ntap, int ndiv, float *coef);
/* coef[-h..h]: Kaiser window I0(beta*sqrt(1-(2i/L)^2))/I0(beta), L = ntap*ndiv. */
VARNOLT_API void kaiser(int ntap, int ndiv, float *coef, float beta);
/* coef[-h..h], h = (nfilter-1)/2: Kaiser window of length nfilter. */
VARNOLT_API void kaiser2(float beta, int nfilter, float *coef);
/* Modified Bessel function of order zero, I0(x). */
VARNOLT_API float bessi0(float x);
/* Complex band-pass FIR of bandwidth bw and centre fc (fractions of the
 * sampling rate), nfilter taps, laid out in an nfft buffer rotated
 * |nshift| places towards lower indices; Kaiser window beta. */
VARNOLT_API void bandpass_filter(float bw, float fc, int nfilter, int nfft, int nshift, float beta, fcomplex *filter);
/* In-place radix-2 FFT of n complex values held in data[1..2n];
 * sign -1 forward, +1 inverse, unnormalised. n must be a power of two. */
VARNOLT_API void four1(float *data, uint64_t n, int sign);

/* ------------------------------------------------------------------ */
/* Processors. Each returns 0 (extract_burst returns nothing).        */

/* Multilook a raster. datatype: 0 int8, 1 int32, 2 float32, 3 float64,
 * 4 complex float32, 5 complex float64. Zero samples are missing.
 * squares: 0 sum values, else sum squares (exactly 1: and take the root).
 * mean: exactly 1 divides by the count of non-missing samples. */
VARNOLT_API int look(const char *inputfile, const char *outputfile, int64_t nrg, int rglooks, int azlooks, int datatype,
                     int squares, int mean);

/* Range sub-band filtering into nout outputs of bandwidth bw[k] and
 * centre fc[k] (fractions of the range sampling rate). */
VARNOLT_API int rg_filter(const char *inputfile, int nrg, int naz, int nout, const char **outputfile, const float *bw,
                          const float *fc, int nfilter, int nfft, float beta, int keep_fc, float rgpos_off,
                          int byteorder, int64_t imageoffset, int64_t lineoffset);

/* Resample slc2 onto the reference grid (nrg1 x naz1). rgcoef/azcoef:
 * ten coefficients of c0 + c1 x + c2 y + c3 x y + c4 x^2 + c5 y^2
 * + c6 x y^2 + c7 x^2 y + c8 x^3 + c9 y^3 with x = sample, y = line -
 * azpos_off. An offset file name of "fake" means none. */
VARNOLT_API int resamp(const char *slc2, const char *rslc2, const char *rgoff_file, const char *azoff_file, int nrg1,
                       int naz1, int nrg2, int naz2, float prf, const float *dopcoeff, const float *rgcoef,
                       const float *azcoef, float azpos_off, int byteorder, int64_t imageoffset, int64_t lineoffset,
                       int verbose);
/* Divides kernel[low..high] by its sum (left unchanged when the sum is 0). */
VARNOLT_API void normalize_kernel(float *kernel, int64_t low, int64_t high);

/* Burst-mode azimuth filtering to the band common with a second
 * acquisition. */
VARNOLT_API int mbf(const char *inputfile, const char *outputfile, int nrg, int naz, float prf, float prf_frac,
                    float nb, float nbg, float nboff, float bsl, const float *kacoeff, const float *dopcoeff1,
                    const float *dopcoeff2, int byteorder, int64_t imageoffset, int64_t lineoffset);

/* The same filtering in a mode in which the two calls of a pair (each
 * image with its own Doppler polynomial as dopcoeff1, the other's as
 * dopcoeff2, the burst start moved by nboff and nboff negated) keep
 * exactly the same frequencies: the common-burst bands of every burst
 * that reaches the intersection of the two Doppler bands, with that
 * intersection cut in the azimuth spectrum. Use it whenever the two
 * Doppler polynomials differ; with identical ones mbf keeps as much.
 * Same parameters, refusals and messages as mbf. */
VARNOLT_API int mbf_common_band(const char *inputfile, const char *outputfile, int nrg, int naz, float prf,
                                float prf_frac, float nb, float nbg, float nboff, float bsl, const float *kacoeff,
                                const float *dopcoeff1, const float *dopcoeff2, int byteorder, int64_t imageoffset,
                                int64_t lineoffset);

/* Extract the bursts of a full-aperture burst-mode SLC into
 * prefix_01.slc, prefix_02.slc, ...; log in "extract_burst.txt". */
VARNOLT_API void extract_burst(const char *inputfile, const char *prefix, int nrg, int naz, float prf, float prf_frac,
                               float nb, float nbg, float bsl, const float *kacoeff, const float *dopcoeff1,
                               float az_ratio, float offset, int byteorder, int64_t imageoffset, int64_t lineoffset);

/* Mosaic nswath adjacent subswaths, in range order, into one image. */
VARNOLT_API int mosaicsubswath(const char *outputfile, int nrgout, int nazout, int nedge, int no_ovfiles, int nswath,
                               const char **inputfile, const int *nrgin, const int *nrgoff, const int *nazoff,
                               const float *phc, const int *ovflag);

/* ------------------------------------------------------------------ */
/* Offsets of a secondary image against a reference (coregistration):
 * the input of resamp, measured from the data.                        */

/* What became of a window of the grid (offsets_window.flag). */
enum {
    OFFSETS_KEPT = 0,          /* measured and used in the fit */
    OFFSETS_OUTSIDE = 1,       /* its search area leaves the secondary image */
    OFFSETS_MISSING = 2,       /* a sample of either chip is missing (both parts zero) */
    OFFSETS_NO_PEAK = 3,       /* correlation maximum on the search border, or not finite */
    OFFSETS_LOW_SNR = 4,       /* snr below snr_min */
    OFFSETS_LOW_COHERENCE = 5, /* coherence below coh_min (and snr not below snr_min) */
    OFFSETS_RESIDUAL = 6       /* residual beyond nsigma robust sigmas in a fit iteration */
};

/* One window of the grid. Positions in reference samples and lines,
 * offsets in samples and lines of the secondary image: the secondary
 * sample that matches reference sample (x, y) is (x + rgoff, y + azoff),
 * as resamp uses them. Values that were not measured are NaN. */
typedef struct offsets_window {
    double x;         /* centre of the window: reference sample */
    double y;         /* centre of the window: reference line (azpos_off not subtracted) */
    double rgoff;     /* measured range offset [samples] */
    double azoff;     /* measured azimuth offset [lines] */
    double snr;       /* correlation peak over the mean magnitude of the correlation surface */
    double coherence; /* normalised correlation at the peak (of the amplitudes, or of the complex samples) */
    double rgres;     /* rgoff minus the fitted range polynomial at (x, y) */
    double azres;     /* azoff minus the fitted azimuth polynomial at (x, y) */
    int flag;         /* OFFSETS_KEPT, ... */
    int step;         /* OFFSETS_RESIDUAL: the fit iteration that rejected it (1, 2, ...); else 0 */
} offsets_window;

/* The fit, with its figures. rgcoef and azcoef are resamp's ten
 * coefficients in resamp's order and coordinates (x the reference sample,
 * y the reference line minus azpos_off); the terms beyond nterms are 0.
 * resamp takes them rounded to float. */
typedef struct offsets_fit {
    double rgcoef[10];               /* range offset polynomial [samples] */
    double azcoef[10];               /* azimuth offset polynomial [lines] */
    int nterms;                      /* terms fitted: 1, 3, 6 or 10 */
    int nwindows;                    /* windows of the grid: nwrg * nwaz */
    int noutside, nmissing, nnopeak; /* windows without a measurement, by flag */
    int nlowsnr, nlowcoh;            /* measured windows rejected by quality */
    int nresidual;                   /* rejected by their residual, over all iterations */
    int niterations;                 /* fits made; the last rejected none */
    int nkept;                       /* windows of the final fit */
    double rgrms, azrms;             /* RMS residual of the kept windows [samples, lines] */
    double rgsigma, azsigma;         /* robust sigma (1.4826 x median absolute residual) of the kept windows */
} offsets_fit;

/* Measures the offsets of slc2 (nrg2 x naz2, input form byteorder,
 * imageoffset, lineoffset) against slc1 (nrg1 x naz1, plain) on a grid of
 * nwrg x nwaz windows of wsrg x wsaz reference samples placed evenly over
 * the part of the reference whose search area lies in the secondary, and
 * fits resamp's polynomials to them.
 *
 * Each window is compared with the secondary around the position that the
 * initial offset polynomials rgcoef0, azcoef0 (ten coefficients each,
 * resamp's order and coordinates with azpos_off; a whole-image shift is c0
 * alone) predict at its centre, over +-srg samples and +-saz lines. Both
 * chips are interpolated to twice their sampling first (a margin of at
 * least 8 samples around each is read; Doppler carriers are kept), then
 * correlated: their detected amplitudes, means removed (coherent 0:
 * robust, for coarse offsets and incoherent pairs), or their complex
 * samples (coherent non-zero: the precise mode for coherent pairs). The
 * peak of the correlation normalised by the secondary's energy under the
 * window is located by Newton iterations on the correlation's band-limited
 * interpolation, to far below 1/64 sample. Windows whose chips (margins
 * included) hold a missing sample (both parts zero: gaps, borders) are left
 * out. snr is the peak of the normalised correlation's magnitude over its
 * mean over the search; coherence its value at the peak (for amplitudes
 * the correlation coefficient of the amplitudes, about the square of the
 * complex coherence for speckle).
 *
 * The fit: windows with snr below snr_min or coherence below coh_min are
 * rejected (0 disables either test); then nterms terms (1 constant, 3
 * plane, 6 quadratic, 10 cubic) are fitted by least squares to both
 * offsets of the remaining windows, and windows whose residual in either
 * offset exceeds nsigma robust sigmas (at least 0.001 sample) are rejected
 * and the fit repeated until none is (nsigma 0: no such rejection).
 *
 * Results: windows[iaz * nwrg + irg] for the window of row iaz and column
 * irg (windows may be NULL), *fit. When rgoff_file / azoff_file are not
 * "fake", the residual offsets are written there as resamp's offset files
 * (naz1 lines of nrg1 float32): each window's residual (0 where the window
 * was not kept), interpolated bilinearly between window centres and held
 * constant beyond the outermost centres; resamp adds them to the fitted
 * polynomials. Nothing is written unless the fit succeeds.
 *
 * Threads: the windows run on the OpenMP team; results and texts are the
 * same on any number of threads. Memory per thread: the transform buffers
 * (about 1.3 MB for windows of 64 samples and a search of 8) and the
 * rectangles of both images that up to 16 neighbouring windows read.
 *
 * verbose non-zero echoes the parameters on standard output; the counts of
 * every rejection step and the fit go to standard output, progress to
 * standard error. */
VARNOLT_API int offsets(const char *slc1, const char *slc2, const char *rgoff_file, const char *azoff_file, int nrg1,
                        int naz1, int nrg2, int naz2, int wsrg, int wsaz, int srg, int saz, int nwrg, int nwaz,
                        const float *rgcoef0, const float *azcoef0, float azpos_off, int coherent, float snr_min,
                        float coh_min, float nsigma, int nterms, int byteorder, int64_t imageoffset, int64_t lineoffset,
                        offsets_window *windows, offsets_fit *fit, int verbose);

/* ------------------------------------------------------------------ */
/* Interferometric products of two complex images of nrg x naz samples */
/* (the reference plain, the secondary in an input form). Zero samples */
/* are missing. Each returns 0.                                        */

/* Reference times the conjugate of the secondary, multilooked: the mean
 * of the non-zero products of each window of azlooks lines x rglooks
 * samples (as look makes of the one-look interferogram); complex float
 * output of naz/azlooks lines x nrg/rglooks samples. */
VARNOLT_API int interferogram(const char *reference, const char *secondary, const char *outputfile, int nrg, int naz,
                              int rglooks, int azlooks, int byteorder, int64_t imageoffset, int64_t lineoffset);

/* Coherence |sum r conj(s)| / sqrt(sum |r|^2 sum |s|^2) over windows of
 * azwin lines x rgwin samples, summed over the pairs where both images
 * are non-zero; float output, 0 where a window has no such pair.
 * decimate 0: sliding windows (odd sizes) centred on every sample,
 * clipped at the borders, output nrg x naz; non-zero: one output per
 * window, naz/azwin lines x nrg/rgwin samples. */
VARNOLT_API int coherence(const char *reference, const char *secondary, const char *outputfile, int nrg, int naz,
                          int rgwin, int azwin, int decimate, int byteorder, int64_t imageoffset, int64_t lineoffset);

#ifdef __cplusplus
}
#endif

#endif /* VARNOLT_H */
