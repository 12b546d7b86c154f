// Includes only the public header, as a C++ program: the declarations
// must be valid C++ for g++ and clang++, and nrerror must be known not to
// return (first_positive needs no return after it).
#include <varnolt.h>

#include <cstdio>

namespace {

int first_positive(const int *v, int n)
{
    for (int i = 0; i < n; ++i)
        if (v[i] > 0)
            return v[i];
    nrerror("no positive value");
}

} // namespace

int main()
{
    const int v[] = {-1, 0, 7};
    const fcomplex c = cmul(fcomplex{1.0f, 2.0f}, fcomplex{3.0f, 4.0f});
    if (first_positive(v, 3) != 7 || c.re != -5.0f || c.im != 10.0f) {
        std::fprintf(stderr, "unexpected results from the C interface in C++\n");
        return 1;
    }
    return 0;
}
