// What the library's other interface units take from the C++ interface: the
// one translation of the units' outcomes into the public status values.
#pragma once

#include <distance_matrix/distance_matrix.hpp>

#include "base/outcome.hpp"

namespace distance_matrix::detail {

// The public status of an outcome, each outcome its own status.
status status_of(outcome value);

} // namespace distance_matrix::detail
