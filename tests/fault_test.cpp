// Faults around the program made to happen: a console that cannot be written,
// a point file whose header promises far more points than it holds, and the
// limits the system sets a process (file size, address space).
#include "program_runner.hpp"
#include "real_point_sets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace {

using pmtest::run_options;
using pmtest::run_result;
using pmtest::scratch_directory;
using pmtest::standard_input;
using pmtest::standard_output;

struct scenario {
    const char* what;
    const char* points;                                    // nullptr: no point file
    std::function<void(const scratch_directory&)> prepare; // before the run
};

struct outcome {
    run_result result;
    bool matrix_exists = false;
    std::string matrix;
};

outcome run_scenario(const scenario& s, standard_output output)
{
    scratch_directory directory;
    if (s.points != nullptr) {
        directory.write("pmedian.txt", s.points);
    }
    if (s.prepare) {
        s.prepare(directory);
    }
    run_options options;
    options.input = standard_input::text;
    options.input_text = "x\n";
    options.output = output;
    outcome o;
    o.result = directory.run(options);
    o.matrix_exists = directory.exists("pmedian.dat");
    if (o.matrix_exists && std::filesystem::is_regular_file(directory.path() / "pmedian.dat")) {
        o.matrix = directory.read("pmedian.dat");
    }
    return o;
}

const scenario success = {"success", "3 1\n0 0\n3 4\n6 8\n", nullptr};
const scenario no_point_file = {"no point file: pause", nullptr, nullptr};
const scenario full_device = {
    "matrix file on a full device: pause", "3 1\n0 0\n3 4\n6 8\n", [](const scratch_directory& d) {
        std::filesystem::create_symlink("/dev/full", d.path() / "pmedian.dat");
    }};
// The run ends in the square root while the matrix file is open.
const scenario open_matrix = {"not-a-number pair", "3 1\n0 0\n1e39 0\n1e39 0\n", nullptr};

// A console that takes no text changes nothing but the console: the run
// still ends with status 1 (not by a signal), pauses where it pauses, and
// leaves the matrix file exactly as a run with a working console does.
void expect_console_fault_changes_nothing(standard_output output,
                                          std::initializer_list<scenario> scenarios)
{
    for (const scenario& s : scenarios) {
        SCOPED_TRACE(s.what);
        const outcome reference = run_scenario(s, standard_output::file);
        const outcome faulty = run_scenario(s, output);
        EXPECT_EQ(faulty.result.signal, 0);
        EXPECT_EQ(faulty.result.exit_status, 1);
        EXPECT_EQ(faulty.result.error_output, "");
        EXPECT_EQ(faulty.result.input_consumed, reference.result.input_consumed);
        EXPECT_EQ(faulty.matrix_exists, reference.matrix_exists);
        EXPECT_EQ(faulty.matrix, reference.matrix);
    }
}

TEST(FaultConsole, StandardOutputClosed)
{
    expect_console_fault_changes_nothing(standard_output::closed,
                                         {success, no_point_file, full_device});
}

// With standard output closed the matrix file takes descriptor 1, and the
// console text that the end of the run flushes would land in it, unless the
// program gives the closed descriptor a place of its own first.
TEST(FaultConsole, StandardOutputClosedWhileTheMatrixFileIsOpen)
{
    expect_console_fault_changes_nothing(standard_output::closed, {open_matrix});
}

// Every console write to a broken pipe raises SIGPIPE, which would end the
// run by a signal and skip the pause and the matrix file.
TEST(FaultConsole, StandardOutputABrokenPipe)
{
    expect_console_fault_changes_nothing(standard_output::broken_pipe,
                                         {success, no_point_file, full_device, open_matrix});
}

