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
    DM_CANNOT_OPEN_POINTS = 1,   /* the point file cannot be opened (absent,
                                    unreadable, a directory) */
    DM_CANNOT_READ_POINTS = 2,   /* a read of the point file failed in the system */
    DM_BAD_HEADER = 3,           /* the point data do not begin with two integers */
    DM_NEGATIVE_COUNT = 4,       /* the point count n is negative */
    DM_NO_MEMORY_FOR_X = 5,      /* no memory for the n x coordinates */
    DM_NO_MEMORY_FOR_Y = 6,      /* no memory for the n y coordinates */
    DM_CANNOT_OPEN_MATRIX = 7,   /* the matrix file cannot be created (a
                                    directory of that name, no permission) */
    DM_CANNOT_WRITE_MATRIX = 8,  /* a write or the close of the matrix file
                                    failed (full disk, I/O error) */
    DM_NOT_A_NUMBER = 9,         /* a pair's squared distance is not a number: a
                                    coordinate axis holds the same infinity
                                    twice, or a coordinate is not a number */
    DM_PAIR_OUT_OF_RANGE = 10,   /* no such pair, or a run past the last pair */
    DM_NULL_ARGUMENT = 11,       /* a pointer that must not be null is null */
    DM_NO_MEMORY = 12,           /* no memory for anything else (the handle,
                                    the writer's buffers) */
    DM_ROW_OUT_OF_RANGE = 13,    /* a row range reaching past n, or a negative
                                    first row or count */
    DM_BAD_ARGUMENT = 14,        /* k <= 0, a negative or NaN radius, n < 0 for
                                    points from arrays */
    DM_CAPACITY_TOO_SMALL = 15,  /* dm_within: the pairs found do not fit in
                                    the capacity given; dm_read_matrix_file:
                                    the array is smaller than the file */
    DM_OVERLAPPING_OUTPUTS = 16, /* two outputs of one call share memory (the
                                   calls with more than one output) */
    /* The files users already have (the section at the end). */
    DM_CANNOT_READ_MATRIX = 17, /* a matrix file cannot be opened or read
                                   (absent, unreadable, a directory) */
    DM_BAD_MATRIX_FILE = 18,    /* a matrix file is not one the writer
                                   writes: the dm_file_problem says where */
    DM_BAD_POINT_TEXT = 19,     /* strict reading: too few numbers, a text
                                   that is no number, text after the pairs */
    DM_BAD_TSPLIB = 20          /* a TSPLIB file without planar coordinates,
                                   or malformed */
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
 * stops at a byte 0x1A, at the end of the file, or at the first byte that
 * begins no number, which stays unread. A sign or point that no digit
 * follows is consumed and stores nothing: the rest of its pair stays 0, and
 * reading goes on with the next pair ("3 1\n. 7 8 9 10 11 12" gives (0, 0),
 * (7, 8), (9, 10)). Every coordinate not read is 0. A short or malformed
 * body is no failure. Memory: 8 n bytes, zero-filled lazily by the system.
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
 * nothing written); DM_OVERLAPPING_OUTPUTS (*length lies in out[0,
 * capacity): nothing written, *length neither); DM_NOT_A_NUMBER when a pair
 * of the run has a squared distance that is not a number: out then holds
 * the lines of the pairs before it, as the program's file does, and *length
 * their size. *length is 0 after every other failure (when length is not
 * NULL). No allocation. */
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
 * dm_pair_count(n); DM_NULL_ARGUMENT for a NULL i or j;
 * DM_OVERLAPPING_OUTPUTS when i and j share memory. Both left alone on
 * failure. */
DISTANCE_MATRIX_API dm_status dm_pair_of_index(int32_t n, uint64_t index, int32_t* i, int32_t* j);

/* The same for count pairs at once. pairs holds 2 * count point numbers, pair k
 * as pairs[2k] = i, pairs[2k + 1] = j (a count x 2 array in row order).
 * dm_pair_indices: indices[k] = the number of pair k, or UINT64_MAX (never
 * a pair's number) where that is no pair of n points.
 * dm_pairs_of_indices: pair k = the pair with number indices[k], or (-1, -1)
 * where the number is not below dm_pair_count(n).
 * Both return DM_OK; DM_PAIR_OUT_OF_RANGE when some entry has no pair or
 * number (every entry is written all the same, such entries as above);
 * DM_NULL_ARGUMENT for a NULL array with count > 0 (nothing written; the
 * arrays may be NULL when count is 0). No allocation. */
