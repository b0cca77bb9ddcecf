// Point file reader: a point file into n, p and the coordinate arrays.
#pragma once

#include "base/outcome.hpp"
#include "points/number_forms.hpp"
#include "points/owned_points.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace distance_matrix::detail {

// What a read gives: its outcome and the points, whose arrays it owns.
struct point_read {
    outcome status = outcome::ok;
    owned_points points;
};

// Reads the point file at path: n and p in integer form, then n pairs of
// reals into x[i], y[i] (number forms: number_forms.hpp). A UTF-8
// byte-order mark (EF BB BF) as the file's first three bytes is skipped;
// anywhere else, or in part, its bytes are no number like any other. The file
// is read front to back in small chunks and never past what the last pair
// needs (plus one chunk), and closed before this returns. The arrays are
// allocated here with calloc (x first), zero-filled; n == 0 gives empty
// arrays (possibly null). Exactly n passes are made; a pass stops at its
// first read that stores nothing, and entries not read keep 0.0.
//
// On a failure both arrays are null and nothing stays allocated; n and p hold
// the header for negative_count, no_memory_for_x and no_memory_for_y, else 0.
// Nothing is printed and the process never ends here.
point_read read_point_file(const char* path);

// The same for the bytes of a point file held in memory, by the same rules:
// the data end at the end of the bytes or at a byte 0x1A. cannot_read_points
// does not occur.
point_read read_point_bytes(std::string_view bytes);

// The two steps of reading either way, on any byte source; the tests read
// point data with them without allocating n points.
//
// The header: an optional byte-order mark, then "%d %d" (an integer, white
// space, an integer) into n and p. False when either integer is missing.
bool read_point_header(byte_source& source, std::int32_t& n, std::int32_t& p);

// The pairs: one pass per entry of cx, "%f %f" into cx[i] and cy[i] (cy as
// long as cx); a pass ends at its first read that stores nothing, and the
// entries it does not reach keep their values.
void read_point_pairs(byte_source& source, std::span<float> cx, std::span<float> cy);

} // namespace distance_matrix::detail