// The header says 5000 points and the file holds three: the run goes to its
// end with the other 4997 at the origin. The three points lie 5 from the
// origin and 6, 8 and 10 from each other, so every line has a known text.
TEST(FaultShortPointFile, MissingPointsAreAtTheOrigin)
{
    constexpr std::uint64_t n = 5000;
    scratch_directory directory;
    directory.write("pmedian.txt", "5000 1\n3 4\n-3 4\n3 -4\n");
    const run_result result = directory.run();
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.output, pmtest::title_bytes);

    const std::filesystem::path matrix = directory.path() / "pmedian.dat";
    const std::string header = "5000 1\r\n";
    constexpr std::uint64_t pairs = n * (n - 1) / 2;
    ASSERT_EQ(std::filesystem::file_size(matrix), header.size() + 13 * pairs);

    auto expected_text = [](std::uint64_t i, std::uint64_t j) -> const char* {
        if (i == 0 && j == 1) {
            return "    6.00000\r";
        }
        if (i == 0 && j == 2) {
            return "    8.00000\r";
        }
        if (i == 1 && j == 2) {
            return "   10.00000\r";
        }
        return i < 3 ? "    5.00000\r" : "    0.00000\r";
    };
    std::ifstream in(matrix, std::ios::binary);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line + "\n", header);
    std::uint64_t wrong = 0;
    std::uint64_t count = 0;
    for (std::uint64_t i = 0; i + 1 < n; ++i) {
        for (std::uint64_t j = i + 1; j < n; ++j) {
            if (!std::getline(in, line)) {
                FAIL() << "the file ends before pair (" << i << ", " << j << ")";
            }
            ++count;
            if (line != expected_text(i, j) && wrong++ < 5) {
                ADD_FAILURE() << "pair (" << i << ", " << j << "): [" << line << "]";
            }
        }
    }
    EXPECT_EQ(count, pairs);
    EXPECT_EQ(wrong, 0U);
    EXPECT_FALSE(std::getline(in, line)) << "a line after the last pair";
}

// The points of a matrix of n (n - 1) / 2 lines, spread over a few hundred
// units so that the lines differ.
std::string spread_points(int n)
{
    std::string text = std::to_string(n) + " 1\n";
    for (int i = 0; i < n; ++i) {
        text += std::to_string(i * 37 % 601) + ' ' + std::to_string(i * 53 % 499) + '\n';
    }
    return text;
}

