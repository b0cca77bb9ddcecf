/* The library's C interface from C: compiled as C, linked to the shared
 * library, on the bundled example whose matrix file is known line by line.
 * Usage: c_interface_test EXAMPLE_POINT_FILE SCRATCH_FILE SCRATCH_DIRECTORY
 * Prints each failed check and ends with status 1 if there was one. */
#include <distance_matrix/distance_matrix.h>

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* Number of failed checks so far. check() alone raises it, and main() turns any value above zero
   into exit status 1. */
static int failures = 0;

/* Reports a failure and carries on, so one run shows every failed check. It does not stop its
   caller, so code that depends on a checked result needs its own guard. The detail is printed
   beside the message, usually a loop index or a length. */
static void check(int ok, const char* what, long detail)
{
    if (!ok) {
        ++failures;
        printf("failed: %s (%ld)\n", what, detail);
    }
}

/* The matrix file of the bundled example, without the CR LF of each line. */
static const char* const example_lines[] = {
    "6 2",         "   34.94728", "   28.15360", "   11.65386", "   42.14632", "   13.44622",
    "   35.65897", "   24.82438", "   31.62278", "   22.63613", "   30.91622", "   18.61619",
    "   21.84364", "   40.07805", "    9.41844", "   31.00233"};
/* Distances among 6 points: 6 * 5 / 2 = 15. example_lines holds one entry more, since entry 0 is
   the header; distance k is therefore entry k + 1. */
enum { example_pairs = 15 };

/* The bit pattern of a float, so that equal bits, not equal values, compare. */
static uint32_t bits_of(float value)
{
    uint32_t bits = 0;
    /* Copying the bytes reads the representation without breaking the aliasing rules, as a pointer
       cast would. */
    memcpy(&bits, &value, sizeof bits);
    return bits;
}

static int same_text(float distance, const char* expected)
{
    /* The extra byte is for the terminator, which is added here from the returned length because
       strcmp needs it. */
    char text[DM_DISTANCE_TEXT_MAX + 1];
    const size_t length = dm_format_distance(distance, text);
    text[length] = '\0';
    return strcmp(text, expected) == 0;
}

/* Runs, single pairs and pair numbers against the known lines. */
static void check_distances(const dm_points* points)
{
    float all[example_pairs];
    uint64_t k = 0;
    check(dm_point_count(points) == 6 && dm_header_p(points) == 2, "n and p", 0);
    /* Both values have exact binary forms (27.0625 is 27 + 1/16), so comparing with == is exact. */
    check(dm_x_coordinates(points)[0] == 12.5f && dm_y_coordinates(points)[5] == 27.0625f,
          "coordinates", 0);
    check(dm_pair_count(6) == example_pairs, "pair count", 0);
    check(dm_distances(points, 0, example_pairs, all) == DM_OK, "one run of all pairs", 0);
    for (k = 0; k < example_pairs; ++k) {
        /* The starting values lie outside every valid answer (points are 0 to 5, pair numbers 0 to
           14), so a call that reports success without storing its result is noticed. */
        int32_t i = -1;
        int32_t j = -1;
        uint64_t index = 99;
        float single = 0.0f;
        float piece = 0.0f;
        check(same_text(all[k], example_lines[k + 1]), "text of the run's distance", (long)k);
        check(dm_pair_of_index(6, k, &i, &j) == DM_OK, "pair of index", (long)k);
        check(dm_pair_index(6, i, j, &index) == DM_OK && index == k, "index of pair", (long)k);
        check(dm_pair_distance_checked(points, i, j, &single) == DM_OK, "checked pair", (long)k);
        check(bits_of(single) == bits_of(all[k]), "single pair as the run", (long)k);
        check(dm_pair_distance(points, i, j) == all[k], "unchecked pair", (long)k);
        /* A run that starts at k must give the value found at place k of the full run, so the
           starting point has no influence on the result. */
        check(dm_distances(points, k, 1, &piece) == DM_OK && piece == all[k], "run of one",
              (long)k);
    }
}

/* The batch calls: the texts of all distances are the known lines, and the
 * pair numbers of all pairs are 0, 1, ... */
