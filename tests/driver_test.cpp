// The frame of every run: title first, exit status 1, CR LF on the console,
// the pause of the open failures, and arguments that change nothing.
#include "program_runner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using pmtest::run_options;
using pmtest::scratch_directory;
using pmtest::standard_input;
using pmtest::title_bytes;

const std::string missing_point_file_output =
    std::string(title_bytes) + "\r\nArquivo de dados 'pmedian.txt' nao pode ser aberto.\r\n";

TEST(DriverSuccessfulRun, WritesOnlyTheTitleAndExitsWithOne)
{
    scratch_directory dir;
    dir.write("pmedian.txt", "3 1\n0 0\n3 4\n6 8\n");
    const auto result = dir.run();
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.output, title_bytes);
    EXPECT_EQ(result.error_output, "");
    EXPECT_EQ(result.input_consumed, 0);
}

TEST(DriverSuccessfulRun, ArgumentsChangeNothing)
{
    scratch_directory plain;
    scratch_directory with_arguments;
    for (const auto* dir : {&plain, &with_arguments}) {
        dir->write("pmedian.txt", "4 2\n0 0\n3 4\n6 8\n1.5 -2.25\n");
    }
    const auto plain_result = plain.run();
    run_options options;
    options.arguments = {"--help", "-o", "other.dat", "pmedian.txt"};
    const auto argument_result = with_arguments.run(options);
    EXPECT_EQ(argument_result.exit_status, 1);
    EXPECT_EQ(argument_result.output, plain_result.output);
    EXPECT_EQ(with_arguments.read("pmedian.dat"), plain.read("pmedian.dat"));
    EXPECT_FALSE(with_arguments.exists("other.dat"));
}

// Without a point file the run pauses for one character; what standard input
// holds decides only whether the pause returns at once.
TEST(DriverPause, MissingPointFileWithEveryKindOfInput)
{
    struct row {
        const char* what;
        standard_input input;
        const char* text;
        std::int64_t consumed;
    };
    const row rows[] = {
        {"empty input", standard_input::empty_file, "", 0},
        // The pause reads once; at exit the C library hands back what it
        // buffered beyond the one character it took.
        {"input with text", standard_input::text, "abc\ndef\n", 1},
        {"closed input", standard_input::closed, "", 0},
    };
    for (const auto& r : rows) {
        scratch_directory dir;
        run_options options;
        options.input = r.input;
        options.input_text = r.text;
        const auto result = dir.run(options);
        EXPECT_EQ(result.exit_status, 1) << r.what;
        EXPECT_EQ(result.output, missing_point_file_output) << r.what;
        EXPECT_EQ(result.error_output, "") << r.what;
        if (r.input != standard_input::closed) {
            EXPECT_EQ(result.input_consumed, r.consumed) << r.what;
        }
        EXPECT_FALSE(dir.exists("pmedian.dat")) << r.what;
    }
}

// On a terminal the message must be on the screen while the program waits:
// read it from the terminal before giving the program its character.
TEST(DriverPause, MessageIsVisibleOnATerminalBeforeTheWait)
{
    scratch_directory dir;
    std::vector<std::string> command = pmtest::program_launcher();
    command.push_back(pmtest::program_under_test());
    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    for (auto& word : command) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    int input_pipe[2];
    ASSERT_EQ(pipe(input_pipe), 0);
    int terminal = -1;
    const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(input_pipe[0], STDIN_FILENO);
        close(input_pipe[1]);
        if (chdir(dir.path().c_str()) != 0) {
            _exit(127);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(input_pipe[0]);

    std::string screen;
    const std::string expected_end = "nao pode ser aberto.";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (screen.find(expected_end) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd ready{terminal, POLLIN, 0};
        if (poll(&ready, 1, 100) > 0) {
            char chunk[256];
            const ssize_t got = read(terminal, chunk, sizeof chunk);
            if (got <= 0) {
                break;
            }
            screen.append(chunk, static_cast<std::size_t>(got));
        }
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the program did not wait";
    ASSERT_EQ(write(input_pipe[1], "\n", 1), 1);
    close(input_pipe[1]);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(terminal);
    // The terminal itself may translate line ends, so compare the text only.
    EXPECT_NE(screen.find("Determinacao de Matriz de Distancias"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Arquivo de dados 'pmedian.txt' nao pode ser aberto."), std::string::npos)
        << screen;
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

} // namespace
