/*
 * Returns a fixed result outside the domain, and otherwise runs the iteration with a callback that
 * does nothing.
 */
#include "square_root/newton_sqrt.hpp"

#include "square_root/newton_sqrt_iteration.hpp"

namespace distance_matrix::detail {

float newton_sqrt(float x)
{
    if (!newton_iteration::in_domain(x)) {
        return newton_iteration::outside_domain_result;
    }
    return newton_iteration::iterate(x, [](float, float) {});
}

} // namespace distance_matrix::detail