DISTANCE_MATRIX_API dm_status dm_pair_indices(int32_t n, const int32_t* pairs, uint64_t count,
                                              uint64_t* indices);
DISTANCE_MATRIX_API dm_status dm_pairs_of_indices(int32_t n, const uint64_t* indices,
                                                  uint64_t count, int32_t* pairs);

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

/* The texts of count distances at once, as the matrix file's lines: for each
 * distance in turn the text dm_format_distance writes, then CR LF, into
 * out[0, *length), made many at a time by the writer's vector code (any
 * float is taken, as by dm_format_distance). capacity is the size of out;
 * dm_lines_capacity(count) bytes always suffice. Returns DM_OK;
 * DM_NULL_ARGUMENT (length NULL, or distances or out NULL with count > 0);
 * DM_CAPACITY_TOO_SMALL (capacity < dm_lines_capacity(count), nothing
 * written); DM_OVERLAPPING_OUTPUTS (*length inside out[0, capacity), nothing
 * written). *length is 0 after any other failure (when length is not NULL).
 * No allocation. */
DISTANCE_MATRIX_API dm_status dm_format_distances(const float* distances, uint64_t count, char* out,
                                                  size_t capacity, size_t* length);

/* Creates or replaces the file at path and writes the matrix as the program
 * does: the line "n p", then the line of every pair in row order, each line
 * ending in CR LF. Uses one thread up to n = 724; above, two when the thread
 * budget allows two (see the threads' section), else one. Its blocks of lines take one
 * allocation in whole 2 MiB, aligned to 2 MiB: 2 MiB with one thread,
 * whatever n; with two, 4 MiB from n = 725, 6 MiB from 838 and 8 MiB from
 * 1246 on. glibc maps 2 MiB and a page more for the alignment (4,198,400
 * bytes of address space at n = 3, 10,489,856 from n = 1246 on), and on
 * Linux the blocks are hinted to huge pages, so that where the system grants
 * them even a small matrix holds the whole 2 MiB in memory.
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
 * Failures leave every output untouched unless a call says otherwise. The
 * outputs of one call are separate arrays: a call whose outputs, each taken
 * at the size stated for it, share a byte returns DM_OVERLAPPING_OUTPUTS and
 * writes none of them (outputs that only touch are separate). */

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
 * about linear in n, on the threads of its budget) that is kept until
 * dm_free_points; later calls reuse it. Calls
 * may run at once from many threads; one call itself shares its rows among
 * the threads of its budget (see the threads' section) from a few hundred
 * rows on. distances may be NULL when not
 * wanted. Returns DM_OK; DM_BAD_ARGUMENT (k <= 0); DM_ROW_OUT_OF_RANGE;
 * DM_NULL_ARGUMENT; DM_OVERLAPPING_OUTPUTS (indices and distances, row_count
 * * k entries each, share memory); DM_NO_MEMORY (the outputs may then hold
 * part of the rows). Nothing is written on the other failures. */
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
 * the capacity needed), columns and distances are untouched.
 * DM_OVERLAPPING_OUTPUTS when two of row_offsets[0, row_count], columns[0,
 * capacity) and distances[0, capacity) share memory. Other failures as
 * dm_within_count; row_offsets must not be NULL. */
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

/* The library's version, "major.minor.patch", the version of the project it
 * was built from (its CMake package and its Python package name the same);
 * for a caller to check that it loaded the library it was made for. Static
 * storage; never NULL. */
DISTANCE_MATRIX_API const char* dm_version(void);

/* ---- The files users already have: matrix files checked and read back,
 * point files read strictly, TSPLIB files ----
 *
 * Every reader here takes a file front to back in pieces of a fixed size,
 * so memory does not grow with the file (beyond the points or distances it
 * hands back); a file it refuses is described by a dm_file_problem. */