static void check_batches(const dm_points* points)
{
    float all[example_pairs];
    char lines[example_pairs * (DM_DISTANCE_TEXT_MAX + 2) + 16];
    /* Each line is 11 characters plus CR LF, hence 13 bytes per pair and one for the terminator. */
    char expected[example_pairs * 13 + 1] = "";
    size_t length = 0;
    /* Pair k occupies elements 2k and 2k + 1, so the last pair, number 14, is at 28 and 29 and
       must be (4, 5). */
    int32_t pairs[2 * example_pairs];
    uint64_t numbers[example_pairs];
    uint64_t k = 0;
    check(dm_distances(points, 0, example_pairs, all) == DM_OK, "one run of all pairs", 0);
    for (k = 0; k < example_pairs; ++k) {
        strcat(expected, example_lines[k + 1]);
        strcat(expected, "\r\n");
        numbers[k] = k;
    }
    check(dm_lines_capacity(example_pairs) <= sizeof lines, "capacity of the lines", 0);
    /* The lengths are compared first, so memcmp runs only when both buffers hold that many bytes. */
    check(dm_format_distances(all, example_pairs, lines, sizeof lines, &length) == DM_OK &&
              length == strlen(expected) && memcmp(lines, expected, length) == 0,
          "texts of all distances", (long)length);
    check(dm_pairs_of_indices(6, numbers, example_pairs, pairs) == DM_OK, "pairs of numbers", 0);
    check(pairs[0] == 0 && pairs[1] == 1 && pairs[28] == 4 && pairs[29] == 5, "first and last pair",
          0);
    /* The array still holds the right answers from the first loop; overwriting them makes the next
       call produce them itself. */
    for (k = 0; k < example_pairs; ++k) {
        numbers[k] = 99;
    }
    check(dm_pair_indices(6, pairs, example_pairs, numbers) == DM_OK, "numbers of pairs", 0);
    for (k = 0; k < example_pairs; ++k) {
        check(numbers[k] == k, "number of pair", (long)k);
    }
    check(dm_version() != NULL && dm_version()[0] != '\0', "version", 0);
}

/* The library's own writer gives the known file, CR LF included. */
static void check_written_file(const dm_points* points, const char* path)
{
    char expected[512] = "";
    /* The expected file has 5 + 15 * 13 = 200 bytes. The larger buffer lets surplus bytes show up
       as a wrong length instead of being cut off. */
    char written[512];
    size_t length = 0;
    size_t line = 0;
    FILE* file = NULL;
    for (line = 0; line <= example_pairs; ++line) {
        strcat(expected, example_lines[line]);
        strcat(expected, "\r\n");
    }
    check(dm_write_matrix_file(points, path) == DM_OK, "write the matrix file", 0);
    /* Binary mode keeps CR LF from being translated on reading. If the open fails, length stays 0
       and the comparison below fails without looking at the unset buffer. */
    file = fopen(path, "rb");
    check(file != NULL, "open the written file", 0);
    if (file != NULL) {
        length = fread(written, 1, sizeof written, file);
        fclose(file);
    }
    check(length == strlen(expected) && memcmp(written, expected, length) == 0,
          "written file byte for byte", (long)length);
}

/* One input and the status its reading must give. The length is taken with strlen, so the bytes
   cannot contain a NUL. */
struct memory_case {
    const char* bytes;
    dm_status expected;
};

