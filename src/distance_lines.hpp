// The distance lines of the matrix file, many at a time: the same bytes as
// squared_distance(), newton_sqrt() and format_distance_text() give one by
// one, by shortcuts that are exact over the ranges where they are taken.
#pragma once

#include "simd_level.hpp"

#include <cstddef>
#include <cstdio>

// Longest line: the longest distance text and CR LF.
inline constexpr std::size_t distance_line_max_length = 28;

// Writes the line of distance d (its field, then CR LF) into out and returns
// its length; the bytes are those of format_distance_text() and CR LF. out
// must hold distance_line_max_length characters.
std::size_t format_distance_line(float d, char* out);

// The lines of count distances, one after another, into out (which must
// hold count * distance_line_max_length + 16 bytes); returns their length.
// The same bytes as format_distance_line() for each, on every level.
std::size_t format_distance_lines(const float* distances, std::size_t count, char* out,
                                  simd_level level);

// sums[k] = squared_distance(xi, yi, xs[k], ys[k]) for k < count.
void squared_distances(float xi, float yi, const float* xs, const float* ys, float* sums,
                       std::size_t count, simd_level level);

// Index of the first not-a-number among count sums, count if there is none.
// Such sums arise only from infinite coordinates; a branch-free test of the
// whole run (which vectorises) spares the usual case the search.
std::size_t first_not_a_number(const float* sums, std::size_t count);

// A pair (i, j), i < j, in the row order of the matrix file.
struct pair_position {
    std::size_t i = 0;
    std::size_t j = 1;
};

// Moves position count pairs on in row order (not past the last pair of n points).
void skip_pairs(pair_position& position, std::size_t count, std::size_t n);

// Writes the lines of the next count pairs from position (fewer at the end of
// the matrix) into out and returns their length in bytes; out must hold
// count * distance_line_max_length + 16 bytes. Stops before the first pair
// whose squared distance is not a number: position is then that pair and its
// sum is stored in not_a_number_sum (otherwise that is left alone).
std::size_t format_pair_lines(pair_position& position, std::size_t count, std::size_t n,
                              const float* cx, const float* cy, simd_level level, char* out,
                              float& not_a_number_sum);

// How write_distance_lines ended.
enum class lines_outcome {
    written,      // every line is in the file
    write_failed, // a write to the file failed
    not_a_number, // a pair's squared distance is not a number
    no_memory,    // the blocks' buffers could not be allocated; nothing written
};

// The lines in each block that write_distance_lines formats and hands the
// file in one write, for a matrix of pairs lines: larger blocks for larger
// matrices, between 4096 and 65536 lines (a multiple of 1024).
std::size_t lines_per_block_for(std::size_t pairs);

// Writes the distance lines of every pair i < j of the n points, in row order,
// to the unbuffered file, in blocks formatted by formatting_threads threads
// (1 or 2; one when a second thread cannot be started). Stops at the first
// failed write, or before the first pair whose squared distance is not a
// number once every earlier line has been written; nothing later than the
// first failure reaches the file. Returns once no other thread runs; the file
// stays open. Safe to call from several threads on different files.
lines_outcome write_distance_lines(std::FILE* file, std::size_t n, const float* cx, const float* cy,
                                   simd_level level, unsigned formatting_threads);