/* What is wrong with a file that a reader refuses. */
typedef enum dm_problem_kind {
    DM_PROBLEM_NONE = 0,
    /* matrix files (dm_read_matrix_header, dm_read_matrix_file) */
    DM_PROBLEM_MATRIX_HEADER = 1,     /* line 1 is not "n p" as the writer writes it */
    DM_PROBLEM_DISTANCE_LINE = 2,     /* a line is not a distance line as the
                                         writer writes it */
    DM_PROBLEM_MISSING_LINES = 3,     /* the file ends before its last line */
    DM_PROBLEM_NO_LINE_END = 4,       /* the file ends inside a line */
    DM_PROBLEM_TEXT_AFTER_MATRIX = 5, /* bytes after the last line */
    /* point data read strictly; the TSPLIB node lines */
    DM_PROBLEM_NOT_AN_INTEGER = 6,    /* n, p (or a node number) is no integer
                                         text of 32 bits */
    DM_PROBLEM_NOT_A_REAL = 7,        /* a coordinate's text is not one real */
    DM_PROBLEM_TOO_FEW_NUMBERS = 8,   /* the data end before the last coordinate */
    DM_PROBLEM_TEXT_AFTER_POINTS = 9, /* text after the last coordinate */
    /* TSPLIB files */
    DM_PROBLEM_TSPLIB_KEYWORD = 10, /* a malformed keyword line, or no
                                       DIMENSION before the nodes */
    DM_PROBLEM_WEIGHT_TYPE = 11,    /* no planar coordinates: EXPLICIT
                                       weights, a 3-D type, another type */
    DM_PROBLEM_NO_COORDINATES = 12, /* no NODE_COORD_SECTION */
    DM_PROBLEM_NODE_LINE = 13,      /* a node line is not "node x y" */
    DM_PROBLEM_TOO_FEW_NODES = 14,  /* fewer node lines than DIMENSION */
    DM_PROBLEM_TOO_MANY_NODES = 15  /* more node lines than DIMENSION */
} dm_problem_kind;

#define DM_PROBLEM_TEXT_MAX 40
#define DM_PROBLEM_MESSAGE_MAX 200

/* Where and what: line and column count from 1 (0: the problem has none),
 * the column in bytes; item is the reader's count (see each call), 0 when
 * none; text the offending bytes (text_length of them, at most
 * DM_PROBLEM_TEXT_MAX, then a zero); message one English sentence that says
 * it all, such as "line 3, column 5: '1,5' is not a real number (the y of
 * point 0, number 4 of the data)", zero-terminated. A call given a problem
 * sets kind to DM_PROBLEM_NONE, and the rest to zeros, unless it fails with
 * DM_BAD_MATRIX_FILE, DM_BAD_POINT_TEXT, DM_BAD_TSPLIB or DM_BAD_HEADER. */
typedef struct dm_file_problem {
    int32_t kind; /* a dm_problem_kind */
    uint64_t line;
    uint64_t column;
    uint64_t item;
    uint64_t text_length;
    char text[DM_PROBLEM_TEXT_MAX + 1];
    char message[DM_PROBLEM_MESSAGE_MAX + 1];
} dm_file_problem;

/* As dm_read_points_file and dm_read_points_memory, with every text
 * checked: the same numbers by the same rules (so the same bits where both
 * succeed), but the file is refused unless it holds exactly n, p and n pairs,
 * each a whole token between white space: n and p integers of 32 bits (no
 * wrap-around), each coordinate one real of the real form (not "1,5",
 * "1.5.2", a word, nor a real longer than 349 characters after its sign).
 * The data end, as there, at the end of the bytes or a byte 0x1A; a UTF-8
 * byte-order mark first is skipped. Failures beyond those of
 * dm_read_points_file: DM_BAD_HEADER for n or p missing or not such an
 * integer, DM_BAD_POINT_TEXT for too few numbers, a coordinate text that is
 * no number, or text after the last pair. problem (may be NULL) then says
 * which: its item is the number's place, 1 for n, 2 for p, 2i + 3 and
 * 2i + 4 for the x and y of point i; line and column where the text begins
 * or the data end (lines end at LF, CR LF or a lone CR). Memory: the
 * coordinates twice while reading. */
DISTANCE_MATRIX_API dm_status dm_read_points_file_strict(const char* path, dm_points** points,
                                                         dm_file_problem* problem);
DISTANCE_MATRIX_API dm_status dm_read_points_memory_strict(const void* bytes, size_t size,
                                                           dm_points** points,
                                                           dm_file_problem* problem);

