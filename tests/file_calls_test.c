/* The C calls for the files users already have, from C: compiled as C,
 * linked to the shared library. The bundled example's matrix file, written
 * by dm_write_matrix_file, is checked and read back, then a copy with one
 * digit changed; point data are read strictly and from TSPLIB text.
 * Usage: file_calls_test EXAMPLE_POINT_FILE SCRATCH_DIRECTORY
 * Prints each failed check and ends with status 1 if there was one. */
#include <distance_matrix/distance_matrix.h>

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* Shared by the check functions and read once at the end of main, where any nonzero count becomes
   exit status 1. */
static int failures = 0;

/* A failed check is counted and printed but does not stop the run, so later checks still execute.
   Code that cannot go on without a result therefore needs its own test, as the NULL tests after
   fopen show. The detail is a number printed beside the text to help find the cause. */
static void check(int ok, const char* what, long detail)
{
    if (!ok) {
        ++failures;
        printf("failed: %s (%ld)\n", what, detail);
    }
}

/* Six points give 6 * 5 / 2 = 15 pairs, the length of every values array here. Enumerators are
   constant expressions in C, so they can size plain arrays, which a const int could not do without
   making them variable-length. */
enum { example_pairs = 15, path_max = 4096 };

/* The example's file as written, checked and read back. */
static void check_own_file(const dm_points* points, const char* matrix)
{
    dm_matrix_check report;
    dm_file_problem problem;
    double values[example_pairs];
    int32_t n = 0;
    int32_t p = 0;
    uint64_t k = 0;
    check(dm_write_matrix_file(points, matrix) == DM_OK, "write the example's file", 0);
    check(dm_verify_matrix_file(points, matrix, &report) == DM_OK, "verify", 0);
    /* The 16 expected lines are the header and one line for each of the 15 pairs. */
    check(report.identical == 1 && report.expected_lines == 16 && report.difference_count == 0,
          "the file as written is identical", (long)report.difference_count);
    check(dm_read_matrix_header(matrix, &n, &p, &problem) == DM_OK && n == 6 && p == 2,
          "the header read back", n);
    check(dm_read_matrix_file(matrix, values, example_pairs, &n, &p, &problem) == DM_OK,
          "the file read back", (long)problem.kind);
    check(problem.kind == DM_PROBLEM_NONE && problem.message[0] == '\0', "no problem", 0);
    for (k = 0; k < example_pairs; ++k) {
        /* Each text is its distance rounded to five decimals. */
        int32_t i = -1;
        int32_t j = -1;
        /* The && keeps the distance from being asked for with i and j still at -1 when the index
           is refused. The tolerance 5e-6 is the largest error that rounding to five decimals can
           cause. */
        check(dm_pair_of_index(6, k, &i, &j) == DM_OK &&
                  fabs(values[k] - (double)dm_pair_distance(points, i, j)) <= 5e-6,
              "each value within half a unit of the fifth decimal", (long)k);
    }
    /* Compared exactly, without a tolerance: the value read must be the same double the compiler
       makes from this literal. */
    check(values[0] == 34.94728, "the first line's value", 0);
    /* A capacity of 14 for 15 pairs, one short, must be refused. */
    check(dm_read_matrix_file(matrix, values, example_pairs - 1, &n, &p, &problem) ==
              DM_CAPACITY_TOO_SMALL,
          "too small an array", 0);
}

/* A copy with the last digit of line 5 changed. */
static void check_damaged_copy(const dm_points* points, const char* matrix, const char* damaged)
{
    char bytes[256];
    size_t size = 0;
    FILE* in = fopen(matrix, "rb");
    FILE* out = NULL;
    dm_matrix_check report;
    dm_file_problem problem;
    double values[example_pairs];
    int32_t n = 0;
    int32_t p = 0;
    check(in != NULL, "open the written file", 0);
    if (in == NULL) {
        return;
    }
    /* Binary mode keeps each CR LF as two bytes, which the offset below relies on. The whole file
       is 5 + 15 * 13 = 200 bytes, so it fits the buffer. */
    size = fread(bytes, 1, sizeof bytes, in);
    fclose(in);
    /* Lines 1 to 4 take 5 + 3 * 13 bytes; line 5 is "   42.14632". */
    bytes[5 + 3 * 13 + 10] = '3';
    out = fopen(damaged, "wb");
    check(out != NULL && fwrite(bytes, 1, size, out) == size, "write the damaged copy", 0);
    if (out != NULL) {
        /* Closing writes out the buffered bytes, so it must come before the copy is verified by
           its path. */
        fclose(out);
    }
    check(dm_verify_matrix_file(points, damaged, &report) == DM_OK, "verify the copy", 0);
    check(report.identical == 0 && report.difference_count == 1 && report.reported == 1,
          "one line differs", (long)report.difference_count);
    check(report.differences[0].line == 5 && report.differences[0].i == 0 &&
              report.differences[0].j == 4,
          "line 5, pair (0, 4)", (long)report.differences[0].line);
    check(memcmp(report.differences[0].expected, "   42.14632", 11) == 0 &&
              memcmp(report.differences[0].found, "   42.14633", 11) == 0,
          "the two texts", 0);
    check(dm_read_matrix_file(damaged, values, example_pairs, &n, &p, &problem) == DM_OK &&
              values[3] == 42.14633,
          "the copy read back: the value of its text", 0);
    check(dm_verify_matrix_file(points, "no/such/file.dat", &report) == DM_CANNOT_READ_MATRIX,
          "a missing file", 0);
    check(strcmp(dm_status_text(DM_CANNOT_READ_MATRIX), "unknown status") != 0 &&
              strcmp(dm_status_text(DM_BAD_TSPLIB), "unknown status") != 0,
          "status texts", 0);
}

