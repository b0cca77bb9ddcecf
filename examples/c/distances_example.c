/* A first program with the library distance_matrix, in C: the matrix file as
 * the program distance_matrix writes it, checked line by line against the
 * distances the library hands out in memory.
 *
 *   distances_example POINT_FILE MATRIX_FILE
 *
 * 1. reads the points;
 * 2. writes the matrix file through the library;
 * 3. row by row: takes the distances of the row's pairs in one block, checks
 *    each against the single-pair call, and compares its text with the
 *    file's line.
 *
 * Memory: the points and one row, whatever the size of the matrix. Prints
 * what it found; ends with status 1 on any failure or mismatch. */
#include <distance_matrix/distance_matrix.h>

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Whether two distances have the same bits: the library gives a NaN the same
 * bits each time, and a NaN equals nothing under ==. */
static int same_bits(float a, float b)
{
    uint32_t a_bits = 0;
    uint32_t b_bits = 0;
    memcpy(&a_bits, &a, sizeof a_bits);
    memcpy(&b_bits, &b, sizeof b_bits);
    return a_bits == b_bits;
}

/* Reads the next line of the file, CR LF included, and compares it with text
 * followed by CR LF. Returns 1 when they are the same. */
static int next_line_is(FILE* file, const char* text, size_t length)
{
    char line[DM_DISTANCE_TEXT_MAX + 2];
    if (length + 2 > sizeof line || fread(line, 1, length + 2, file) != length + 2) {
        return 0;
    }
    return memcmp(line, text, length) == 0 && line[length] == '\r' && line[length + 1] == '\n';
}

/* The distances of row i, the pairs (i, i + 1) ... (i, n - 1), against the
 * single-pair call and against the file's next lines. Returns the number of
 * pairs that differ, added to the differing pairs of the rows before, or -1
 * when the library reports a failure. */
static long check_row(const dm_points* points, int32_t i, float* row, FILE* file, long differing)
{
    const int32_t n = dm_point_count(points);
    const uint64_t count = (uint64_t)(n - 1 - i);
    uint64_t first = 0;
    int32_t j = 0;
    dm_status status = dm_pair_index(n, i, i + 1, &first);
    if (status == DM_OK) {
        status = dm_distances(points, first, count, row);
    }
    if (status != DM_OK) {
        printf("row %ld: %s\n", (long)i, dm_status_text(status));
        return -1;
    }
    for (j = i + 1; j < n; ++j) {
        const float distance = row[j - i - 1];
        const float single = dm_pair_distance(points, i, j);
        char text[DM_DISTANCE_TEXT_MAX];
        const size_t length = dm_format_distance(distance, text);
        const int same_value = same_bits(single, distance);
        const int same_line = next_line_is(file, text, length);
        if ((!same_value || !same_line) && differing++ < 5) {
            printf("pair (%ld, %ld), line %" PRIu64 ": the block's distance %.*s%s%s\n", (long)i,
                   (long)j, first + (uint64_t)(j - i - 1) + 2, (int)length, text,
                   same_value ? "" : ", not the single pair's",
                   same_line ? "" : ", not the file's line");
        }
    }
    return differing;
}

/* Step 3 for every row, after the header line. Returns the number of pairs
 * that differ, or -1 on a failure. */
static long check_matrix_file(const dm_points* points, const char* path)
{
    const int32_t n = dm_point_count(points);
    char header[32];
    long differing = 0;
    int32_t i = 0;
    float* row = malloc(n > 1 ? sizeof(float) * (size_t)(n - 1) : 1);
    FILE* file = fopen(path, "rb");
    if (row == NULL || file == NULL) {
        printf("%s\n", row == NULL ? "no memory for a row" : "cannot open the matrix file");
        free(row);
        if (file != NULL) {
            fclose(file);
        }
        return -1;
    }
    sprintf(header, "%ld %ld", (long)n, (long)dm_header_p(points));
    if (!next_line_is(file, header, strlen(header))) {
        printf("the header line is not \"%s\"\n", header);
        ++differing;
    }
    for (i = 0; i + 1 < n && differing >= 0; ++i) {
        differing = check_row(points, i, row, file, differing);
    }
    if (differing >= 0 && fgetc(file) != EOF) {
        printf("the matrix file goes on after its last line\n");
        ++differing;
    }
    fclose(file);
    free(row);
    return differing;
}

int main(int argc, char** argv)
{
    dm_points* points = NULL;
    dm_status status = DM_OK;
    long differing = 0;
    if (argc != 3) {
        printf("usage: distances_example POINT_FILE MATRIX_FILE\n");
        return 2;
    }

    /* 1. Every failure comes back as a status value; dm_status_text names it. */
    status = dm_read_points_file(argv[1], &points);
    if (status != DM_OK) {
        printf("%s: %s\n", argv[1], dm_status_text(status));
        return 1;
    }
    printf("%ld points, p = %ld, %" PRIu64 " pairs\n", (long)dm_point_count(points),
           (long)dm_header_p(points), dm_pair_count(dm_point_count(points)));

    /* 2. */
    status = dm_write_matrix_file(points, argv[2]);
    if (status != DM_OK) {
        printf("%s: %s\n", argv[2], dm_status_text(status));
        dm_free_points(points);
        return 1;
    }

    /* 3. */
    differing = check_matrix_file(points, argv[2]);
    dm_free_points(points);
    if (differing != 0) {
        return 1;
    }
    printf("every line of %s agrees with the blocks and the single pairs\n", argv[2]);
    return 0;
}
