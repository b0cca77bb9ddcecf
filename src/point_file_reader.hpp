// Point file reader: "pmedian.txt" into n, p and the coordinate arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// Reads "pmedian.txt" from the working directory: n and p in integer form,
// then n pairs of reals into cx[i], cy[i] (number forms: number_forms.hpp).
// A UTF-8 byte-order mark (EF BB BF) as the file's first three bytes is
// skipped; anywhere else, or in part, its bytes are no number like any other.
// The file is read front to back in small chunks and never past what the
// last pair needs (plus one chunk). The arrays are allocated here (cx first),
// zero-filled, and never released; n == 0 gives empty arrays (possibly null).
// Exactly n passes are made; a pass stops at its first read that stores
// nothing, and entries not read keep 0.0. Failures end the run and do not
// return:
//   the file cannot be opened (absent, unreadable, a directory)  -> pause
//   a read fails in the operating system                          -> pause
//   the file does not begin with two integers                     -> no pause
//   cx or cy cannot be allocated (negative n included)            -> no pause
void read_point_file(std::int32_t& n, std::int32_t& p, float*& cx, float*& cy);

// The outcome of reading point data held in memory.
struct point_data {
    bool header_valid = false; // the data begin with two integers
    std::int32_t n = 0;        // as read (n may be set when only p failed)
    std::int32_t p = 0;
    std::vector<float> cx; // min(n, point_cap) entries; none for n < 0 or
    std::vector<float> cy; // an invalid header
};

// Reads the bytes of a point file exactly as read_point_file reads the file,
// with the same scanning code, but ends no run: a bad header is reported in
// header_valid, and only the first point_cap points are read (the entries of
// a longer read would be the same), so arbitrary bytes never cause a large
// allocation.
point_data parse_point_data(std::string_view bytes, std::size_t point_cap);
