/* distance_matrix: the pairwise distances of points in the plane, exactly as
 * the program distance_matrix writes them into its matrix file, for C and for
 * any language that calls C (Fortran through iso_c_binding, Python through
 * ctypes, Julia through ccall).
 *
 * Points are read from a point file or from its bytes in memory into a
 * dm_points handle. Pairs (i, j) with 0 <= i < j < n are numbered from 0 in
 * row order, (0, 1), (0, 2), ..., (0, n-1), (1, 2), ..., (n-2, n-1), like the
 * lines of the matrix file after its header: pair number k stands on line
 * k + 2, counting lines from 1. The distance of a pair is a float whose text
 * (see dm_format_distance) is exactly the text on the pair's line.
 *
 * Every failure is a dm_status value: nothing here ends the process or lets
 * an exception out. The environment is read once, for DISTANCE_MATRIX_SIMD
 * (see dm_simd_level_name), and an unknown value of it is the one thing ever
 * printed (a line on standard error). Every function may be
 * called from many threads at once, on the same handle too, except that
 * dm_free_points must not run while another call uses the handle. A handle
 * from the shared library must be released by it: by dm_free_points, never by
 * free(). Types: int32_t for point numbers and counts (as in the file),
 * uint64_t for pair numbers (up to about 2.3e18). */
#ifndef DISTANCE_MATRIX_DISTANCE_MATRIX_H
#define DISTANCE_MATRIX_DISTANCE_MATRIX_H

#include <distance_matrix/export.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The outcome of a call; the values are fixed for every version. */
typedef enum dm_status {
    DM_OK = 0,
    DM_CANNOT_OPEN_POINTS = 1,  /* the point file cannot be opened (absent,
                                   unreadable, a directory) */
    DM_CANNOT_READ_POINTS = 2,  /* a read of the point file failed in the system */
    DM_BAD_HEADER = 3,          /* the point data do not begin with two integers */
    DM_NEGATIVE_COUNT = 4,      /* the point count n is negative */
    DM_NO_MEMORY_FOR_X = 5,     /* no memory for the n x coordinates */
    DM_NO_MEMORY_FOR_Y = 6,     /* no memory for the n y coordinates */
    DM_CANNOT_OPEN_MATRIX = 7,  /* the matrix file cannot be created (a
                                   directory of that name, no permission) */
    DM_CANNOT_WRITE_MATRIX = 8, /* a write or the close of the matrix file
                                   failed (full disk, I/O error) */
    DM_NOT_A_NUMBER = 9,        /* a pair's squared distance is not a number: a
                                   coordinate axis holds the same infinity
                                   twice, or a coordinate is not a number */
    DM_PAIR_OUT_OF_RANGE = 10,  /* no such pair, or a run past the last pair */
    DM_NULL_ARGUMENT = 11,      /* a pointer that must not be null is null */
    DM_NO_MEMORY = 12           /* no memory for anything else (the handle,
                                   the writer's buffers) */
} dm_status;

/* The points: n, p and the coordinates. Opaque; made by dm_read_points_file
 * or dm_read_points_memory, released by dm_free_points. */
typedef struct dm_points dm_points;

/* Reads the point file at path. The file: the integers n and p, then n pairs
 * of reals x y, all separated by white space. Integers are an optional sign
 * and digits, taken modulo 2^32 as signed 32-bit values; reals an optional
 * sign, digits with an optional '.', an optional exponent ("1e" is 1), at
 * most 349 characters after the sign, each stored as the nearest float (an
 * exact tie to the smaller magnitude; beyond the range an infinity). Reading
 * stops at a byte 0x1A, at the end of the file, or at the first text that is
 * no number; every coordinate not read is 0. A short or malformed body is no
 * failure. Memory: 8 n bytes, zero-filled lazily by the system.
 *
 * On DM_OK *points is a new handle; on any failure it is NULL. Failures:
 * DM_CANNOT_OPEN_POINTS, DM_CANNOT_READ_POINTS, DM_BAD_HEADER,
 * DM_NEGATIVE_COUNT, DM_NO_MEMORY_FOR_X, DM_NO_MEMORY_FOR_Y, DM_NO_MEMORY,
 * DM_NULL_ARGUMENT (path or points NULL; *points is then left alone when
 * points is NULL). A failed read gives no handle, so no call can meet a
 * handle without its coordinates; the header that the program names in its
 * messages after DM_NEGATIVE_COUNT, DM_NO_MEMORY_FOR_X and
 * DM_NO_MEMORY_FOR_Y (n and p as read) is kept by the C++ point_set, whose
 * n() and p() give it after such a failure. */
DISTANCE_MATRIX_API dm_status dm_read_points_file(const char* path, dm_points** points);

/* As dm_read_points_file, for the size bytes of a point file held in memory
 * (bytes may be NULL when size is 0); the data end after size bytes or at a
 * byte 0x1A. Never DM_CANNOT_OPEN_POINTS or DM_CANNOT_READ_POINTS. */
DISTANCE_MATRIX_API dm_status dm_read_points_memory(const void* bytes, size_t size,
                                                    dm_points** points);

/* Releases the handle and its coordinates; NULL is allowed and does nothing. */
DISTANCE_MATRIX_API void dm_free_points(dm_points* points);

/* n, the number of points; 0 for NULL. */
DISTANCE_MATRIX_API int32_t dm_point_count(const dm_points* points);

/* p, the second header integer, which the matrix file's header repeats; 0 for
 * NULL. */
DISTANCE_MATRIX_API int32_t dm_header_p(const dm_points* points);

