// Fatal failure: one message on standard error, then exit status 1
// through exit(), so that open streams are flushed.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace varnolt {

[[noreturn]] inline void fail(const char *text)
{
    std::fputs(text, stderr);
    std::exit(1);
}

[[noreturn]] __attribute__((format(printf, 1, 2))) inline void failf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::exit(1);
}

// The failures of readdata and writedata, with their messages; every
// reader and writer of image lines ends with them.
[[noreturn]] inline void fail_read() { fail("Error: cannot read data\n"); }
[[noreturn]] inline void fail_write() { fail("Error: cannot write data\n"); }

// a * b for non-negative 64-bit counts; -1 when the product overflows, so
// that an allocator given it reports the failure with its own text.
inline long long checked_product(long long a, long long b)
{
    long long r;
    if (a < 0 || b < 0 || __builtin_mul_overflow(a, b, &r))
        return -1;
    return r;
}

} // namespace varnolt
