// The square root's iteration as the tests watch it: the same iteration as
// newton_sqrt() (newton_sqrt_iteration.hpp), reporting what it did.
#pragma once

namespace pmtest {

// newton_sqrt with the domain failure as a value: in_domain is false for a
// negative or not-a-number x (root is then a quiet NaN).
struct checked_root {
    float root;
    bool in_domain;
};
checked_root newton_sqrt_checked(float x);

// The same routine reporting how many passes it made (0 for a zero argument
// and outside the domain), for tests that pin the iteration count.
float newton_sqrt_counting_passes(float x, int& passes);

// The same routine calling observer(context, y, e) after every pass, for tests
// that follow the iteration pass by pass.
using newton_pass_observer = void (*)(void* context, float y, float e);
float newton_sqrt_observed(float x, newton_pass_observer observer, void* context);

} // namespace pmtest