/* The points of a TSPLIB file (.tsp): the nodes of its NODE_COORD_SECTION
 * in file order, each coordinate read as the point file reads its reals (the
 * same texts give the same bits), with header value p. The keyword
 * lines must give DIMENSION before the section; an EDGE_WEIGHT_TYPE, when
 * given, must be EUC_2D, CEIL_2D, ATT, GEO, MAN_2D or MAX_2D (a
 * NODE_COORD_TYPE TWOD_COORDS); other keywords and sections before the
 * coordinates are passed over. The distances are this library's, whatever
 * the file's EDGE_WEIGHT_TYPE says (GEO coordinates are taken as plane
 * coordinates too). Failures: DM_CANNOT_OPEN_POINTS, DM_CANNOT_READ_POINTS,
 * DM_BAD_TSPLIB (problem says which: EXPLICIT weights, a 3-D type, no
 * NODE_COORD_SECTION, a node line not "node x y", fewer or more node lines
 * than DIMENSION; item is then the node, from 1), DM_NO_MEMORY and the
 * failures of dm_points_from_pairs, DM_NULL_ARGUMENT. */
DISTANCE_MATRIX_API dm_status dm_read_tsplib_file(const char* path, int32_t p, dm_points** points,
                                                  dm_file_problem* problem);
DISTANCE_MATRIX_API dm_status dm_read_tsplib_memory(const void* bytes, size_t size, int32_t p,
                                                    dm_points** points, dm_file_problem* problem);

#define DM_REPORTED_DIFFERENCES 10
#define DM_LINE_TEXT_KEPT 40

/* A line whose text differs: line counts from 1, the header; (i, j) is the
 * pair of a distance line, (-1, -1) for the header; expected holds the
 * writer's text, found the first DM_LINE_TEXT_KEPT bytes of the file's,
 * found_length all of them (texts without their line ends and without a
 * terminating zero). */
typedef struct dm_line_difference {
    uint64_t line;
    int32_t i;
    int32_t j;
    uint64_t expected_length;
    uint64_t found_length;
    char expected[DM_LINE_TEXT_KEPT];
    char found[DM_LINE_TEXT_KEPT];
} dm_line_difference;

/* The outcome of dm_verify_matrix_file. A line of the file is the bytes
 * after one LF up to the next (the last may lack it), its text without the
 * LF and a CR before it. identical is 1 when the file holds exactly the
 * bytes the writer writes for the points, else 0. */
typedef struct dm_matrix_check {
    uint64_t expected_lines;    /* the writer's, the header included */
    uint64_t difference_count;  /* lines present whose text differs */
    uint64_t missing_lines;     /* expected lines absent at the end */
    uint64_t extra_bytes;       /* bytes after the last expected line */
    uint64_t lf_line_ends;      /* lines ending in LF alone, not CR LF */
    uint64_t first_lf_line;     /* the first of them; 0 when none */
    uint64_t unterminated_line; /* a last line without line end; 0 when none */
    int32_t identical;
    int32_t not_a_number_i; /* the first pair whose squared distance is not a */
    int32_t not_a_number_j; /* number, before which the writer stops; -1, -1 */
    int32_t reported;       /* differences[0, reported): the first ones */
    dm_line_difference differences[DM_REPORTED_DIFFERENCES];
} dm_matrix_check;

/* Compares the file at path with the matrix file the writer writes for the
 * points, line by line, and fills *report. The texts are compared whatever
 * the line ends, so a copy whose CR LF became LF differs in lf_line_ends
 * alone. The expected lines are the writer's own, made block by block by its
 * code while the file is read in pieces: memory about 3.6 MB at most, time
 * about that of writing the file. Returns DM_OK when the file was compared,
 * identical or not; DM_CANNOT_READ_MATRIX (absent, a directory, a read
 * failed: *report incomplete); DM_NO_MEMORY; DM_NULL_ARGUMENT. */
DISTANCE_MATRIX_API dm_status dm_verify_matrix_file(const dm_points* points, const char* path,
                                                    dm_matrix_check* report);

/* Reads the header line "n p" of the matrix file at path. Returns DM_OK;
 * DM_CANNOT_READ_MATRIX; DM_BAD_MATRIX_FILE (problem: DM_PROBLEM_MATRIX_HEADER);
 * DM_NULL_ARGUMENT. */
DISTANCE_MATRIX_API dm_status dm_read_matrix_header(const char* path, int32_t* n, int32_t* p,
                                                    dm_file_problem* problem);

