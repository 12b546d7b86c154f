/* Includes only the public header, as a C program, and calls a few routines. */
#include <varnolt.h>

#include <stdio.h>

int main(void)
{
    fcomplex a = {1.0f, 2.0f}, b = {3.0f, 4.0f};
    fcomplex c = cmul(a, b);
    float *v = vector_float(-3, 3);
    v[-3] = 1.0f;
    v[3] = 2.0f;
    int ok = c.re == -5.0f && c.im == 10.0f && next_pow2(1025) == 2048 && roundfi(-2.5f) == -3 && v[-3] + v[3] == 3.0f;
    free_vector_float(v, -3, 3);
    if (!ok) {
        fprintf(stderr, "unexpected results from the C interface\n");
        return 1;
    }
    return 0;
}
