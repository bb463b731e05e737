/* Spends nearly all of its time in one function, `spin`. */
#include <stdio.h>
#include <stdlib.h>

__attribute__((noinline)) double spin(long n) {
    volatile double x = 0;
    for (long i = 0; i < n; ++i) {
        x += (double)i * 0.5;
    }
    return x;
}

int main(int argc, char** argv) {
    const long rounds = argc > 1 ? atol(argv[1]) : 20;
    double sum = 0;
    for (long k = 0; k < rounds; ++k) {
        sum += spin(2000000);
    }
    printf("%f\n", sum);
    return 0;
}
