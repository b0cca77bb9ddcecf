// Writing a file's bytes to the disk while more are still being made: a
// part of the matrix file is synced before it is renamed into place, and on
// the machine measured its sync took 25 to 45 ms of a part's 90 when the
// system began writing only then. Asking it to begin each stretch of the
// file as soon as it is written leaves the sync little but the last
// stretch.
//
// On Linux this is sync_file_range's SYNC_FILE_RANGE_WRITE, which queues the
// writes and returns; elsewhere, and with PMEDIAN_NO_EARLY_WRITEBACK (which
// the tests use to run this fallback on Linux too), nothing is asked and the
// sync writes everything. No byte of the file depends on it.
#pragma once

#include <cstdint>
#include <cstdio>

namespace distance_matrix::detail {

// Asks the system to begin writing bytes [offset, offset + length) of the
// file, already handed to it (unbuffered), to the disk, without waiting. A
// refusal changes nothing.
void begin_writeback(std::FILE* file, std::uint64_t offset, std::uint64_t length) noexcept;

} // namespace distance_matrix::detail
