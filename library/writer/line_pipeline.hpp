// The block writer: the distance lines of the whole matrix, formatted in
// blocks by one or two threads and handed to the file in order.
#pragma once

#include "base/outcome.hpp"
#include "points/point_view.hpp"
#include "simd/simd_level.hpp"

#include <cstddef>
#include <cstdio>

namespace distance_matrix::detail {

// The lines in each block that write_distance_lines formats and hands the
// file in one write, for a matrix of pairs lines, whether one thread formats
// them or two: larger blocks for larger matrices, between 4096 and 65536
// lines (a multiple of 1024).
std::size_t lines_per_block_for(std::size_t pairs);

// The threads the matrix writer formats with, given the caller's thread
// budget (thread_budget.hpp): one up to single_thread_pairs_max lines
// (n = 724), where a second thread's start, its wake-ups and its slots' fresh
// pages cost about what its share of the work saves; two above, if the
// budget allows two.
// (n = 600: two threads took 0.96 of one's time on the baseline, 1.04 on
// AVX2; n = 800: 0.87 and 0.94; n = 1000: 0.85 and 0.95.)
inline constexpr std::size_t single_thread_pairs_max = std::size_t{1} << 18;
unsigned formatting_threads_for(std::size_t pairs, unsigned budget);

// The bytes the block writer allocates for a matrix of pairs lines: room for
// a block of the longest lines, once for one thread, in each of the two
// slots of each thread for two. As formatting_threads_for() chooses on two
// processors: 114704 bytes (0.1 MB) up to n = 113, growing to 888848
// (0.9 MB) at n = 724; then 3670080 (3.7 MB), growing to 7340096 (7.3 MB)
// from n = 1449 on. Nothing else the writer allocates grows with n.
std::size_t block_memory_for(std::size_t pairs, unsigned formatting_threads);

// Writes the distance lines of every pair i < j of the points, in row order,
// to the unbuffered file, in blocks formatted by formatting_threads threads
// (1 or 2: the second a worker of the library's pool, when one is free; else
// the caller alone). One thread formats
// and writes each block in turn through one buffer; of two, each formats
// blocks into slots of its own and writes them when their turn comes. Stops
// at the first failed write, or before the first pair whose squared distance
// is not a number once every earlier line has been written; nothing later
// than the first failure reaches the file. Returns once no other thread
// runs; the file stays open. Safe to call from several threads on different
// files. Each block holds lines_per_block lines, or lines_per_block_for()
// the matrix when that is 0 (the tests choose small blocks, so that a small
// matrix has many).
outcome write_distance_lines(std::FILE* file, const point_view& points, simd_level level,
                             unsigned formatting_threads, std::size_t lines_per_block = 0);

} // namespace distance_matrix::detail
