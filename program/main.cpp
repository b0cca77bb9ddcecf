#include "driver.hpp"

// Arguments and environment are ignored: the program has no options.
int main()
{
    init_standard_streams();
    init_floating_point();
    console_write(program_title);
    build_distance_matrix();
    end_process();
}