/* Reads the matrix file at path back: *n, *p from its header and the value
 * of the line of pair k (row order) into distances[k], k < n (n - 1) / 2:
 * the double nearest the line's decimal text, +inf for "1.#INF0", a NaN for
 * "-1.#IND0". The file must be as the writer writes it, line for line
 * (right-aligned texts of five decimals, exactly n (n - 1) / 2 of them after
 * the header, nothing after), except that a line may end in LF alone.
 * capacity is the number of doubles distances holds (it may be NULL when it
 * is 0). Returns DM_OK; DM_CANNOT_READ_MATRIX; DM_BAD_MATRIX_FILE (problem
 * names the line: DM_PROBLEM_MATRIX_HEADER, DM_PROBLEM_DISTANCE_LINE,
 * DM_PROBLEM_MISSING_LINES with item the lines the header asks for,
 * DM_PROBLEM_NO_LINE_END, DM_PROBLEM_TEXT_AFTER_MATRIX; the distances before
 * that line are written); DM_CAPACITY_TOO_SMALL (capacity below n (n - 1) /
 * 2; *n and *p set, nothing else written); DM_NO_MEMORY; DM_NULL_ARGUMENT.
 * One thread, about 1 MB of buffer. */
DISTANCE_MATRIX_API dm_status dm_read_matrix_file(const char* path, double* distances,
                                                  uint64_t capacity, int32_t* n, int32_t* p,
                                                  dm_file_problem* problem);

/* ---- Candidate lists for p-median ----
 *
 * A client may be served by the facility at its own site, so a candidate
 * list holds the point itself. */

/* As dm_nearest, except that each point is one of its own candidates, at
 * distance 0, ranked by the same rule as every other point (distance, then
 * index): a point with no copy of a smaller index comes first in its own
 * row. A point whose own distance is NaN (an infinite or NaN coordinate) has
 * no candidate, itself included. Same index, statuses and threads as
 * dm_nearest. */
DISTANCE_MATRIX_API dm_status dm_nearest_including_self(const dm_points* points, int32_t k,
                                                        int32_t first_row, int32_t row_count,
                                                        int32_t* indices, float* distances);

/* ---- The matrix file in parts, each with its SHA-256 ----
 *
 * For writing the matrix file as several files, on many machines at once,
 * whose concatenation in order is the program's file byte for byte: each
 * part a run of the pair lines, the first with the header line before them.
 * The digests are computed from the bytes as they are made, never read back
 * from the file. */

/* Bytes of a SHA-256 digest. */
#define DM_SHA256_SIZE 32

/* Creates or replaces the file at path and writes one part of the matrix
 * file into it: the header line "n p" when with_header is not 0, then the
 * lines of count consecutive pairs from pair number first_pair, each with
 * its CR LF, as the file holds them; then closes it. Parts that cover every
 * pair in order, the first with the header, join to the file of
 * dm_write_matrix_file. On DM_OK *size is the number of bytes written and
 * digest[0, DM_SHA256_SIZE) their SHA-256 (FIPS 180-4). A block of lines at
 * a time is formatted and handed to the file by the calling thread and
 * hashed beside it, while it is in the processor's cache, by one helper
 * thread (none on a machine of one processor). The file is not synced to
 * the disk: a caller that renames it into place syncs it first (fsync). On
 * Linux the system is asked to begin writing each 8 MB of the file to the
 * disk as soon as it has them, so that the sync finds little left.
 * Memory: three blocks of lines, 2 MB.
 * Returns DM_OK; DM_PAIR_OUT_OF_RANGE (the run passes the last pair; no file
 * is created); DM_NULL_ARGUMENT (points, path, size or digest NULL);
 * DM_NO_MEMORY (no file is created); DM_CANNOT_OPEN_MATRIX;
 * DM_CANNOT_WRITE_MATRIX (writing stopped at the first failure);
 * DM_NOT_A_NUMBER (the file holds the header, if asked for, and the lines of
 * the pairs before the first pair whose squared distance is not a number,
 * complete, and nothing after, as the program leaves its file; *size and
 * digest describe those bytes). *size and digest are left alone after the
 * other failures. */
DISTANCE_MATRIX_API dm_status dm_write_matrix_part(const dm_points* points, int32_t with_header,
                                                   uint64_t first_pair, uint64_t count,
                                                   const char* path, uint64_t* size,
                                                   unsigned char* digest);

/* digest[0, DM_SHA256_SIZE) = the SHA-256 of bytes[0, size) (bytes may be
 * NULL when size is 0). DM_OK, or DM_NULL_ARGUMENT. */
DISTANCE_MATRIX_API dm_status dm_sha256(const void* bytes, size_t size, unsigned char* digest);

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