std::string console(std::string_view message)
{
    std::string text(pmtest::title_bytes);
    for (const char c : message) {
        text += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    return text;
}

// A write past the file-size limit fails with EFBIG after the system raises
// SIGXFSZ, whose default action ends the process on the spot: no message, no
// pause, a torn last line. The run must end as on a full disk instead, its
// file what reached it up to the limit. The limit applies to the console's
// file as well, which the title and the message fit.
TEST(FaultFileSizeLimit, WritingStopsWithTheMessageOfAFailedWrite)
{
    if (pmtest::program_is_emulated()) {
        GTEST_SKIP() << pmtest::emulated_skip_reason;
    }
    struct limit_case {
        const char* what;
        int n;
        std::uint64_t limit;
    };
    const limit_case cases[] = {
        {"one writing thread", 200, 4096},
        {"two writing threads", 2000, std::uint64_t{1} << 20},
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_directory directory;
        directory.write("pmedian.txt", spread_points(c.n));
        run_options options;
        options.input = standard_input::text;
        options.input_text = "x\n";
        const run_result unlimited = directory.run(options);
        ASSERT_EQ(unlimited.output, pmtest::title_bytes);
        const std::string whole = directory.read("pmedian.dat");
        ASSERT_GT(whole.size(), c.limit);

        options.file_size_limit = c.limit;
        const run_result limited = directory.run(options);
        EXPECT_EQ(limited.signal, 0);
        EXPECT_EQ(limited.exit_status, 1);
        EXPECT_EQ(limited.output,
                  console("\nArquivo da matriz 'pmedian.dat' nao pode ser gravado.\n"));
        EXPECT_GT(limited.input_consumed, 0) << "no pause";
        const std::string cut = directory.read("pmedian.dat");
        EXPECT_FALSE(cut.empty());
        EXPECT_LE(cut.size(), c.limit);
        EXPECT_EQ(cut, whole.substr(0, cut.size()));
    }
}

// The texts a run under an address-space limit may end with after the
// title: none (the matrix complete), or the message of what the limit
// refused, in the order the run asks for memory: the point file's stream,
// the coordinates, the matrix file's stream, the blocks of lines.
std::vector<std::string> memory_limit_endings(std::int32_t n)
{
    const std::string count = std::to_string(n);
    return {console(""),
            console("\nArquivo de dados 'pmedian.txt' nao pode ser aberto.\n"),
            console("\n >>> Memoria insuficiente para cx[" + count + "]."),
            console("\n >>> Memoria insuficiente para cy[" + count + "]."),
            console("\nArquivo da matriz 'pmedian.dat' nao pode ser aberto.\n"),
            console("\nMemoria insuficiente para gravar a matriz 'pmedian.dat'.\n")};
}

// Runs the program on points under each address-space limit from lowest to
// highest, lowest + step, ... Every run the program itself starts ends with
// status 1, the title and one of memory_limit_endings; the matrix file is
// the whole matrix after success and the header alone when the blocks were
// refused. Below some limit the system cannot start the program at all: the
// loader or the C library's own start-up fails before the program runs, by
// SIGSEGV or status 127, with nothing written. Such runs must all lie below
// the first run that started. Prints the lowest limit at which the program
// started and the lowest at which it wrote the whole matrix.
void expect_every_limit_ends_the_run(const std::string& points, std::int32_t n,
                                     std::uint64_t lowest, std::uint64_t highest,
                                     std::uint64_t step)
{
    scratch_directory directory;
    directory.write("pmedian.txt", points);
    run_options options;
    options.input = standard_input::text;
    options.input_text = "x\n";
    ASSERT_EQ(directory.run(options).output, pmtest::title_bytes);
    const std::string whole = directory.read("pmedian.dat");
    const std::string header = whole.substr(0, whole.find('\n') + 1);
    const std::vector<std::string> endings = memory_limit_endings(n);

    std::uint64_t first_started = 0;
    std::uint64_t first_whole = 0;
    for (std::uint64_t limit = lowest; limit <= highest; limit += step) {
        SCOPED_TRACE("address-space limit " + std::to_string(limit));
        std::filesystem::remove(directory.path() / "pmedian.dat");
        options.address_space_limit = limit;
        const run_result result = directory.run(options);
        const bool matrix_exists = directory.exists("pmedian.dat");
        if (result.output.empty() && !matrix_exists &&
            (result.signal == SIGSEGV || result.exit_status == 127) && first_started == 0) {
            continue;
        }
        if (first_started == 0) {
            first_started = limit;
        }
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_NE(std::find(endings.begin(), endings.end(), result.output), endings.end())
            << "console: " << result.output;
        if (result.output == pmtest::title_bytes) {
            EXPECT_TRUE(directory.read("pmedian.dat") == whole) << "the matrix is not whole";
            first_whole = first_whole == 0 ? limit : first_whole;
        } else if (result.output == endings.back()) {
            EXPECT_EQ(directory.read("pmedian.dat"), header);
        }
        if (::testing::Test::HasFailure()) {
            break; // the first limit that fails tells enough
        }
    }
    EXPECT_NE(first_started, 0U) << "the program never started";
    std::printf("n = %d: started from a limit of %.2f MB on, the whole matrix from %.2f MB on\n", n,
                static_cast<double>(first_started) / 1e6, static_cast<double>(first_whole) / 1e6);
}

// An address-space limit refuses the writer's blocks of lines (4.2 to 10.5 MB
// of address space by n) over a wide range, and there the run ended by
// SIGABRT, the title still in the console's buffer: from about 2.5 to 6 MB
// at n = 3 and from 3 to 12 MB with fl3795.
TEST(FaultMemoryLimit, SmallSetUnderEveryLimit)
{
    if (!pmtest::address_space_limit_usable) {
        GTEST_SKIP() << pmtest::address_space_limit_skip_reason;
    }
    if (pmtest::program_is_emulated()) {
        GTEST_SKIP() << pmtest::emulated_skip_reason;
    }
    constexpr std::uint64_t mebibyte = std::uint64_t{1} << 20;
    expect_every_limit_ends_the_run("3 1\n0 0\n3 4\n1 1\n", 3, mebibyte, 10 * mebibyte,
                                    mebibyte / 16);
}

TEST(FaultMemoryLimit, RealSetUnderEveryLimit)
{
    if (!pmtest::address_space_limit_usable) {
        GTEST_SKIP() << pmtest::address_space_limit_skip_reason;
    }
    if (pmtest::program_is_emulated()) {
        GTEST_SKIP() << pmtest::emulated_skip_reason;
    }
    const std::filesystem::path path = pmtest::real_point_set_path("fl3795.txt");
    if (!pmtest::have_real_point_set(path)) {
        return;
    }
    constexpr std::uint64_t mebibyte = std::uint64_t{1} << 20;
    expect_every_limit_ends_the_run(pmtest::read_file(path), 3795, mebibyte, 16 * mebibyte,
                                    mebibyte / 2);
}

} // namespace
