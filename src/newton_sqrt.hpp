// The program's only square root: Newton's iteration on single-precision
// estimates with the update carried out in double precision.
//
// The results are part of the matrix file format. For some arguments they lie
// one unit in the last place above the correctly rounded root (27365 gives
// 165.4237060546875, not 165.4236907958984375); that is intended.
#pragma once

// Square root of x by the Newton iteration below. Zero and negative zero give
// positive zero. A negative or not-a-number argument ends the run through
// fail() with "\nSqrt of nonpositive number\n" and does not return.
//
// Start r = x / 2 rounded to single; each pass computes
//   t = (x / r + r) * 0.5          in double, each operation rounded to double
//   y = t                          rounded to single
//   e = |(y - r) / r|              in double, then rounded to single
//   r = y
// and stops once e is not greater than the double nearest 0.00001 (a NaN e
// stops it as well). The result is the last y.
float newton_sqrt(float x);

// The same routine reporting how many passes it made (0 for a zero argument),
// for tests and benchmarks that pin the iteration count.
float newton_sqrt_counting_passes(float x, int& passes);

// The same routine calling observer(context, y, e) after every pass, for tests
// that follow the iteration pass by pass.
using newton_pass_observer = void (*)(void* context, float y, float e);
float newton_sqrt_observed(float x, newton_pass_observer observer, void* context);
