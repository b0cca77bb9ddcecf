// distance_matrix: the pairwise distances of points in the plane, exactly as
// the program distance_matrix writes them into its matrix file, without the
// file.
//
// Points are read from a point file or from its bytes in memory. Pairs (i, j)
// with 0 <= i < j < n are numbered from 0 in row order, (0, 1), (0, 2), ...,
// (0, n-1), (1, 2), ..., (n-2, n-1), like the lines of the matrix file after
// its header: pair number k stands on line k + 2, counting lines from 1.
// The distance of a pair is a single-precision value whose text (see
// format_distance) is exactly the text on the pair's line.
//
// Every failure is a status value: nothing here ends the process or
// throws. The environment is read once, for DISTANCE_MATRIX_SIMD (see
// simd_level_name) and DISTANCE_MATRIX_THREADS (see set_thread_count), and
// an unrecognised value of either is the one thing ever printed (a line on
// standard error). The long calls share their work among the threads of the
// caller's budget (set_thread_count). Every function may be called from many
// threads at once, on the same point_set too, as long as no thread changes
// that point_set meanwhile (read_file, read_bytes, assignment). Needs C++17.
#ifndef DISTANCE_MATRIX_DISTANCE_MATRIX_HPP
#define DISTANCE_MATRIX_DISTANCE_MATRIX_HPP

#include <distance_matrix/export.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace distance_matrix {

// The outcome of a call. The numeric values are those of dm_status in
// <distance_matrix/distance_matrix.h>.
enum class status : int {
    ok = 0,
    cannot_open_points = 1,  // the point file cannot be opened (absent,
                             // unreadable, a directory)
    cannot_read_points = 2,  // a read of the point file failed in the system
    bad_header = 3,          // the point data do not begin with two integers
    negative_count = 4,      // the point count n is negative
    no_memory_for_x = 5,     // no memory for the n x coordinates
    no_memory_for_y = 6,     // no memory for the n y coordinates
    cannot_open_matrix = 7,  // the matrix file cannot be created (a directory
                             // of that name, no permission)
    cannot_write_matrix = 8, // a write or the close of the matrix file failed
                             // (full disk, I/O error)
    not_a_number = 9,        // a pair's squared distance is not a number: a
                             // coordinate axis holds the same infinity twice,
                             // or a coordinate is not a number
    pair_out_of_range = 10,  // no such pair, or a run past the last pair
    null_argument = 11,      // a pointer that must not be null is null
    no_memory = 12,          // no memory for anything else
    row_out_of_range = 13,   // a row range reaching past n, or a negative
                             // first row or count
    bad_argument = 14,       // k <= 0, a negative or NaN radius, n < 0 for
                             // points from arrays
    capacity_too_small = 15, // within: the pairs found do not fit;
                             // read_matrix_file: the array is too small
    // Two outputs of one call share memory (the calls with more than one).
    overlapping_outputs = 16,
    // The files users already have (the section at the end).
    cannot_read_matrix = 17, // a matrix file cannot be opened or read
    bad_matrix_file = 18,    // a matrix file is not one the writer writes
    bad_point_text = 19,     // strict reading: too few numbers, a text that
                             // is no number, text after the pairs
    bad_tsplib = 20,         // a TSPLIB file without planar coordinates
};

// A short English text for the status, without line end, such as "the point
// file cannot be opened"; "unknown status" for a value not listed above.
// Static storage; never null.
DISTANCE_MATRIX_API const char* status_text(status value) noexcept;

// A pair of points, i < j for a pair of the matrix.
struct point_pair {
    std::int32_t i = 0;
    std::int32_t j = 0;
};

// Number of pairs of n points, n (n - 1) / 2; 0 for n < 2.
DISTANCE_MATRIX_API std::uint64_t pair_count(std::int32_t n) noexcept;

// The number of pair (i, j) of n points: i (2n - i - 1) / 2 + (j - i - 1).
// pair_out_of_range unless 0 <= i < j < n; index is then left alone.
DISTANCE_MATRIX_API status pair_index(std::int32_t n, point_pair pair,
                                      std::uint64_t& index) noexcept;

// The pair with number index among the pairs of n points: the inverse of
// pair_index. pair_out_of_range unless index < pair_count(n); pair is then
// left alone.
DISTANCE_MATRIX_API status pair_of_index(std::int32_t n, std::uint64_t index,
                                         point_pair& pair) noexcept;

