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
 * (see dm_simd_level_name) and DISTANCE_MATRIX_THREADS (see the threads'
 * section at the end), and an unrecognised value of either is the one thing
 * ever printed (a line on standard error). The long calls share their work
 * among the threads of the caller's budget (that section). Every function may be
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
    DM_NO_MEMORY = 12,          /* no memory for anything else (the handle,
                                   the writer's buffers) */
    DM_ROW_OUT_OF_RANGE = 13,   /* a row range reaching past n, or a negative
                                   first row or count */
    DM_BAD_ARGUMENT = 14,       /* k <= 0, a negative or NaN radius, n < 0 for
                                   points from arrays */
    DM_CAPACITY_TOO_SMALL = 15  /* dm_within: the pairs found do not fit in
                                   the capacity given */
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
 * number: every entry is still written, such pairs as NaN. Runs of 2^17
 * pairs and more are shared among threads (see the threads' section). No
 * allocation but the thread pool's, once. */
DISTANCE_MATRIX_API dm_status dm_distances(const dm_points* points, uint64_t first_pair,
                                           uint64_t count, float* out);

/* Bytes that always hold the lines of count pairs (dm_matrix_lines): room for
 * count of the longest lines and a little more the vector code may touch;
 * SIZE_MAX when that does not fit. */
DISTANCE_MATRIX_API size_t dm_lines_capacity(uint64_t count);

/* The lines of the matrix file for count consecutive pairs from pair number
 * first_pair, each with its CR LF, byte for byte as the file holds them (the
 * header line is not among them), into out[0, *length): the writer's own
 * blocks and vector code, for callers that write the file in parts or
 * elsewhere. capacity is the size of out; dm_lines_capacity(count) bytes
 * always suffice. Returns DM_OK; DM_PAIR_OUT_OF_RANGE (the run passes the
 * last pair); DM_NULL_ARGUMENT (points or length NULL, or out NULL with
 * count > 0); DM_CAPACITY_TOO_SMALL (capacity < dm_lines_capacity(count),
 * nothing written); DM_NOT_A_NUMBER when a pair of the run has a squared
 * distance that is not a number: out then holds the lines of the pairs
 * before it, as the program's file does, and *length their size. *length is
 * 0 after every other failure (when length is not NULL). No allocation. */
DISTANCE_MATRIX_API dm_status dm_matrix_lines(const dm_points* points, uint64_t first_pair,
                                              uint64_t count, char* out, size_t capacity,
                                              size_t* length);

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
 * ending in CR LF. Uses one thread up to n = 724 and two above (when the
 * thread budget allows two: see the threads' section), and for
 * its blocks of lines memory that grows with n: about 0.1 MB up to n = 113,
 * 0.9 MB at n = 724, then 3.7 MB growing to 7.3 MB from n = 1449 on.
 * Returns DM_OK;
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

/* ---- Points from arrays, rows, two sets, nearest neighbours, radius ----
 *
 * Every distance below is the file's distance of the two points: the squared
 * distance rounded to float, then the program's own square root, the same
 * bits as dm_pair_distance (and symmetric: the order of the two points does
 * not matter). "Row i" is point i of the handle; a row range is first_row,
 * first_row + 1, ..., first_row + row_count - 1 and must lie in [0, n).
 * Failures leave every output untouched unless a call says otherwise. */

/* A new handle holding n points given as two arrays x[0, n) and y[0, n),
 * with header value p. The floats are taken bit for bit. n may be 0 (x and y
 * may then be NULL). On DM_OK *points is the new handle (release it with
 * dm_free_points); on failure *points is NULL. Failures: DM_BAD_ARGUMENT
 * (n < 0), DM_NULL_ARGUMENT (points NULL, or x or y NULL with n > 0),
 * DM_NO_MEMORY_FOR_X, DM_NO_MEMORY_FOR_Y, DM_NO_MEMORY. */
DISTANCE_MATRIX_API dm_status dm_points_from_xy(int32_t n, int32_t p, const float* x,
                                                const float* y, dm_points** points);

/* The same from one array of n pairs x0 y0 x1 y1 ... (an n x 2 row-major
 * array), 2 n floats taken bit for bit. */
DISTANCE_MATRIX_API dm_status dm_points_from_pairs(int32_t n, int32_t p, const float* xy,
                                                   dm_points** points);

/* The same from 2 n doubles: each is rounded to the nearest float, an exact
 * tie to the float with the even last bit, beyond the float range to an
 * infinity (a NaN stays a NaN). This is not always the float the point file
 * reader makes of the same number's decimal text: the reader rounds an exact
 * tie to the smaller magnitude (the text 16777219 gives 16777218, the double
 * 16777219.0 gives 16777220), and a double already rounded from a decimal
 * text may round once more the other way. To get the file's bits, read the
 * text (dm_read_points_memory) or pass floats made by the reader. */
DISTANCE_MATRIX_API dm_status dm_points_from_pairs_double(int32_t n, int32_t p, const double* xy,
                                                          dm_points** points);

/* The distances from each point of the row range to every point of the
 * handle: out[r * n + j] is the distance of points first_row + r and j, 0 for
 * a point and itself. out must hold row_count * n floats (it may be NULL when
 * that is 0). Returns DM_OK; DM_NULL_ARGUMENT; DM_ROW_OUT_OF_RANGE; or
 * DM_NOT_A_NUMBER when some pair's squared distance is not a number: every
 * entry is still written, such pairs as NaN. Vector code; many rows are
 * shared among threads (see the threads' section); no allocation but the
 * thread pool's, once. */
DISTANCE_MATRIX_API dm_status dm_row_distances(const dm_points* points, int32_t first_row,
                                               int32_t row_count, float* out);

/* Clients x facilities: out[r * m + f] is the distance of client
 * first_client + r and facility f, with m = dm_point_count(facilities). out
 * must hold client_count * m floats. Statuses as dm_row_distances, the range
 * being one of clients. */
DISTANCE_MATRIX_API dm_status dm_cross_distances(const dm_points* clients,
                                                 const dm_points* facilities, int32_t first_client,
                                                 int32_t client_count, float* out);

/* The k nearest other points of each point of the row range: for row r,
 * indices[r * k + t] and distances[r * k + t], t = 0, ..., k - 1, the points
 * in ascending order of distance, equal distances in ascending order of
 * index. The point itself is never its own neighbour; another point at the
 * same place is one, at distance 0. A pair whose distance is NaN (a NaN
 * coordinate, the same infinity twice, points more than about 1.8e19 apart)
 * is never a neighbour; +inf is a distance like any other, after every
 * finite one. A row with fewer than k neighbours is padded with index -1 and
 * distance NaN. The result equals sorting every other point by its distance
 * and index, whatever the points.
 *
 * The first call on a handle builds a search index (about 24 n bytes, time
 * n log n) that is kept until dm_free_points; later calls reuse it. Calls
 * may run at once from many threads; one call itself shares its rows among
 * the threads of its budget (see the threads' section) from a few hundred
 * rows on. distances may be NULL when not
 * wanted. Returns DM_OK; DM_BAD_ARGUMENT (k <= 0); DM_ROW_OUT_OF_RANGE;
 * DM_NULL_ARGUMENT; DM_NO_MEMORY (the outputs may then hold part of
 * the rows). Nothing is written on the other failures. */
DISTANCE_MATRIX_API dm_status dm_nearest(const dm_points* points, int32_t k, int32_t first_row,
                                         int32_t row_count, int32_t* indices, float* distances);

/* The k nearest facilities of each client of the range, by the same rules
 * (nothing is excluded as "itself": a facility at the client's place is at
 * distance 0). The index is built on and kept with the facilities handle. */
DISTANCE_MATRIX_API dm_status dm_nearest_facilities(const dm_points* clients,
                                                    const dm_points* facilities, int32_t k,
                                                    int32_t first_client, int32_t client_count,
                                                    int32_t* indices, float* distances);

/* *count = the number of pairs (i, j), i in the row range, j != i, whose
 * distance is at most radius (NaN is never at most anything; radius +inf
 * takes every pair whose distance is not NaN). Returns DM_OK;
 * DM_BAD_ARGUMENT (radius negative or NaN); DM_ROW_OUT_OF_RANGE;
 * DM_NULL_ARGUMENT; DM_NO_MEMORY. Time about n log n + pairs found. */
DISTANCE_MATRIX_API dm_status dm_within_count(const dm_points* points, float radius,
                                              int32_t first_row, int32_t row_count,
                                              uint64_t* count);

/* The same pairs as compressed sparse rows: row_offsets[0, row_count] (the
 * pairs of row r are entries row_offsets[r] to row_offsets[r + 1] - 1, and
 * row_offsets[0] = 0), columns the other point's index, ascending within a
 * row, distances its distance. columns and distances must hold capacity
 * entries (distances may be NULL when not wanted; both may be NULL when
 * capacity is 0). DM_CAPACITY_TOO_SMALL when the pairs found exceed
 * capacity: row_offsets is written all the same (row_offsets[row_count] is
 * the capacity needed), columns and distances are untouched. Other failures
 * as dm_within_count; row_offsets must not be NULL. */
DISTANCE_MATRIX_API dm_status dm_within(const dm_points* points, float radius, int32_t first_row,
                                        int32_t row_count, uint64_t* row_offsets, int32_t* columns,
                                        float* distances, uint64_t capacity);

/* The vector level every call computes with, as the environment variable
 * DISTANCE_MATRIX_SIMD names it: "baseline", "avx2", "avx512" or
 * "avx512_vbmi" (x86-64; other processors have "baseline", their own vector
 * code). The widest level the processor has, capped by DISTANCE_MATRIX_SIMD
 * when that names a level: a cap above what the processor has changes
 * nothing, and an unknown value is ignored with one line on standard error
 * naming the levels. Decided at the first call that computes distances;
 * every level gives the same bits. Static storage; never NULL. */
DISTANCE_MATRIX_API const char* dm_simd_level_name(void);

/* ---- Threads: the caller's budget ----
 *
 * The long calls share their work among threads: dm_distances,
 * dm_row_distances, dm_cross_distances, dm_nearest, dm_nearest_facilities,
 * dm_within_count, dm_within, and dm_write_matrix_file (which formats with
 * one thread, or with two from n = 725 on). The threads are the calling
 * thread and the workers of one pool, which the library starts when a call
 * first wants them and keeps for every later call. A call uses at most its
 * budget of threads, fewer when its work is small, and goes on alone
 * where the workers are busy with other calls; its results are the same
 * bits at every count.
 *
 * A call's budget is the calling thread's own count, if it set one
 * (dm_set_local_thread_count), else the process's (dm_set_thread_count),
 * else the default: the processors the process may run on (its affinity
 * mask, as taskset sets it: sched_getaffinity on Linux, the process
 * affinity mask on Windows, std::thread::hardware_concurrency() elsewhere),
 * lowered to the control group's processor quota where one is set (cgroup
 * v2 cpu.max, v1 cpu.cfs_quota_us over cpu.cfs_period_us, rounded up),
 * capped by the environment variable DISTANCE_MATRIX_THREADS when it holds
 * a positive integer; any other value of it is ignored with one line on
 * standard error. The variable, the mask and the quota are read once, at
 * the first call that needs them. A solver that calls the library from
 * threads of its own may set 1, for the process or for each of its threads,
 * so that the calls keep to the processors it planned for.
 *
 * A process forked after the pool started (Python's multiprocessing, Dask's
 * workers) starts a pool of its own at its first call. On POSIX systems the
 * pool ends as the process exits or the shared library is unloaded: each
 * worker finishes the share it holds and is waited for. On Windows the DLL
 * stays loaded once its pool has started (a DLL's unload cannot wait for
 * threads), and the workers end with the process. */

/* Sets the process's count: its calls use at most count threads (1: the
 * calling thread alone; counts above 1024 are taken as 1024), or the default
 * for 0. Threads beyond the processors are allowed. Returns DM_OK, or
 * DM_BAD_ARGUMENT for a negative count (nothing changed). */
DISTANCE_MATRIX_API dm_status dm_set_thread_count(int32_t count);

/* The budget of a call made now from the calling thread, as above: at least
 * 1. */
DISTANCE_MATRIX_API int32_t dm_thread_count(void);

/* For dm_set_local_thread_count: every processor the process may run on. */
#define DM_EVERY_PROCESSOR (-1)

/* Sets the calling thread's own count, for the calls it makes from now on:
 * at most count threads for count > 0 (above 1024 taken as 1024), the
 * process's count for 0, every processor the process may run on (the mask
 * and the quota, whatever DISTANCE_MATRIX_THREADS and dm_set_thread_count
 * say) for DM_EVERY_PROCESSOR. Returns DM_OK, or DM_BAD_ARGUMENT below
 * DM_EVERY_PROCESSOR (nothing changed). */
DISTANCE_MATRIX_API dm_status dm_set_local_thread_count(int32_t count);

/* The count the calling thread set last by dm_set_local_thread_count; 0
 * when it never set one. */
DISTANCE_MATRIX_API int32_t dm_local_thread_count(void);

#ifdef __cplusplus
}
#endif

#endif /* DISTANCE_MATRIX_DISTANCE_MATRIX_H */
