// A small client of the shared library for the tests of the thread rules:
//
//   thread_probe [n]
//
// prints "budget B", B = dm_thread_count(); with n, then writes the matrix
// file of n points on a grid to probe.dat in the current folder and prints
// "threads T", the threads the process has after the write (the library's
// pool keeps its workers, so T - 1 of them wrote beside this one), and the
// budget again. Linux only (/proc/self/status).
#include <distance_matrix/distance_matrix.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

int threads_of_this_process()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::atoi(line.c_str() + 8);
        }
    }
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    std::printf("budget %d\n", static_cast<int>(dm_thread_count()));
    if (argc < 2) {
        return 0;
    }
    const int n = std::atoi(argv[1]);
    std::vector<float> x;
    std::vector<float> y;
    for (int i = 0; i < n; ++i) {
        const int row = i / 100; // a grid of 100 columns
        x.push_back(static_cast<float>(i % 100));
        y.push_back(static_cast<float>(row));
    }
    dm_points* points = nullptr;
    if (dm_points_from_xy(n, 1, x.data(), y.data(), &points) != DM_OK ||
        dm_write_matrix_file(points, "probe.dat") != DM_OK) {
        return 1;
    }
    dm_free_points(points);
    std::printf("threads %d\nbudget %d\n", threads_of_this_process(),
                static_cast<int>(dm_thread_count()));
    return 0;
}
