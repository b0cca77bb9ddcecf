// Memory for the matrix writer's blocks of lines: one allocation, aligned to
// 2 MiB and, where the system offers it, backed by huge pages.
//
// The writer touches every page of its blocks once, and on the virtual
// machines measured the first touch of a fresh 4 KiB page costs 10 to 30 us
// (the host backs each page on demand), against about 0.1 ms for a whole
// 2 MiB huge page: 0.4 to 7 ms of a run that takes 5 to 160 ms. On Linux the
// storage asks for transparent huge pages (madvise); elsewhere, or where the
// system refuses, it is ordinary memory. The hint changes no byte written.
#pragma once

#include <cstddef>
#include <memory>

namespace distance_matrix::detail {

inline constexpr std::size_t block_storage_alignment = std::size_t{2} << 20;

struct block_storage_release {
    void operator()(char* bytes) const noexcept;
};

using block_storage = std::unique_ptr<char[], block_storage_release>;

// At least bytes bytes (rounded up to whole 2 MiB), aligned to 2 MiB; null
// when there is no memory for them.
block_storage allocate_block_storage(std::size_t bytes);

} // namespace distance_matrix::detail