/* The n coordinates of each axis in file order, valid until dm_free_points;
 * NULL for NULL or when n is 0. */
DISTANCE_MATRIX_API const float* dm_x_coordinates(const dm_points* points);
DISTANCE_MATRIX_API const float* dm_y_coordinates(const dm_points* points);

/* The distance of pair (i, j), 0 <= i < j < n: the value whose text stands
 * on the pair's line. NaN for NULL, for a pair outside the matrix and for a
 * pair whose squared distance is not a number; NaN or +inf also for points
 * so far apart or so close that the file writes "-1.#IND0" or "1.#INF0",
 * which dm_pair_distance_checked tells apart. */
DISTANCE_MATRIX_API float dm_pair_distance(const dm_points* points, int32_t i, int32_t j);

/* The same with the failures as values: DM_OK; DM_PAIR_OUT_OF_RANGE
 * (*distance left alone); DM_NOT_A_NUMBER (*distance is then that NaN, and
 * the program stops before such a pair: it has no line); DM_NULL_ARGUMENT. */
DISTANCE_MATRIX_API dm_status dm_pair_distance_checked(const dm_points* points, int32_t i,
                                                       int32_t j, float* distance);

/* The distances of count consecutive pairs from pair number first_pair, in
 * row order, into out[0, count), each equal to dm_pair_distance of its pair,
 * computed many at a time by the vector code. out must hold count floats
 * (out may be NULL when count is 0). Returns DM_OK; DM_PAIR_OUT_OF_RANGE when
 * the run passes the last pair (out untouched); DM_NULL_ARGUMENT; or
 * DM_NOT_A_NUMBER when a pair of the run has a squared distance that is not a
 * number: every entry is still written, such pairs as NaN. No allocation. */
DISTANCE_MATRIX_API dm_status dm_distances(const dm_points* points, uint64_t first_pair,
                                           uint64_t count, float* out);

/* Number of pairs of n points, n (n - 1) / 2; 0 for n < 2. */
DISTANCE_MATRIX_API uint64_t dm_pair_count(int32_t n);

/* *index = the number of pair (i, j) of n points, i (2n - i - 1) / 2 +
 * (j - i - 1). DM_PAIR_OUT_OF_RANGE unless 0 <= i < j < n; DM_NULL_ARGUMENT
 * for a NULL index. */
DISTANCE_MATRIX_API dm_status dm_pair_index(int32_t n, int32_t i, int32_t j, uint64_t* index);

/* (*i, *j) = the pair with number index among the pairs of n points, the
 * inverse of dm_pair_index. DM_PAIR_OUT_OF_RANGE unless index <
 * dm_pair_count(n); DM_NULL_ARGUMENT for a NULL i or j. */
DISTANCE_MATRIX_API dm_status dm_pair_of_index(int32_t n, uint64_t index, int32_t* i, int32_t* j);

/* Longest text of dm_format_distance: 2^64, the largest distance, has 20
 * integer digits, then the point and five decimals. */
#define DM_DISTANCE_TEXT_MAX 26

/* Writes the text of the distance as the matrix file holds it into
 * text[0, length) and returns length (11 to DM_DISTANCE_TEXT_MAX): no line
 * end and no terminating zero, so text must hold DM_DISTANCE_TEXT_MAX chars
 * (one more to add a zero). The value rounded half up to 17 significant
 * digits, then half up to five decimals, right-aligned in 11 columns with
 * blanks ("    5.00000"); from 100000 on the text is longer and has no blank.
 * An infinite distance is "    1.#INF0", a not-a-number one "   -1.#IND0".
 * Meant for distances (zero, positive, infinite, NaN); a negative value gives
 * some text with no meaning. 0 for a NULL text. */
DISTANCE_MATRIX_API size_t dm_format_distance(float distance, char* text);

/* Creates or replaces the file at path and writes the matrix as the program
 * does: the line "n p", then the line of every pair in row order, each line
 * ending in CR LF. Uses up to two threads and, for its blocks of lines,
 * memory that grows with n: about 0.5 MB up to n = 905, then more with each
 * larger matrix up to 7.3 MB from n = 11586 on. Returns DM_OK;
 * DM_CANNOT_OPEN_MATRIX (nothing written);
 * DM_CANNOT_WRITE_MATRIX (writing stopped at the first failure; the file holds
 * what reached it); DM_NOT_A_NUMBER (the file holds the header and the lines
 * of every pair before the first such pair, complete, and nothing after, as
 * the program leaves it); DM_NO_MEMORY (the file holds the header);
 * DM_NULL_ARGUMENT. The file is closed in every case. */
DISTANCE_MATRIX_API dm_status dm_write_matrix_file(const dm_points* points, const char* path);

/* A short English text for the status, without line end, such as "the point
 * file cannot be opened"; "unknown status" for a value not listed above.
 * Static storage; never NULL. */
DISTANCE_MATRIX_API const char* dm_status_text(dm_status status);

/* The vector level every call computes with, as the environment variable
 * DISTANCE_MATRIX_SIMD names it: "baseline", "avx2", "avx512" or
 * "avx512_vbmi" (x86-64; other processors have "baseline", their own vector
 * code). The widest level the processor has, capped by DISTANCE_MATRIX_SIMD
 * when that names a level: a cap above what the processor has changes
 * nothing, and an unknown value is ignored with one line on standard error
 * naming the levels. Decided at the first call that computes distances;
 * every level gives the same bits. Static storage; never NULL. */
DISTANCE_MATRIX_API const char* dm_simd_level_name(void);

#ifdef __cplusplus
}
#endif

#endif /* DISTANCE_MATRIX_DISTANCE_MATRIX_H */
