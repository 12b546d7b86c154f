// The file interface's own speed with a processor's calls.
#pragma once

#include "bench.hpp"

#include <string>

namespace bench {

// Seconds to make the pattern's calls one after another through the
// library's file interface: inputs from the directory in, outputs created
// in the current directory (which the caller has emptied).
double replay_serial(const IoPattern &io, const std::string &in);

// Seconds to read every input's bytes and write every output's bytes with
// threads threads, each a contiguous share of the calls, with pread and
// pwrite at the same call sizes.
double replay_team(const IoPattern &io, const std::string &in, int threads);

} // namespace bench
