// Interferogram of two complex images of one size: every sample of the
// reference times the conjugate of the secondary's, multilooked over
// windows of azlooks lines by rglooks samples. The product of a sample is
// formed in single precision as cmul(r, cconj(s)) forms it; a window's
// output is the mean of its non-zero products, summed in double precision
// in the window's line order and then sample order, which is exactly what
// look (complex float, mean of the values) makes of the interferogram of
// one look. A product is zero, and so missing, where either sample is
// zero; a window without a non-zero product gives 0.
#include "fatal.hpp"
#include "image_io.hpp"
#include "image_pair.hpp"
#include "kernels.hpp"
#include "varnolt.h"

#include <cstdint>
#include <cstdio>

namespace {

using varnolt::InputForm;

void echo(const char *reference, const char *secondary, const char *outputfile, int nrg, int naz, int rglooks,
          int azlooks, const InputForm &form)
{
    std::printf("reference file: %s\n", reference);
    std::printf("secondary file: %s\n", secondary);
    std::printf("output file: %s\n", outputfile);
    std::printf("file width: %d, file length: %d\n", nrg, naz);
    std::printf("range looks: %d, azimuth looks: %d\n", rglooks, azlooks);
    std::printf("input form of the secondary:\n");
    varnolt::echo_input_form(stdout, form);
    std::printf("\n");
}

// Sizes that leave no output sample, or a window larger than the image.
void refuse(int nrg, int naz, int rglooks, int azlooks, const InputForm &form)
{
    using varnolt::fail;
    varnolt::check_input_form(form);
    if (nrg < 1 || naz < 1)
        varnolt::failf("Error: image sizes must be at least 1 (nrg %d, naz %d)\n", nrg, naz);
    if (rglooks < 1 || azlooks < 1)
        fail("Error: looks must be at least 1\n");
    if (rglooks > nrg)
        fail("Error: range looks larger than the samples per line\n");
    if (azlooks > naz)
        fail("Error: azimuth looks larger than the lines of the image\n");
}

// Output lines from the azlooks input lines of their window rows.
class Interferogram {
  public:
    using Out = fcomplex;

    Interferogram(int nrg, int rglooks, int azlooks) : nrg_(nrg), nrgout_(nrg / rglooks), rl_(rglooks), al_(azlooks) {}

    int64_t first_input(int o) const { return static_cast<int64_t>(o) * al_; }
    int64_t end_input(int o) const { return (static_cast<int64_t>(o) + 1) * al_; }

    void make(const fcomplex *ref, const fcomplex *sec, int64_t in0, int o0, int o1, fcomplex *out, int) const
    {
        for (int o = o0; o < o1; ++o) {
            const int64_t at = (first_input(o) - in0) * nrg_;
            row(ref + at, sec + at, out + static_cast<int64_t>(o - o0) * nrgout_);
        }
    }

  private:
    void row(const fcomplex *ref, const fcomplex *sec, fcomplex *out) const
    {
        for (int64_t j = 0; j < nrgout_; ++j) {
            double s1 = 0.0, s2 = 0.0;
            int c = 0;
            for (int k = 0; k < al_; ++k) {
                const int64_t at = k * nrg_ + j * rl_;
                for (int l = 0; l < rl_; ++l) {
                    const fcomplex v = varnolt::mul(ref[at + l], varnolt::conj(sec[at + l]));
                    if (v.re == 0.0f && v.im == 0.0f)
                        continue;
                    s1 += v.re;
                    s2 += v.im;
                    ++c;
                }
            }
            if (c > 0) {
                s1 = s1 / c;
                s2 = s2 / c;
            }
            out[j] = fcomplex{static_cast<float>(s1), static_cast<float>(s2)};
        }
    }

    const int64_t nrg_, nrgout_;
    const int rl_, al_;
};

} // namespace

extern "C" int interferogram(const char *reference, const char *secondary, const char *outputfile, int nrg, int naz,
                             int rglooks, int azlooks, int byteorder, int64_t imageoffset, int64_t lineoffset)
{
    using namespace varnolt;
    const InputForm form{byteorder, imageoffset, lineoffset};
    const PairFiles files = open_pair(reference, secondary, outputfile);
    echo(reference, secondary, outputfile, nrg, naz, rglooks, azlooks, form);
    refuse(nrg, naz, rglooks, azlooks, form);

    const int nazout = naz / azlooks;
    Interferogram product(nrg, rglooks, azlooks);
    PairRounds<Interferogram> work(product, nrg, form, nrg / rglooks, nazout, 1,
                                   PairRounds<Interferogram>::team_for(nazout, 1));
    work.run(files);
    close_pair(files);
    return 0;
}
