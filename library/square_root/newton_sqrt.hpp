// The program's only square root: Newton's iteration on single-precision
// estimates with the update carried out in double precision.
//
// The results are part of the matrix file format. For some arguments they lie
// one unit in the last place above the correctly rounded root (27365 gives
// 165.4237060546875, not 165.4236907958984375); that is intended.
#pragma once

namespace distance_matrix::detail {

// Square root of x by the Newton iteration below. Zero and negative zero give
// positive zero. Outside the domain, that is for a negative or not-a-number
// argument, the result is a quiet NaN; so is the result for +inf, which is in
// the domain, so a NaN result alone does not tell the two apart: x >= 0 does.
// Nothing is printed and the process never ends here.
//
// Start r = x / 2 rounded to single; each pass computes
//   t = (x / r + r) * 0.5          in double, each operation rounded to double
//   y = t                          rounded to single
//   e = |(y - r) / r|              in double, then rounded to single
//   r = y
// and stops once e is not greater than the double nearest 0.00001 (a NaN e
// stops it as well). The result is the last y. The iteration itself is
// written in newton_sqrt_iteration.hpp.
float newton_sqrt(float x);

} // namespace distance_matrix::detail
