/*
 * Hands the shared iterate() a different callback for each probe, so what is watched differs but
 * the root does not; arguments failing in_domain() skip the iteration.
 */
#include "newton_sqrt_probes.hpp"

#include "square_root/newton_sqrt_iteration.hpp"

namespace pmtest {

using namespace distance_matrix::detail::newton_iteration;

checked_root newton_sqrt_checked(float x)
{
    if (!in_domain(x)) {
        return {outside_domain_result, false};
    }
    return {iterate(x, [](float, float) {}), true};
}

float newton_sqrt_counting_passes(float x, int& passes)
{
    // Cleared before the domain test, so a rejected argument reports 0 passes.
    passes = 0;
    if (!in_domain(x)) {
        return outside_domain_result;
    }
    return iterate(x, [&passes](float, float) { ++passes; });
}

float newton_sqrt_observed(float x, newton_pass_observer observer, void* context)
{
    if (!in_domain(x)) {
        return outside_domain_result;
    }
    return iterate(x, [observer, context](float y, float e) { observer(context, y, e); });
}

} // namespace pmtest
