// How a unit of the library ended: one set of outcomes for the reader, the
// writer and the block writer, turned into the public status values in one
// place (interface/public_api).
#pragma once

namespace distance_matrix::detail {

enum class outcome {
    ok,
    cannot_open_points,  // the point file cannot be opened (absent, unreadable,
                         // a directory)
    cannot_read_points,  // a read of the point file failed in the system
    bad_header,          // the point data do not begin with two integers
    negative_count,      // n is negative
    no_memory_for_x,     // the x coordinates (cx) cannot be allocated
    no_memory_for_y,     // the y coordinates (cy) cannot be allocated
    cannot_open_matrix,  // the matrix file cannot be created (a directory of
                         // that name, no permission); nothing was written
    cannot_write_matrix, // a write or the close failed (full disk, I/O
                         // error); the file holds what reached it before
    not_a_number,        // a pair's squared distance is not a number: the
                         // file holds the header and every earlier line,
                         // complete, and nothing of that pair or after it
    no_memory,           // the writer's buffers could not be allocated
};

} // namespace distance_matrix::detail
