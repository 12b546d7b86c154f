/*
 * Exits nonzero unless the linked library's xcabs gives the expected modulus.
 */
#include <varnolt.h>

#include <stdio.h>

int main(void)
{
    /* The modulus sqrt(9 + 16) = 5 is exact in float. */
    fcomplex z = {3.0f, 4.0f};
    if (xcabs(z) != 5.0f) {
        fprintf(stderr, "xcabs gave %g\n", (double)xcabs(z));
        return 1;
    }
    return 0;
}
