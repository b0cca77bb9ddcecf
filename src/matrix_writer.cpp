#include "matrix_writer.hpp"

// Placeholder until the writer lands.
void write_distance_matrix(std::int32_t, std::int32_t, const float*, const float*) {}