// The same for count pairs at once. pairs holds 2 * count point numbers, pair
// k as pairs[2k] = i, pairs[2k + 1] = j (a count x 2 array in row order).
// pair_indices: indices[k] = the number of pair k, or the largest
// std::uint64_t (never a pair's number) where that is no pair of n points.
// pairs_of_indices: pair k = the pair with number indices[k], or (-1, -1)
// where the number is not below pair_count(n).
// Both return ok; pair_out_of_range when some entry has no pair or number
// (every entry is written all the same, such entries as above);
// null_argument for a null array with count > 0 (nothing written). No
// allocation.
DISTANCE_MATRIX_API status pair_indices(std::int32_t n, const std::int32_t* pairs,
                                        std::uint64_t count, std::uint64_t* indices) noexcept;
DISTANCE_MATRIX_API status pairs_of_indices(std::int32_t n, const std::uint64_t* indices,
                                            std::uint64_t count, std::int32_t* pairs) noexcept;

// Longest text of format_distance: 2^64, the largest distance, has 20
// integer digits, then the point and five decimals.
inline constexpr std::size_t distance_text_max = 26;

// Writes the text of the distance as the matrix file holds it, without line
// end and without terminating zero, into text[0, length), and returns length
// (11 to distance_text_max). text must hold distance_text_max characters.
// The value rounded half up to 17 significant digits, then half up to five
// decimals, right-aligned in 11 columns with blanks ("    5.00000"); from
// 100000 on the text is longer and has no blank. An infinite distance is
// "    1.#INF0", a not-a-number one "   -1.#IND0". Meant for distances (zero,
// positive, infinite, NaN); a negative value gives some text of at most
// distance_text_max characters with no meaning.
DISTANCE_MATRIX_API std::size_t format_distance(float distance, char* text) noexcept;

// Bytes that always hold the lines of count pairs (point_set::lines): room
// for count of the longest lines and a little more the vector code may
// touch; the largest std::size_t when that does not fit.
DISTANCE_MATRIX_API std::size_t lines_capacity(std::uint64_t count) noexcept;

// The texts of count distances at once, as the matrix file's lines: for each
// distance in turn the text format_distance writes, then CR LF, into
// out[0, length), made many at a time by the writer's vector code (any float
// is taken, as by format_distance). capacity is the size of out;
// lines_capacity(count) bytes always suffice. Returns ok; null_argument for
// a null distances or out with count > 0; capacity_too_small when capacity <
// lines_capacity(count) (nothing written); overlapping_outputs when length
// lies inside out[0, capacity) (nothing written). length is 0 after any other
// failure. No allocation.
DISTANCE_MATRIX_API status format_distances(const float* distances, std::uint64_t count, char* out,
                                            std::size_t capacity, std::size_t& length) noexcept;

// The vector level every call computes with, as the environment variable
// DISTANCE_MATRIX_SIMD names it: "baseline", "avx2", "avx512" or
// "avx512_vbmi" (x86-64; other processors have "baseline", their own vector
// code). The widest level the processor has, capped by DISTANCE_MATRIX_SIMD
// when that names a level: a cap above what the processor has changes
// nothing, and an unknown value is ignored with one line on standard error
// naming the levels. Decided at the first call of the library that computes
// distances; every level gives the same bits. Static storage, never null.
DISTANCE_MATRIX_API const char* simd_level_name() noexcept;

// The library's version, "major.minor.patch", the version of the project it
// was built from (its CMake package and its Python package name the same).
// Static storage, never null.
DISTANCE_MATRIX_API const char* version() noexcept;

// n points in the plane, their coordinates as single-precision values, and
// the second header integer p, which the matrix file's header repeats. Moves,
// does not copy; the coordinates stay where they are until the set is
// destroyed, read again or assigned to.
class DISTANCE_MATRIX_API point_set {
  public:
    // No points: n = 0, p = 0.
    point_set() noexcept = default;
    ~point_set();
    point_set(point_set&& other) noexcept;
    point_set& operator=(point_set&& other) noexcept;
    point_set(const point_set&) = delete;
    point_set& operator=(const point_set&) = delete;