/* Each failure as its value; no handle after a failed read. */
static void check_failures(dm_points* points, const char* scratch_directory)
{
    /* The last case has both of its points complete before the 0x1A byte; what follows that byte
       must not make the read fail. */
    const struct memory_case cases[] = {
        {"", DM_BAD_HEADER},         {"7", DM_BAD_HEADER},         {"x 1", DM_BAD_HEADER},
        {"-1 3", DM_NEGATIVE_COUNT}, {"2 1 0 0 1 1\x1a 9", DM_OK},
    };
    size_t c = 0;
    dm_points* read = points; /* a failed read must set it to NULL */
    float distance = 0.0f;
    float nan_run[3];
    int32_t i = 0;
    int32_t j = 0;
    for (c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
        /* Set again in every round, since the NULL left by one failed read would otherwise hide
           that the next one stored nothing. */
        read = points;
        check(dm_read_points_memory(cases[c].bytes, strlen(cases[c].bytes), &read) ==
                  cases[c].expected,
              "status of bytes", (long)c);
        check((read == NULL) == (cases[c].expected != DM_OK), "handle after reading bytes",
              (long)c);
        dm_free_points(read);
    }
    read = points;
    check(dm_read_points_file("/nonexistent/pmedian.txt", &read) == DM_CANNOT_OPEN_POINTS &&
              read == NULL,
          "missing point file", 0);
    check(dm_read_points_file(scratch_directory, &read) == DM_CANNOT_OPEN_POINTS,
          "a directory as point file", 0);
    check(dm_read_points_file(NULL, &read) == DM_NULL_ARGUMENT, "null path", 0);
    check(dm_read_points_memory("1 1", 3, NULL) == DM_NULL_ARGUMENT, "null handle place", 0);
    check(dm_write_matrix_file(points, scratch_directory) == DM_CANNOT_OPEN_MATRIX,
          "a directory as matrix file", 0);
    check(dm_write_matrix_file(NULL, "x") == DM_NULL_ARGUMENT, "null points", 0);
    check(dm_pair_distance_checked(points, 3, 3, &distance) == DM_PAIR_OUT_OF_RANGE, "pair (3, 3)",
          0);
    check(isnan(dm_pair_distance(points, 5, 6)), "pair (5, 6)", 0);
    /* The run begins at the last valid pair, 14, but would need pair 15 too, so its end must be
       checked as well as its start. */
    check(dm_distances(points, 14, 2, nan_run) == DM_PAIR_OUT_OF_RANGE, "run past the end", 0);
    check(dm_pair_of_index(6, 15, &i, &j) == DM_PAIR_OUT_OF_RANGE, "index past the end", 0);
    /* The plain formula n(n - 1) / 2 would give 6 for n = -3, so negative counts need a case of
       their own. */
    check(dm_pair_count(-3) == 0 && dm_pair_count(1) == 0, "pair count of n < 2", 0);

    /* The same infinity twice on the x axis: pair (0, 1) has no distance. */
    check(dm_read_points_memory("3 1 1e39 0 1e39 1 0 0", 21, &read) == DM_OK, "infinite points", 0);
    /* 1e39 is beyond the largest finite float, about 3.4e38, and becomes infinity; the difference
       of the two x values is then infinity minus infinity, a NaN. The output is written even
       though the status reports it. */
    check(dm_pair_distance_checked(read, 0, 1, &distance) == DM_NOT_A_NUMBER && isnan(distance),
          "not-a-number pair", 0);
    check(dm_distances(read, 0, 3, nan_run) == DM_NOT_A_NUMBER && isnan(nan_run[0]),
          "run over a not-a-number pair", 0);
    dm_free_points(read);
    dm_free_points(NULL);
}

static void check_status_texts(void)
{
    int value = 0;
    /* Walks the status values as consecutive integers. A status placed after
       DM_OVERLAPPING_OUTPUTS is not covered until this bound is moved. */
    for (value = DM_OK; value <= DM_OVERLAPPING_OUTPUTS; ++value) {
        const char* text = dm_status_text((dm_status)value);
        check(text != NULL && text[0] != '\0' && strcmp(text, "unknown status") != 0, "status text",
              value);
    }
    check(strcmp(dm_status_text((dm_status)99), "unknown status") == 0, "unknown status", 99);
}

int main(int argc, char** argv)
{
    dm_points* points = NULL;
    if (argc != 4) {
        printf("usage: c_interface_test EXAMPLE_POINT_FILE SCRATCH_FILE SCRATCH_DIRECTORY\n");
        return 2;
    }
    check(dm_read_points_file(argv[1], &points) == DM_OK && points != NULL, "read the example", 0);
    /* The remaining checks all work on this handle, so there is nothing to continue with. Status 2
       is kept for wrong usage. */
    if (points == NULL) {
        return 1;
    }
    check_distances(points);
    check_batches(points);
    check_written_file(points, argv[2]);
    /* Borrows the handle for its error cases; main() keeps ownership and frees it once, after the
       last use. */
    check_failures(points, argv[3]);
    check_status_texts();
    dm_free_points(points);
    return failures == 0 ? 0 : 1;
}
