// TSPLIB reader: the node coordinates of a TSPLIB file (.tsp) as points.
//
// The keyword lines before the nodes, "KEYWORD : value" (the colon may stand
// anywhere after the keyword, or be missing before a section's name), must
// give DIMENSION, the number of nodes, before NODE_COORD_SECTION; an
// EDGE_WEIGHT_TYPE, when given, must be a planar one (EUC_2D, CEIL_2D, ATT,
// GEO, MAN_2D, MAX_2D), a NODE_COORD_TYPE TWOD_COORDS. Other keywords (NAME,
// TYPE, COMMENT, CAPACITY, DISPLAY_DATA_TYPE, ...) are passed over, and so
// are the lines of another section before the coordinates. Keywords are
// compared without regard to case.
//
// NODE_COORD_SECTION: DIMENSION lines "node x y" (blank lines passed over),
// the node an integer, x and y reals read as the point file reads its
// coordinates (read_whole_real), so that the same texts give the same bits.
// The points are the nodes in the order of the section; the node numbers are
// checked to be integers and are otherwise not used. What follows the last
// node (EOF, other sections) is not read, but a further node line is refused
// as more nodes than DIMENSION.
//
// Refused: EDGE_WEIGHT_TYPE EXPLICIT (a matrix of weights, no coordinates)
// or EDGE_WEIGHT_SECTION, 3-D types (EUC_3D, MAN_3D, MAX_3D, THREED_COORDS)
// and any other type, a file without NODE_COORD_SECTION, and node lines
// that are not three numbers. The distances are this library's whatever
// the file's EDGE_WEIGHT_TYPE says: the reader takes the coordinates alone.
// Line ends are LF, CR LF or a lone CR; a byte 0x1A ends the data, as in a
// point file.
#pragma once

#include "files/file_problem.hpp"
#include "files/strict_point_reader.hpp"
#include "files/text_input.hpp"

#include <cstdint>

namespace distance_matrix::detail {

enum class tsplib_outcome {
    ok,
    cannot_read, // a read of the input failed
    bad_file,    // problem says what and where (problem_kind 6, 7, 10 to 15)
    no_memory,
};

// Reads the nodes of the TSPLIB file into points, with header value p. On
// bad_file problem's item is the node (from 1) of a node line, else 0.
tsplib_outcome read_tsplib(byte_input& input, std::int32_t p, point_pairs& points,
                           text_problem& problem);

} // namespace distance_matrix::detail
