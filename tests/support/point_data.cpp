/*
 * Scans the header and then the pairs from one byte_source, ending early with empty vectors when
 * the header fails or n is negative.
 */
#include "point_data.hpp"

#include "points/number_forms.hpp"
#include "points/point_file_reader.hpp"

#include <algorithm>

namespace pmtest {

point_data parse_point_data(std::string_view bytes, std::size_t point_cap)
{
    using namespace distance_matrix::detail;
    point_data result;
    byte_source source(bytes);
    result.header_valid = read_point_header(source, result.n, result.p);
    if (!result.header_valid || result.n < 0) {
        return result;
    }
    // n = 5 with point_cap 3 sizes both vectors at 3.
    const std::size_t count = std::min(static_cast<std::size_t>(result.n), point_cap);
    result.cx.assign(count, 0.0F);
    result.cy.assign(count, 0.0F);
    read_point_pairs(source, result.cx, result.cy);
    return result;
}

} // namespace pmtest
