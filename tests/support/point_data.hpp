// The point reader's scanning code on bytes in memory, with every point
// kept, for tests and fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace pmtest {

// The outcome of reading point data held in memory.
struct point_data {
    bool header_valid = false; // the data begin with two integers
    std::int32_t n = 0;        // as read (n may be set when only p failed)
    std::int32_t p = 0;
    std::vector<float> cx; // min(n, point_cap) entries; none for n < 0 or
    std::vector<float> cy; // an invalid header
};

// Reads the bytes of a point file exactly as read_point_file reads the file,
// with the same steps (read_point_header, read_point_pairs): a bad header is
// reported in header_valid, and only the first point_cap points are read (the
// entries of a longer read would be the same), so arbitrary bytes never cause
// a large allocation.
point_data parse_point_data(std::string_view bytes, std::size_t point_cap);

} // namespace pmtest