    // Reads the point file at path, replacing the points held. The file:
    // the integers n and p, then n pairs of reals x y, all separated by white
    // space. Integers are an optional sign and digits, taken modulo 2^32 as
    // signed 32-bit values; reals an optional sign, digits with an optional
    // '.', an optional exponent ("1e" is 1), at most 349 characters after the
    // sign, each stored as the nearest single (an exact tie to the smaller
    // magnitude; beyond the range an infinity). Reading stops at a byte 0x1A,
    // at the end of the file, or at the first byte that begins no number,
    // which stays unread. A sign or point that no digit follows is consumed
    // and stores nothing: the rest of its pair stays 0, and reading goes on
    // with the next pair ("3 1\n. 7 8 9 10 11 12" gives (0, 0), (7, 8),
    // (9, 10)). Every coordinate not read is 0. A short or malformed body is
    // no failure.
    //
    // Returns ok, cannot_open_points, cannot_read_points, bad_header,
    // negative_count, no_memory_for_x, no_memory_for_y, or null_argument for
    // a null path. After a failure the set holds no coordinates, and n() and
    // p() give the header for negative_count, no_memory_for_x and
    // no_memory_for_y, else 0; every other call then takes the set as one of
    // no points (pairs() is 0, the matrix file "0 p"). Memory: 8 n bytes, zero-filled lazily by the
    // system.
    [[nodiscard]] status read_file(const char* path) noexcept;

    // As read_file, for the bytes of a point file held in memory; the data
    // end at the end of the bytes or at a byte 0x1A. Never
    // cannot_open_points, cannot_read_points or null_argument.
    [[nodiscard]] status read_bytes(std::string_view bytes) noexcept;

    // The header values: the number of points and p.
    [[nodiscard]] std::int32_t n() const noexcept { return count; }
    [[nodiscard]] std::int32_t p() const noexcept { return header_p; }

    // The n coordinates of each axis in file order; null when there are none.
    [[nodiscard]] const float* x() const noexcept { return count > 0 ? xs : nullptr; }
    [[nodiscard]] const float* y() const noexcept { return count > 0 ? ys : nullptr; }

    // pair_count(n()), or 0 for a set that holds no coordinates (after a
    // failed read).
    [[nodiscard]] std::uint64_t pairs() const noexcept;

    // The distance of pair (i, j), 0 <= i < j < n: the value whose text
    // stands on the pair's line. A NaN for a pair outside the matrix or a
    // pair whose squared distance is not a number; it is a NaN or +inf also
    // for points so far apart or so close that the file writes "-1.#IND0" or
    // "1.#INF0", which distance_checked tells apart.
    [[nodiscard]] float distance(std::int32_t i, std::int32_t j) const noexcept;

    // The same with the failures as values: ok, pair_out_of_range (distance
    // left alone), or not_a_number (distance is then that NaN, and the
    // program stops before such a pair: it has no line).
    [[nodiscard]] status distance_checked(std::int32_t i, std::int32_t j,
                                          float& distance) const noexcept;

    // The distances of count consecutive pairs from pair number first_pair,
    // in row order, into out[0, count), each equal to distance() of its pair,
    // computed many at a time by the vector code. out must hold count floats
    // (nothing is written when count is 0, and out may then be null).
    // Returns ok; pair_out_of_range when the run passes the last pair (out
    // untouched); null_argument for a null out with count > 0; not_a_number
    // when a pair of the run has a squared distance that is not a number:
    // every entry is still written, such pairs as NaN. Runs of 2^17 pairs
    // and more are shared among the threads of the caller's budget. No
    // allocation but the thread pool's, once; safe from many threads at
    // once.
    [[nodiscard]] status distances(std::uint64_t first_pair, std::uint64_t count,
                                   float* out) const noexcept;

    // The lines of the matrix file for count consecutive pairs from pair
    // number first_pair, each with its CR LF, byte for byte as the file holds
    // them (the header is not among them), into out[0, length): the same
    // blocks and vector code as the writer, for callers that write the file
    // in parts. capacity is the size of out; lines_capacity(count) bytes
    // always suffice. Returns ok; pair_out_of_range when the run passes the
    // last pair; null_argument for a null out with count > 0;
    // capacity_too_small when capacity < lines_capacity(count) (nothing
    // written); overlapping_outputs when length lies in out[0, capacity)
    // (nothing written, length neither); not_a_number when a pair of the run
    // has a squared distance that is not a number: out then holds the lines
    // of the pairs before it, as the file does. length is 0 on every other
    // failure. No allocation; safe from many threads at once.
    [[nodiscard]] status lines(std::uint64_t first_pair, std::uint64_t count, char* out,
                               std::size_t capacity, std::size_t& length) const noexcept;

