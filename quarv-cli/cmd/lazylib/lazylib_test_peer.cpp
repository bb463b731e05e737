// The library that lazylib_test binds on first use: functions whose
// arguments use every register that can carry one, spill onto the stack or
// come through a variadic list, so that the binding step must keep them all.
#include <cstdarg>

extern "C" {

int lazypeer_add(int a, int b) { return a + b; }

// Eight integers and ten doubles: two of each pass on the stack.
double lazypeer_weigh(long i1, long i2, long i3, long i4, long i5, long i6, long i7, long i8, double d1, double d2,
                      double d3, double d4, double d5, double d6, double d7, double d8, double d9, double d10) {
  return 1 * i1 + 2 * i2 + 3 * i3 + 4 * i4 + 5 * i5 + 6 * i6 + 7 * i7 + 8 * i8 + 0.5 * d1 + 0.25 * d2 + 0.125 * d3 +
         1.5 * d4 + 2.5 * d5 + 3.5 * d6 + 4.5 * d7 + 5.5 * d8 + 6.5 * d9 + 7.5 * d10;
}

// `n` doubles after the count.
double lazypeer_sum(int n, ...) {
  va_list ap;
  va_start(ap, n);
  double total = 0;
  for (int i = 0; i < n; ++i) total += va_arg(ap, double);
  va_end(ap);
  return total;
}

}  // extern "C"
