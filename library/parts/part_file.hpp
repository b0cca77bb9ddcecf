// One part of the matrix file in a file of its own, with the SHA-256 of its
// bytes: a run of the pair lines, the first part with the header before
// them, so that parts written apart (by the workers of a cluster) join to the
// program's file byte for byte.
#pragma once

#include "base/outcome.hpp"
#include "parts/sha256.hpp"
#include "simd/simd_level.hpp"

#include <cstddef>
#include <cstdint>

namespace distance_matrix::detail {

struct matrix_part {
    std::size_t n = 0;
    std::int32_t p = 0;
    const float* cx = nullptr;
    const float* cy = nullptr;
    bool with_header = false;     // the line "n p" before the pair lines
    std::uint64_t first_pair = 0; // first_pair + pair_count <= pairs_of(n)
    std::uint64_t pair_count = 0;
};

struct part_summary {
    std::uint64_t size = 0;
    sha256_digest digest{};
};

// The lines of each block a part is written in, unless the caller chooses
// (the tests choose small blocks, so that a small part has many): about
// 210 KB of text, so that the block is still in the cache when it is
// hashed and handed to the file.
inline constexpr std::size_t part_lines_per_block = 16384;

// The threads a part is written with, given the caller's thread budget
// (thread_budget.hpp): two (one formats and writes, the other hashes) where
// it allows two.
unsigned part_threads_for(unsigned budget);

// Creates or truncates the file at path and writes the part into it, then
// closes it, also after a failure: each block of lines is formatted, handed
// to the file and added to the digest while it is still in the cache, on
// the calling thread alone when threads is 1, else with a helper thread
// that hashes beside it (or alone after all when no helper can be
// started). Returns ok, with summary the size and digest of the bytes
// written; not_a_number, the file holding the header and the lines before
// the first pair whose squared distance is not a number, complete, and
// nothing after (as the program leaves its file), summary describing them;
// no_memory (no file is created); cannot_open_matrix; cannot_write_matrix
// (writing stopped at the first failure). summary is left alone after the
// last three. The file is not synced to the disk: a caller that renames it
// into place syncs it first.
outcome write_matrix_part(const char* path, const matrix_part& part, simd_level level,
                          part_summary& summary, unsigned threads,
                          std::size_t lines_per_block = part_lines_per_block);

} // namespace distance_matrix::detail
