// The files users already have, timed side by side: checking a matrix file
// against its points (verify_matrix_file) beside writing that file, and
// reading it back (read_matrix_file), in one run, round after round.
//
//   matrix_files_bench [--points=FILE] [--program=PATH] [--rounds=R] [--dir=DIR]
//
// Each round, in an order that turns by one place every round (so that the
// system's writing back of the large file before falls on each case in
// turn):
//   program  the program writing pmedian.dat in DIR from FILE (with
//            --program; a fresh file: the old one is removed first, outside
//            the timed span);
//   write    the library's write_matrix_file of the same file, the
//            program's writer without its start and its point file;
//   verify   verify_matrix_file of that file, which the page cache holds;
//   read     read_matrix_file of it into an array touched beforehand.
// Prints every round, then the medians, verify / program (or / write), and
// the read's rate in GB/s of file; the load average before and after.
// FILE defaults to usa13509.txt in PMEDIAN_DATA_DIR (1.25 GB of matrix
// file). Figures only; nothing here passes or fails.
#include <distance_matrix/distance_matrix.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#if defined(__unix__)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#define PMEDIAN_BENCH_SPAWN 1
#else
#define PMEDIAN_BENCH_SPAWN 0
#endif

namespace {

namespace dm = distance_matrix;
namespace fs = std::filesystem;

struct options {
    std::string points;
    std::string program;
    std::string dir = "matrix-files-bench";
    int rounds = 7;
};

std::string option_value(std::string_view argument, std::string_view name)
{
    if (argument.substr(0, name.size()) == name) {
        return std::string(argument.substr(name.size()));
    }
    return {};
}

options parse(int argc, char** argv)
{
    options chosen;
    const char* data = std::getenv("PMEDIAN_DATA_DIR");
    chosen.points = (fs::path(data != nullptr ? data : "../shared/data") / "usa13509.txt").string();
    for (int k = 1; k < argc; ++k) {
        const std::string_view argument = argv[k];
        if (std::string value = option_value(argument, "--points="); !value.empty()) {
            chosen.points = value;
        } else if (value = option_value(argument, "--program="); !value.empty()) {
            chosen.program = value;
        } else if (value = option_value(argument, "--rounds="); !value.empty()) {
            chosen.rounds = std::max(1, std::atoi(value.c_str()));
        } else if (value = option_value(argument, "--dir="); !value.empty()) {
            chosen.dir = value;
        } else {
            std::fprintf(stderr, "unknown argument %s\n", argv[k]);
            std::exit(2);
        }
    }
    return chosen;
}

std::string load_average()
{
    std::ifstream file("/proc/loadavg");
    std::string one;
    std::string five;
    std::string fifteen;
    if (!(file >> one >> five >> fifteen)) {
        return "unknown";
    }
    return one + " " + five + " " + fifteen;
}

double seconds_of(const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs the program in dir with standard input and output on /dev/null.
void run_program(const std::string& program, const fs::path& dir)
{
#if PMEDIAN_BENCH_SPAWN
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const fs::path here = fs::current_path();
    fs::current_path(dir);
    pid_t child = 0;
    std::string name = program;
    char* arguments[] = {name.data(), nullptr};
    if (posix_spawn(&child, program.c_str(), &actions, nullptr, arguments, environ) == 0) {
        int status = 0;
        (void)waitpid(child, &status, 0);
    }
    fs::current_path(here);
    posix_spawn_file_actions_destroy(&actions);
#else
    (void)program;
    (void)dir;
#endif
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

struct timed_case {
    std::string name;
    std::function<void()> run;
    std::function<void()> prepare; // outside the timed span
    std::vector<double> seconds;
};

} // namespace

int main(int argc, char** argv)
{
    const options chosen = parse(argc, argv);
    dm::point_set points;
    if (points.read_file(chosen.points.c_str()) != dm::status::ok) {
        std::fprintf(stderr, "cannot read the points of %s\n", chosen.points.c_str());
        return 2;
    }
    const fs::path dir = fs::absolute(chosen.dir);
    fs::create_directories(dir);
    fs::copy_file(chosen.points, dir / "pmedian.txt", fs::copy_options::overwrite_existing);
    const std::string matrix = (dir / "pmedian.dat").string();
    if (points.write_matrix_file(matrix.c_str()) != dm::status::ok) {
        std::fprintf(stderr, "cannot write %s\n", matrix.c_str());
        return 2;
    }
    const auto file_bytes = static_cast<double>(fs::file_size(matrix));
    std::vector<double> values(points.pairs());
    std::fill(values.begin(), values.end(), 0.0); // every page touched before the timing

    const std::time_t now = std::time(nullptr);
    char date[64];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    std::printf("%s; %s: n = %d, %llu lines, %.0f bytes of matrix file; vector level %s; "
                "load average %s\n",
                date, chosen.points.c_str(), points.n(),
                static_cast<unsigned long long>(points.pairs() + 1), file_bytes,
                dm::simd_level_name(), load_average().c_str());

    bool failed = false;
    std::vector<timed_case> cases;
    if (!chosen.program.empty() && PMEDIAN_BENCH_SPAWN) {
        cases.push_back({"program",
                         [&] { run_program(chosen.program, dir); },
                         [&] { fs::remove(matrix); },
                         {}});
    }
    cases.push_back({"write",
                     [&] { failed |= points.write_matrix_file(matrix.c_str()) != dm::status::ok; },
                     [&] { fs::remove(matrix); },
                     {}});
    cases.push_back({"verify",
                     [&] {
                         dm::matrix_check report;
                         failed |= dm::verify_matrix_file(points, matrix.c_str(), report) !=
                                       dm::status::ok ||
                                   !report.identical;
                     },
                     {},
                     {}});
    cases.push_back({"read",
                     [&] {
                         std::int32_t n = 0;
                         std::int32_t p = 0;
                         failed |= dm::read_matrix_file(matrix.c_str(), values.data(),
                                                        values.size(), n, p) != dm::status::ok;
                     },
                     {},
                     {}});

    for (int round = 0; round < chosen.rounds; ++round) {
        std::printf("round %d:", round + 1);
        for (std::size_t k = 0; k < cases.size(); ++k) {
            timed_case& c = cases[(k + static_cast<std::size_t>(round)) % cases.size()];
            if (c.prepare) {
                c.prepare();
            }
            c.seconds.push_back(seconds_of(c.run));
            std::printf(" %s %.3f s", c.name.c_str(), c.seconds.back());
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    if (failed) {
        std::printf("a call failed or a check found a difference: the figures mean nothing\n");
        return 1;
    }

    std::printf("medians of %d rounds:", chosen.rounds);
    for (const timed_case& c : cases) {
        std::printf(" %s %.3f s", c.name.c_str(), median(c.seconds));
    }
    const double verify = median(cases[cases.size() - 2].seconds);
    const double read = median(cases.back().seconds);
    const double writer = median(cases.front().seconds);
    std::printf("\nverify / %s %.2f; read %.2f GB/s of file on one core; load average %s\n",
                cases.front().name.c_str(), verify / writer, file_bytes / read / 1e9,
                load_average().c_str());
    return 0;
}