    // Creates or replaces the file at path and writes the matrix as the
    // program does: the line "n p", then the line of every pair in row order,
    // each line ending in CR LF. Uses one thread up to n = 724; above, two
    // when the thread budget allows two, else one.
    // Its blocks of lines take one allocation in whole 2 MiB, aligned to
    // 2 MiB: 2 MiB with one thread, whatever n; with two, 4 MiB from
    // n = 725, 6 MiB from 838 and 8 MiB from 1246 on. glibc maps 2 MiB and a
    // page more for the alignment (4,198,400 bytes of address space at
    // n = 3, 10,489,856 from n = 1246 on), and on Linux the blocks are
    // hinted to huge pages, so that where the system grants them even a
    // small matrix holds the whole 2 MiB in memory. Returns
    // ok; cannot_open_matrix (nothing written); cannot_write_matrix (writing
    // stopped at the first failure; the file holds what reached it);
    // not_a_number (the file holds the header and the lines of every pair
    // before the first such pair, complete, and nothing after, as the program
    // leaves it); no_memory (the
    // file holds the header); null_argument for a null path. The file is
    // closed in every case.
    [[nodiscard]] status write_matrix_file(const char* path) const noexcept;

    // Replaces the points held by n points from arrays, with header value p:
    // x[0, n) and y[0, n), or the pairs xy[0, 2n) as x0 y0 x1 y1 ..., floats
    // taken bit for bit. The doubles of the last form are rounded to the
    // nearest float, an exact tie to the even last bit (not always the
    // reader's float for the same decimal text, which rounds an exact tie to
    // the smaller magnitude: read the text to get the file's bits). Returns
    // ok; bad_argument (n < 0); null_argument (an array null with n > 0);
    // no_memory_for_x or no_memory_for_y. After a failure the set is empty.
    [[nodiscard]] status assign_xy(std::int32_t n, std::int32_t p, const float* x,
                                   const float* y) noexcept;
    [[nodiscard]] status assign_pairs(std::int32_t n, std::int32_t p, const float* xy) noexcept;
    [[nodiscard]] status assign_pairs(std::int32_t n, std::int32_t p, const double* xy) noexcept;

    // The distances from each point first_row + r, r < row_count, to every
    // point j: out[r * n + j], the same bits as distance() of the pair, 0 for
    // a point and itself. out must hold row_count * n floats. Returns ok;
    // row_out_of_range (out untouched); null_argument; not_a_number when
    // some pair's squared distance is not a number (every entry written, such
    // pairs as NaN). Many rows are shared among the threads of the
    // caller's budget. The vector form resizes out to row_count * n.
    [[nodiscard]] status row_distances(std::int32_t first_row, std::int32_t row_count,
                                       float* out) const noexcept;
    [[nodiscard]] status row_distances(std::int32_t first_row, std::int32_t row_count,
                                       std::vector<float>& out) const noexcept;

    // These points as clients against facilities: out[r * m + f] is the
    // distance of client first_client + r and facility f, m =
    // facilities.n(). Statuses as row_distances.
    [[nodiscard]] status cross_distances(const point_set& facilities, std::int32_t first_client,
                                         std::int32_t client_count, float* out) const noexcept;
    [[nodiscard]] status cross_distances(const point_set& facilities, std::int32_t first_client,
                                         std::int32_t client_count,
                                         std::vector<float>& out) const noexcept;

  private:
    void release() noexcept;

    std::int32_t count = 0;
    std::int32_t header_p = 0;
    float* xs = nullptr;
    float* ys = nullptr;
};

namespace detail {
struct neighbour_index_state;
}

// Exact nearest-neighbour and radius searches over one point_set, which must
// outlive the index and stay unchanged while it is used. The search structure
// is built on the first query (about 24 n bytes, time about linear in n, on
// the threads of the caller's budget) and kept;
// every query may run from many threads at once. Every distance is the
// file's distance of the pair (point_set::distance), and every result equals
// sorting all candidates by distance, then index: see nearest().
class DISTANCE_MATRIX_API neighbour_index {
  public:
    explicit neighbour_index(const point_set& points) noexcept;
    ~neighbour_index();
    neighbour_index(const neighbour_index&) = delete;
    neighbour_index& operator=(const neighbour_index&) = delete;

