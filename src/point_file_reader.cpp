#include "point_file_reader.hpp"

#include "driver.hpp"

// Placeholder until the number forms land.
void read_point_file(std::int32_t& n, std::int32_t& p, float*& cx, float*& cy)
{
    n = 0;
    p = 0;
    cx = nullptr;
    cy = nullptr;
    fail_with_pause("\nArquivo de dados 'pmedian.txt' nao pode ser aberto.\n");
}
