/*
 * A program that defines functions of its own under names the library
 * also exports (sinc, kaiser, openfile), then resamples a small image.
 * The library must keep calling its own routines: the output must be the
 * one a program without these definitions gets (run.sh compares both
 * builds of this file), and none of the definitions below may be called.
 *
 * Built twice: with OWN_NAMES defined, and without.
 */
#include <varnolt.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { nrg = 40, naz = 30 };

#ifdef OWN_NAMES
static int own_calls;

/* This program's sinc and kaiser have nothing to do with the library's:
 * a kernel built from them is all zero. */
void sinc(int ntap, int ndiv, float *coef)
{
    const int h = ntap * ndiv / 2;
    ++own_calls;
    memset(coef - h, 0, sizeof(float) * (size_t)(2 * h + 1));
}

void kaiser(int ntap, int ndiv, float *coef, float beta)
{
    const int h = ntap * ndiv / 2;
    (void)beta;
    ++own_calls;
    memset(coef - h, 0, sizeof(float) * (size_t)(2 * h + 1));
}

/* This program's openfile counts what it opens and reports no failure. */
FILE *openfile(const char *filename, const char *mode)
{
    ++own_calls;
    return fopen(filename, mode);
}
#endif

/* A deterministic image of exact floats: a small linear congruential
 * sequence scaled to [-1, 1). */
static void write_input(const char *name)
{
    static fcomplex img[naz][nrg];
    unsigned s = 12345u;
    for (int j = 0; j < naz; ++j)
        for (int i = 0; i < nrg; ++i) {
            s = s * 1103515245u + 12345u;
            img[j][i].re = (float)((int)(s >> 16 & 0xffff) - 32768) / 32768.0f;
            s = s * 1103515245u + 12345u;
            img[j][i].im = (float)((int)(s >> 16 & 0xffff) - 32768) / 32768.0f;
        }
    FILE *f = fopen(name, "wb");
    if (f == NULL || fwrite(img, sizeof img, 1, f) != 1 || fclose(f) != 0) {
        fprintf(stderr, "cannot write %s\n", name);
        exit(2);
    }
}

int main(void)
{
    /* A fractional offset in both directions and a Doppler centroid, so
     * that every weight of the interpolation kernel matters. */
    const float dop[4] = {150.0f, 0.5f, 0.0f, 0.0f};
    const float rg[10] = {0.37f, 0.001f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    const float az[10] = {-0.21f, 0.0f, 0.002f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    write_input("in.slc");
    resamp("in.slc", "out.slc", "fake", "fake", nrg, naz, nrg, naz, 1000.0f, dop, rg, az, 0.0f, 0, 0,
           (int64_t)sizeof(fcomplex) * nrg, 0);
#ifdef OWN_NAMES
    if (own_calls != 0) {
        fprintf(stderr, "the library called this program's own sinc, kaiser or openfile (%d calls)\n", own_calls);
        return 1;
    }
#endif
    return 0;
}
