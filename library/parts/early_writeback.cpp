/*
 * Chooses at compile time between a real sync_file_range request and a body that only discards its
 * arguments.
 */
#include "parts/early_writeback.hpp"

#if defined(__linux__) && !defined(PMEDIAN_NO_EARLY_WRITEBACK)
#include <fcntl.h>
#include <stdio.h>
#if defined(SYNC_FILE_RANGE_WRITE)
// Without the flag from fcntl.h the call cannot compile, so its absence selects the empty body.
#define PMEDIAN_EARLY_WRITEBACK 1
#endif
#endif
#ifndef PMEDIAN_EARLY_WRITEBACK
#define PMEDIAN_EARLY_WRITEBACK 0
#endif

namespace distance_matrix::detail {

void begin_writeback(std::FILE* file, std::uint64_t offset, std::uint64_t length) noexcept
{
#if PMEDIAN_EARLY_WRITEBACK
    const int descriptor = ::fileno(file);
    // fileno gives -1 for a stream without a descriptor; a length of 0 would mean through the end
    // of the file.
    if (descriptor >= 0) {
        (void)::sync_file_range(descriptor, static_cast<off64_t>(offset),
                                static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
    }
#else
    (void)file;
    (void)offset;
    (void)length;
#endif
}

} // namespace distance_matrix::detail