    // The k nearest other points of each point first_row + r, r <
    // row_count: indices[r * k + t] and distances[r * k + t] for t < k, in
    // ascending order of distance, equal distances by ascending index. A
    // point is never its own neighbour; another point at the same place is,
    // at 0. A pair whose distance is NaN is never a neighbour; +inf comes
    // after every finite distance. Rows with fewer than k neighbours are
    // padded with index -1 and distance NaN. distances may be null. Returns
    // ok; bad_argument (k <= 0); row_out_of_range; null_argument;
    // overlapping_outputs (the arrays indices and distances, row_count * k
    // entries each, share memory); no_memory. Nothing is written on failure,
    // except part of the rows on no_memory.
    // Shares its rows among the threads of the caller's budget from a few
    // hundred rows on. The vector form resizes both vectors to row_count * k.
    [[nodiscard]] status nearest(std::int32_t k, std::int32_t first_row, std::int32_t row_count,
                                 std::int32_t* indices, float* distances) const noexcept;
    [[nodiscard]] status nearest(std::int32_t k, std::int32_t first_row, std::int32_t row_count,
                                 std::vector<std::int32_t>& indices,
                                 std::vector<float>& distances) const noexcept;

    // The k nearest of these points (the facilities) to each client
    // first_client + r of clients, by the same rules; nothing is excluded as
    // "itself".
    [[nodiscard]] status nearest_to(const point_set& clients, std::int32_t k,
                                    std::int32_t first_client, std::int32_t client_count,
                                    std::int32_t* indices, float* distances) const noexcept;
    [[nodiscard]] status nearest_to(const point_set& clients, std::int32_t k,
                                    std::int32_t first_client, std::int32_t client_count,
                                    std::vector<std::int32_t>& indices,
                                    std::vector<float>& distances) const noexcept;

    // The number of pairs (i, j), i in the row range, j != i, whose distance
    // is at most radius (+inf allowed: every pair not NaN). Returns ok;
    // bad_argument (radius negative or NaN); row_out_of_range; no_memory.
    [[nodiscard]] status within_count(float radius, std::int32_t first_row, std::int32_t row_count,
                                      std::uint64_t& count) const noexcept;

    // The same pairs as compressed sparse rows: row_offsets[0, row_count],
    // columns ascending within a row, distances (may be null). columns and
    // distances hold capacity entries. capacity_too_small when the pairs do
    // not fit: row_offsets is still written (its last entry the capacity
    // needed), columns and distances are not. overlapping_outputs, nothing
    // written, when two of row_offsets[0, row_count], columns[0, capacity)
    // and distances[0, capacity) share memory. The vector form sizes all
    // three itself.
    [[nodiscard]] status within(float radius, std::int32_t first_row, std::int32_t row_count,
                                std::uint64_t* row_offsets, std::int32_t* columns, float* distances,
                                std::uint64_t capacity) const noexcept;
    [[nodiscard]] status within(float radius, std::int32_t first_row, std::int32_t row_count,
                                std::vector<std::uint64_t>& row_offsets,
                                std::vector<std::int32_t>& columns,
                                std::vector<float>& distances) const noexcept;

    // ---- Candidate lists for p-median ----

    // As nearest(), except that each point is one of its own candidates, at
    // distance 0, ranked by the same rule as every other (distance, then
    // index); a point with an infinite or NaN coordinate has none.
    [[nodiscard]] status nearest_including_self(std::int32_t k, std::int32_t first_row,
                                                std::int32_t row_count, std::int32_t* indices,
                                                float* distances) const noexcept;
    [[nodiscard]] status nearest_including_self(std::int32_t k, std::int32_t first_row,
                                                std::int32_t row_count,
                                                std::vector<std::int32_t>& indices,
                                                std::vector<float>& distances) const noexcept;

  private:
    const point_set* indexed;
    std::unique_ptr<detail::neighbour_index_state> state;
};

// ---- The files users already have: matrix files checked and read back,
// point files read strictly, TSPLIB files ----
//
// The same calls as the C header's section of that name (see there and
// distance_matrix(3) for the details): each reader takes its file front to
// back in pieces of a fixed size, and a file it refuses is described by a
// file_problem.

