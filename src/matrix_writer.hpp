// Distance matrix writer: every pairwise distance into a matrix file.
#pragma once

#include <cstdint>

// How writing the matrix file ended.
enum class matrix_file_status {
    ok,
    cannot_open,  // the file cannot be created (a directory of that name, no
                  // permission); nothing was written
    write_failed, // a write or the close failed (full disk, I/O error); the
                  // file holds what reached it before the failure
    not_a_number, // a pair's squared distance is not a number: the file holds
                  // the header and every earlier line, complete, and nothing
                  // of that pair or after it
    no_memory,    // the fast path's buffers could not be allocated; the file
                  // holds the header
};

// Creates or truncates the file at path and writes the header "n p" and one
// 11-column distance line per pair i < j in row order, every line ending in
// CR LF; then closes it, also after a failure. n >= 0. Writing stops at the
// first failure seen.
//
// The shipped build (PMEDIAN_FAST_PATHS=1) formats the lines in blocks on up
// to two threads; the plain build writes them one by one through a stream
// buffer by the defining routines. Both give the same bytes, also before a
// not-a-number pair. Safe to call from several threads on different paths.
matrix_file_status write_distance_matrix(const char* path, std::int32_t n, std::int32_t p,
                                         const float* cx, const float* cy);
