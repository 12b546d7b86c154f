// Subswath files of tagged samples for the mosaicking tests: every sample
// tells which subswath, line and sample it came from, and is valid (both
// parts non-zero).
#pragma once

#include "vtest.hpp"

#include <string>
#include <vector>

namespace mosaic_test {

// Subswath k, line l, sample i.
inline fcomplex tag(int k, int l, int i)
{
    return fcomplex{static_cast<float>((k + 1) * 10000 + i + 1), static_cast<float>((k + 1) * 1000 + l + 1)};
}

// A subswath file of naz lines of nrg tagged samples.
inline void write_subswath(const std::string &path, int k, int nrg, int naz)
{
    std::vector<fcomplex> v;
    for (int l = 0; l < naz; ++l)
        for (int i = 0; i < nrg; ++i)
            v.push_back(tag(k, l, i));
    vtest::write_raw(path, v);
}

} // namespace mosaic_test