// What is wrong with a refused file; the values are those of
// dm_problem_kind.
enum class problem_kind : std::int32_t {
    none = 0,
    matrix_header = 1,     // line 1 is not "n p" as the writer writes it
    distance_line = 2,     // a line is not a distance line as the writer writes it
    missing_lines = 3,     // the file ends before its last line
    no_line_end = 4,       // the file ends inside a line
    text_after_matrix = 5, // bytes after the last line
    not_an_integer = 6,    // n, p or a node number is no integer text of 32 bits
    not_a_real = 7,        // a coordinate's text is not one real
    too_few_numbers = 8,   // the data end before the last coordinate
    text_after_points = 9, // text after the last coordinate
    tsplib_keyword = 10,   // a malformed keyword line, no DIMENSION
    weight_type = 11,      // no planar coordinates (EXPLICIT, 3-D, other)
    no_coordinates = 12,   // no NODE_COORD_SECTION
    node_line = 13,        // a node line is not "node x y"
    too_few_nodes = 14,    // fewer node lines than DIMENSION
    too_many_nodes = 15,   // more node lines than DIMENSION
};

inline constexpr std::size_t problem_text_max = 40;
inline constexpr std::size_t problem_message_max = 200;

// Where and what: line and column from 1 (0: none), item the reader's count,
// text the offending bytes (text_length of them, then a zero), message one
// English sentence with all of it, zero-terminated.
struct file_problem {
    problem_kind kind = problem_kind::none;
    std::uint64_t line = 0;
    std::uint64_t column = 0;
    std::uint64_t item = 0;
    std::size_t text_length = 0;
    char text[problem_text_max + 1] = {};
    char message[problem_message_max + 1] = {};
};

// Reads the point file (or its bytes) into points by the rules of
// point_set::read_file, with every text checked: refused unless it holds
// exactly n, p and n pairs, each a whole token, n and p integers of 32 bits,
// each coordinate one real. Returns the statuses of read_file, bad_header for
// a missing or malformed n or p, bad_point_text for too few numbers, a
// coordinate that is no number or text after the last pair; problem (may be
// null) says which, its item the number's place (1 n, 2 p, 2i + 3 and 2i + 4
// the x and y of point i). After a failure points is empty.
[[nodiscard]] DISTANCE_MATRIX_API status
read_points_strict(const char* path, point_set& points, file_problem* problem = nullptr) noexcept;
[[nodiscard]] DISTANCE_MATRIX_API status read_points_strict_bytes(
    std::string_view bytes, point_set& points, file_problem* problem = nullptr) noexcept;

// The nodes of a TSPLIB file's NODE_COORD_SECTION as points with header
// value p, each coordinate read as the point file reads its reals. Returns
// ok, cannot_open_points, cannot_read_points, bad_tsplib (problem says why:
// EXPLICIT weights, a 3-D type, no coordinates, a malformed node line, too
// few or too many nodes), no_memory. The distances are this library's,
// whatever the file's EDGE_WEIGHT_TYPE says. After a failure points is empty.
[[nodiscard]] DISTANCE_MATRIX_API status read_tsplib_file(const char* path, std::int32_t p,
                                                          point_set& points,
                                                          file_problem* problem = nullptr) noexcept;
[[nodiscard]] DISTANCE_MATRIX_API status
read_tsplib_bytes(std::string_view bytes, std::int32_t p, point_set& points,
                  file_problem* problem = nullptr) noexcept;

inline constexpr std::size_t reported_differences = 10;
inline constexpr std::size_t line_text_kept = 40;

// A line whose text differs (see dm_line_difference): line from 1, the
// header; (i, j) its pair, (-1, -1) for the header.
struct line_difference {
    std::uint64_t line = 0;
    std::int32_t i = -1;
    std::int32_t j = -1;
    std::uint64_t expected_length = 0;
    std::uint64_t found_length = 0;
    char expected[line_text_kept] = {};
    char found[line_text_kept] = {};
};

// The outcome of verify_matrix_file (see dm_matrix_check).
struct matrix_check {
    std::uint64_t expected_lines = 0;
    std::uint64_t difference_count = 0;
    std::uint64_t missing_lines = 0;
    std::uint64_t extra_bytes = 0;
    std::uint64_t lf_line_ends = 0;
    std::uint64_t first_lf_line = 0;
    std::uint64_t unterminated_line = 0;
    bool identical = false;
    std::int32_t not_a_number_i = -1;
    std::int32_t not_a_number_j = -1;
    std::size_t reported = 0;
    line_difference differences[reported_differences] = {};
};

