// Matrix file reader: a matrix file back into n, p and the value of every
// distance line.
//
// The file must be one the writer writes, line for line: the header "n p"
// (two integers as format_header_line writes them, n >= 0), then exactly
// n (n - 1) / 2 distance lines, nothing after the last. A distance line is
// its text right-aligned in 11 columns with blanks (a longer text without a
// blank): digits without a leading zero (a single 0 before the point), '.'
// and five digits; or "1.#INF0" or "-1.#IND0". Every line ends in CR LF, or
// in LF alone (as after a copy that turned the line ends), the last one too.
//
// The value of a line is the double nearest its decimal text (a text
// written from a float is not always that float's value), +inf for
// "1.#INF0" and a NaN for "-1.#IND0". A text of up to 10 integer digits is N
// / 10^5 for the integer N of its digits, N < 10^15 < 2^53, so one correctly
// rounded division of two exact doubles gives the nearest double; longer
// texts go through std::from_chars, also correctly rounded.
#pragma once

#include "files/file_problem.hpp"
#include "files/text_input.hpp"

#include <cstdint>

namespace distance_matrix::detail {

enum class matrix_read_outcome {
    ok,
    cannot_read, // a read of the input failed
    bad_file,    // problem says what and where (problem_kind 1 to 5)
    too_small,   // the capacity given holds fewer values than the file's lines
    no_memory,   // no memory for the input's buffer
};

// Reads the header line alone: n and p.
matrix_read_outcome read_matrix_header(byte_input& input, std::int32_t& n, std::int32_t& p,
                                       text_problem& problem);

// Reads the whole file: n and p from the header, then the value of the
// distance line of pair k into out[k] for every pair, in row order. capacity
// is the number of doubles out holds; when it is below n (n - 1) / 2 nothing
// is written to out (n and p are set). On bad_file and cannot_read out holds
// the values of the lines before the one that failed.
matrix_read_outcome read_matrix_values(byte_input& input, double* out, std::uint64_t capacity,
                                       std::int32_t& n, std::int32_t& p, text_problem& problem);

} // namespace distance_matrix::detail
