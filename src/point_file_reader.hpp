// Point file reader: a point file into n, p and the coordinate arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// How reading the points ended.
enum class point_file_status {
    ok,
    cannot_open,    // the file cannot be opened (absent, unreadable, a directory)
    read_error,     // a read failed in the operating system
    bad_header,     // the data do not begin with two integers
    negative_count, // n is negative
    no_memory_x,    // the x coordinates (cx) cannot be allocated
    no_memory_y,    // the y coordinates (cy) cannot be allocated
};

// Reads the point file at path: n and p in integer form, then n pairs of
// reals into cx[i], cy[i] (number forms: number_forms.hpp). A UTF-8
// byte-order mark (EF BB BF) as the file's first three bytes is skipped;
// anywhere else, or in part, its bytes are no number like any other. The file
// is read front to back in small chunks and never past what the last pair
// needs (plus one chunk), and closed before this returns. The arrays are allocated here
// with calloc (cx first), zero-filled, and belong to the caller, who releases
// them with std::free; n == 0 gives empty arrays (possibly null). Exactly n
// passes are made; a pass stops at its first read that stores nothing, and
// entries not read keep 0.0.
//
// On a failure cx and cy are null and nothing stays allocated; n and p hold
// the header for negative_count, no_memory_x and no_memory_y, else 0.
// Nothing is printed and the process never ends here.
point_file_status read_point_file(const char* path, std::int32_t& n, std::int32_t& p, float*& cx,
                                  float*& cy);

// The same for the bytes of a point file held in memory, by the same rules:
// the data end at the end of the bytes or at a byte 0x1A. read_error does not
// occur.
point_file_status read_point_bytes(std::string_view bytes, std::int32_t& n, std::int32_t& p,
                                   float*& cx, float*& cy);

// The outcome of reading point data held in memory.
struct point_data {
    bool header_valid = false; // the data begin with two integers
    std::int32_t n = 0;        // as read (n may be set when only p failed)
    std::int32_t p = 0;
    std::vector<float> cx; // min(n, point_cap) entries; none for n < 0 or
    std::vector<float> cy; // an invalid header
};

// Reads the bytes of a point file exactly as read_point_file reads the file,
// with the same scanning code: a bad header is reported in header_valid, and
// only the first point_cap points are read (the entries of a longer read
// would be the same), so arbitrary bytes never cause a large allocation.
point_data parse_point_data(std::string_view bytes, std::size_t point_cap);
