// Distance matrix writer: every pairwise distance into "pmedian.dat".
#pragma once

#include <cstdint>

// Creates or truncates "pmedian.dat" and writes the header "n p" and one
// 11-column distance line per pair i < j in row order, every line ending in
// CR LF. A failure to open or write the file ends the run with a pause.
void write_distance_matrix(std::int32_t n, std::int32_t p, const float* cx, const float* cy);
