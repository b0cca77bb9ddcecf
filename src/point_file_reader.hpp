// Point file reader: "pmedian.txt" into n, p and the coordinate arrays.
#pragma once

#include <cstdint>

// Reads "pmedian.txt" from the working directory: n and p in integer form,
// then n pairs of reals into cx[i], cy[i]. The arrays are allocated here
// (cx first), zero-filled, and never released. See point_file_reader.cpp for
// the number forms. Failures end the run and do not return:
//   the file cannot be opened (absent, unreadable, a directory)  -> pause
//   a read fails in the operating system                          -> pause
//   the file does not begin with two integers                     -> no pause
//   cx or cy cannot be allocated (negative n included)            -> no pause
void read_point_file(std::int32_t& n, std::int32_t& p, float*& cx, float*& cy);
