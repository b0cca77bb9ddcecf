// Distance matrix writer: every pairwise distance into a matrix file.
#pragma once

#include "base/outcome.hpp"
#include "points/point_view.hpp"

#include <cstdint>

namespace distance_matrix::detail {

// Creates or truncates the file at path and writes the header "n p", n the
// number of points (below 2^31), and one 11-column distance line per pair
// i < j in row order, every line ending in CR LF; then closes it, also after
// a failure. Writing stops at the first failure seen.
//
// The shipped build (PMEDIAN_FAST_PATHS=1) formats the lines in blocks on up
// to two threads; the plain build writes them one by one through a stream
// buffer by the defining routines. Both give the same bytes, also before a
// not-a-number pair. Safe to call from several threads on different paths.
outcome write_distance_matrix(const char* path, std::int32_t p, const point_view& points);

} // namespace distance_matrix::detail