/* Works on texts in memory, apart from the two calls at the end that are given a null path and a
   missing file. */
static void check_point_readers(void)
{
    static const char comma[] = "3 1\n1,2\n3,4\n5,6\n";
    static const char tsp[] = "NAME : t\nDIMENSION : 2\nEDGE_WEIGHT_TYPE : EUC_2D\n"
                              "NODE_COORD_SECTION\n1 0 0\n2 3 4\nEOF\n";
    static const char explicit_tsp[] = "DIMENSION : 2\nEDGE_WEIGHT_TYPE : EXPLICIT\n";
    dm_points* points = NULL;
    dm_file_problem problem;
    check(dm_read_points_memory_strict(comma, sizeof comma - 1, &points, &problem) ==
              DM_BAD_POINT_TEXT,
          "a decimal comma refused", 0);
    /* Items count from the start of the text: 3 and 1 in the header, then "1,2" as the third. A
       refused text leaves points null. */
    check(points == NULL && problem.kind == DM_PROBLEM_NOT_A_REAL && problem.line == 2 &&
              problem.column == 1 && problem.item == 3,
          "where the comma stands", (long)problem.kind);
    check(strstr(problem.message, "'1,2'") != NULL, "the message quotes the text", 0);
    check(problem.text_length == 3 && memcmp(problem.text, "1,2", 3) == 0, "the text", 0);
    /* The first 8 bytes end just after the line "1,2", so the same fault is met, this time with a
       null problem pointer. */
    check(dm_read_points_memory_strict(comma, 8, &points, NULL) == DM_BAD_POINT_TEXT,
          "no problem wanted", 0);

    check(dm_read_tsplib_memory(tsp, sizeof tsp - 1, 4, &points, &problem) == DM_OK,
          "a TSPLIB text", (long)problem.kind);
    /* The 4 passed to the reader comes back as the header's p. The points (0, 0) and (3, 4) lie
       exactly 5 apart, so comparing floats with == is sound. */
    check(dm_point_count(points) == 2 && dm_header_p(points) == 4 &&
              dm_pair_distance(points, 0, 1) == 5.0f,
          "its points", 0);
    dm_free_points(points);
    /* Drops the pointer to the freed points before the variable is passed to further readers. */
    points = NULL;
    check(dm_read_tsplib_memory(explicit_tsp, sizeof explicit_tsp - 1, 0, &points, &problem) ==
                  DM_BAD_TSPLIB &&
              problem.kind == DM_PROBLEM_WEIGHT_TYPE && problem.line == 2,
          "explicit weights refused", (long)problem.kind);
    check(dm_read_tsplib_file(NULL, 0, &points, &problem) == DM_NULL_ARGUMENT, "null path", 0);
    check(dm_read_points_file_strict("no/such/file.txt", &points, &problem) ==
              DM_CANNOT_OPEN_POINTS,
          "a missing point file", 0);
}

int main(int argc, char** argv)
{
    char matrix[path_max];
    char damaged[path_max];
    dm_points* points = NULL;
    dm_file_problem problem;
    if (argc != 3) {
        printf("usage: file_calls_test EXAMPLE_POINT_FILE SCRATCH_DIRECTORY\n");
        return 2;
    }
    /* Both paths are built in the scratch directory, and snprintf cuts off a path longer than the
       buffer. */
    snprintf(matrix, sizeof matrix, "%s/file_calls_matrix.dat", argv[2]);
    snprintf(damaged, sizeof damaged, "%s/file_calls_damaged.dat", argv[2]);
    check(dm_read_points_file_strict(argv[1], &points, &problem) == DM_OK,
          "the example read strictly", (long)problem.kind);
    /* Both matrix checks need the example's points, so the run ends here without them. */
    if (points == NULL) {
        return 1;
    }
    /* Must run first: it writes the matrix file that check_damaged_copy opens and copies. */
    check_own_file(points, matrix);
    check_damaged_copy(points, matrix, damaged);
    check_point_readers();
    dm_free_points(points);
    return failures == 0 ? 0 : 1;
}
