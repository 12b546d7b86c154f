#!/usr/bin/python3
"""The peer of rg_filter in the benchmark: the same range sub-band filtering
as a user would write it with scipy's FFT, overlap-save over every line at
once with all workers.

    peer_rg_filter.py INPUT NRG NAZ NFFT WORKERS TAPS (FC OUTPUT)... [--against REF...]

TAPS holds, per output, the complex taps of the filter (centre tap in the
middle, as many taps as the file holds per output, complex64). Every output
line is the 'same'-size linear convolution of the input line with the taps
(the line's ends filtered against zeros), shifted back to zero centre
frequency (times exp(-i 2 pi fc j), the angle rounded to single precision
as rg_filter rounds it), stored as complex64. Prints the
seconds from reading the input to closing the last output (the interpreter's
start and imports are not counted). With --against, also prints the largest
difference from the reference files, relative to their largest magnitude.
"""
import sys
import time

import numpy as np
import scipy.fft


def main(argv):
    against = []
    if "--against" in argv:
        i = argv.index("--against")
        against = argv[i + 1:]
        argv = argv[:i]
    inp, nrg, naz, nfft, workers, taps_file = argv[:6]
    nrg, naz, nfft, workers = int(nrg), int(naz), int(nfft), int(workers)
    pairs = argv[6:]
    fcs = [float(f) for f in pairs[0::2]]
    outputs = pairs[1::2]
    nout = len(outputs)

    t0 = time.perf_counter()
    taps = np.fromfile(taps_file, dtype=np.complex64).reshape(nout, -1)
    ntaps = taps.shape[1]
    half = (ntaps - 1) // 2
    step = nfft - (ntaps - 1)  # new samples per block
    nblocks = -(-nrg // step)
    spectra = scipy.fft.fft(taps, n=nfft, axis=-1, workers=workers)
    # the shift's phasors as rg_filter forms them: the angle rounded to
    # single precision (which alone differs by about 1e-4 from a double angle)
    j = np.arange(nrg, dtype=np.float32).astype(np.float64)
    shifts = []
    for fc in fcs:
        angle = (j * (-float(np.float32(fc)) * (2.0 * np.pi))).astype(np.float32).astype(np.float64)
        shifts.append((np.cos(angle) + 1j * np.sin(angle)).astype(np.complex64))

    x = np.fromfile(inp, dtype=np.complex64, count=naz * nrg).reshape(naz, nrg)
    files = [open(name, "wb") for name in outputs]
    chunk = max(1, (64 << 20) // (nblocks * nfft * 8))  # lines per batch of blocks: about 64 MB
    padded = np.zeros((chunk, (nblocks - 1) * step + nfft), dtype=np.complex64)
    for l0 in range(0, naz, chunk):
        n = min(chunk, naz - l0)
        padded[:n, half:half + nrg] = x[l0:l0 + n]
        s = padded.strides
        blocks = np.lib.stride_tricks.as_strided(padded[:n], shape=(n, nblocks, nfft), strides=(s[0], step * s[1], s[1]))
        blocks_f = scipy.fft.fft(blocks, axis=-1, workers=workers)
        for k in range(nout):
            y = scipy.fft.ifft(blocks_f * spectra[k], axis=-1, workers=workers, overwrite_x=True)
            y = y[:, :, ntaps - 1:].reshape(n, nblocks * step)[:, :nrg]
            (y * shifts[k]).astype(np.complex64).tofile(files[k])
    for f in files:
        f.close()
    print(f"{time.perf_counter() - t0:.6f}")

    if against:
        worst = 0.0
        for name, ref in zip(outputs, against):
            a = np.fromfile(name, dtype=np.complex64)
            b = np.fromfile(ref, dtype=np.complex64)
            if a.shape != b.shape:
                print("inf")
                return 0
            worst = max(worst, float(np.max(np.abs(a - b)) / max(np.max(np.abs(b)), 1e-30)))
        print(f"{worst:.3g}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
