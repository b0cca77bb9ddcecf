// Distance matrix writer: every pairwise distance into "pmedian.dat".
#pragma once

#include <cstdint>

// Creates or truncates "pmedian.dat" and writes the header "n p" and one
// 11-column distance line per pair i < j in row order, every line ending in
// CR LF. A failure to open or write the file ends the run with a pause.
//
// The file is opened only after the point file is closed. It cannot be opened
// (a directory of that name, no permission): "\nArquivo da matriz
// 'pmedian.dat' nao pode ser aberto.\n" through fail_with_pause, nothing
// written. A write or the close fails (full disk, I/O error): writing stops
// at the first failure seen, then "\nArquivo da matriz 'pmedian.dat' nao pode
// ser gravado.\n" through fail_with_pause. A NaN squared distance at pair k
// ends the run in newton_sqrt; the file then holds the header and the k - 1
// earlier lines, complete, and nothing of pair k.
void write_distance_matrix(std::int32_t n, std::int32_t p, const float* cx, const float* cy);

// Argument of the square root for the points (xi, yi) and (xj, yj), earlier
// point first:
//   dx = xi - xj, dy = yi - yj     in double, each rounded to double
//   dx * dx, dy * dy               each rounded to double, no fused multiply-add
//   sum                            rounded to double
//   the sum rounded to single      nearest, ties to even; beyond the single
//                                  range +inf, below it subnormal or zero
// NaN when a difference is NaN: a NaN coordinate, or the same infinity twice
// on one axis.
float squared_distance(float xi, float yi, float xj, float yj);

// Distance of the pair: newton_sqrt of squared_distance. For a NaN squared
// distance newton_sqrt ends the run and this does not return.
float pair_distance(float xi, float yi, float xj, float yj);