// Compares the file at path with the matrix file the writer writes for
// points, line by line, streamed with the writer's own lines in bounded
// memory. Returns ok when compared (report.identical says the verdict),
// cannot_read_matrix, no_memory, null_argument.
[[nodiscard]] DISTANCE_MATRIX_API status verify_matrix_file(const point_set& points,
                                                            const char* path,
                                                            matrix_check& report) noexcept;

// The header "n p" of the matrix file at path. Returns ok,
// cannot_read_matrix, bad_matrix_file, null_argument.
[[nodiscard]] DISTANCE_MATRIX_API status read_matrix_header(
    const char* path, std::int32_t& n, std::int32_t& p, file_problem* problem = nullptr) noexcept;

// The matrix file at path read back: n, p and the value of every line's text
// into distances[0, n (n - 1) / 2) (capacity doubles), as
// dm_read_matrix_file. Returns ok, cannot_read_matrix, bad_matrix_file,
// capacity_too_small, no_memory, null_argument.
[[nodiscard]] DISTANCE_MATRIX_API status read_matrix_file(const char* path, double* distances,
                                                          std::uint64_t capacity, std::int32_t& n,
                                                          std::int32_t& p,
                                                          file_problem* problem = nullptr) noexcept;

// ---- Threads: the caller's budget ----
//
// The long calls share their work among threads: distances, row_distances,
// cross_distances, the searches of neighbour_index, and write_matrix_file
// (one thread, or two from n = 725 on). The threads are the calling thread
// and the workers of one pool, which the library starts when a call first
// wants them and keeps for every later call. A call uses at most its budget
// of threads, fewer when its work is small, and goes on alone where the
// workers are busy with other calls; its results are the same bits at every
// count.
//
// A call's budget is the calling thread's own count, if it set one
// (set_local_thread_count), else the process's (set_thread_count), else the
// default: the processors the process may run on (its affinity mask, as
// taskset sets it: sched_getaffinity on Linux, the process affinity mask on
// Windows, std::thread::hardware_concurrency() elsewhere), lowered to the
// control group's processor quota where one is set (cgroup v2 cpu.max, v1
// cpu.cfs_quota_us over cpu.cfs_period_us, rounded up), capped by the
// environment variable DISTANCE_MATRIX_THREADS when it holds a positive
// integer; any other value of it is ignored with one line on standard error.
// The variable, the mask and the quota are read once, at the first call that
// needs them. A solver that calls the library from threads of its own may
// set 1, for the process or for each of its threads, so that the calls keep
// to the processors it planned for.
//
// A process forked after the pool started starts a pool of its own at its
// first call. On POSIX systems the pool ends as the process exits or the
// shared library is unloaded: each worker finishes the share it holds and
// is waited for. On Windows the DLL stays loaded once its pool has started,
// and the workers end with the process.

// Sets the process's count: its calls use at most count threads (1: the
// calling thread alone; counts above 1024 are taken as 1024), or the default
// for 0. Threads beyond the processors are allowed. Returns ok, or
// bad_argument for a negative count (nothing changed).
DISTANCE_MATRIX_API status set_thread_count(std::int32_t count) noexcept;

// The budget of a call made now from the calling thread, as above: at
// least 1.
DISTANCE_MATRIX_API std::int32_t thread_count() noexcept;

// For set_local_thread_count: every processor the process may run on.
inline constexpr std::int32_t every_processor = -1;

// Sets the calling thread's own count, for the calls it makes from now on:
// at most count threads for count > 0 (above 1024 taken as 1024), the
// process's count for 0, every processor the process may run on (the mask
// and the quota, whatever DISTANCE_MATRIX_THREADS and set_thread_count say)
// for every_processor. Returns ok, or bad_argument below every_processor
// (nothing changed).
DISTANCE_MATRIX_API status set_local_thread_count(std::int32_t count) noexcept;

// The count the calling thread set last by set_local_thread_count; 0 when
// it never set one.
DISTANCE_MATRIX_API std::int32_t local_thread_count() noexcept;

} // namespace distance_matrix

#endif // DISTANCE_MATRIX_DISTANCE_MATRIX_HPP
