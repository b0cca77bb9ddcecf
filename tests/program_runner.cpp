/*
 * Runs a program in a fresh temporary directory and collects its exit status, signal, output and
 * the amount of input it took. A scratch directory makes its folder on construction and removes it
 * on destruction; between the two, tests write input files, run the program there and read what it
 * left. Each run redirects the standard streams through files in that folder, forks, applies the
 * requested limits in the child and waits with a deadline. Two environment variables choose the
 * program and an optional launcher placed before it, and a launcher also turns on the retries.
 */
#include "program_runner.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef PMEDIAN_PROGRAM_PATH
#error "PMEDIAN_PROGRAM_PATH must name the built program"
#endif

namespace pmtest {

namespace {

int open_or_throw(const std::filesystem::path& path, int flags)
{
    // The mode 0600 takes effect only when flags contain O_CREAT and the file is new.
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) {
        throw std::runtime_error("cannot open " + path.string());
    }
    return fd;
}

// Waits for the child for at most timeout_seconds; kills it after that.
int wait_for_child(pid_t child, int timeout_seconds, bool& timed_out)
{
    using clock = std::chrono::steady_clock;
    // A steady clock keeps the deadline right even if the system time is changed during the wait.
    const auto deadline = clock::now() + std::chrono::seconds(timeout_seconds);
    auto pause = std::chrono::microseconds(200);
    int status = 0;
    for (;;) {
        // With WNOHANG the call returns 0 while the child still runs, so the loop goes on to check
        // the deadline.
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child || (done < 0 && errno != EINTR)) {
            return status;
        }
        if (clock::now() >= deadline) {
            timed_out = true;
            ::kill(child, SIGKILL);
            // The killed child must still be reaped, or it would stay a zombie; this blocking wait
            // also puts the SIGKILL into status.
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            return status;
        }
        std::this_thread::sleep_for(pause);
        // The pause doubles from 200 microseconds to 12,800 and then stays at 20,000, so short
        // runs are noticed quickly and long ones cost little polling.
        pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
}

} // namespace

std::string program_under_test()
{
    const char* chosen = std::getenv("PMEDIAN_TEST_PROGRAM");
    // A variable that is set but empty counts as unset.
    return chosen != nullptr && *chosen != '\0' ? chosen : PMEDIAN_PROGRAM_PATH;
}

std::vector<std::string> program_launcher()
{
    std::vector<std::string> words;
    const char* launcher = std::getenv("PMEDIAN_TEST_LAUNCHER");
    std::istringstream text(launcher != nullptr ? launcher : "");
    // Words are split at white space alone; quotes have no meaning, so a launcher path cannot
    // contain a blank.
    for (std::string word; text >> word;) {
        words.push_back(word);
    }
    return words;
}

bool program_is_emulated()
{
    return !program_launcher().empty();
}

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields an empty string, the same as an empty file.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

scratch_directory::scratch_directory()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "pmedian-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so pattern holds the real directory name
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    root = pattern;
}

scratch_directory::~scratch_directory()
{
    std::error_code ignored;
    // The error_code overload reports file system errors without throwing, which a destructor must
    // not do. Symbolic links are removed themselves, not their targets.
    std::filesystem::remove_all(root, ignored);
}

void write_file(const std::filesystem::path& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void limit_address_space(std::uint64_t bytes)
{
    // Lowering the hard limit as well cannot be undone by an unprivileged process, so call this in
    // a child that is about to exec or exit.
    const rlimit limit{bytes, bytes};
    ::setrlimit(RLIMIT_AS, &limit);
}

std::uint64_t mapped_address_space()
{
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    // The first field of statm is the total mapped size in pages; 0 is returned if it cannot be
    // read.
    if (!(statm >> pages)) {
        return 0;
    }
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

void set_soft_address_space_limit(std::uint64_t bytes)
{
    rlimit limit{};
    ::getrlimit(RLIMIT_AS, &limit);
    // Only the soft limit moves, so it can be raised again later; 0 restores it to the hard limit.
    limit.rlim_cur = bytes == 0 ? limit.rlim_max : static_cast<rlim_t>(bytes);
    ::setrlimit(RLIMIT_AS, &limit);
}

void scratch_directory::write(std::string_view name, std::string_view bytes) const
{
    write_file(root / name, bytes);
}

std::string scratch_directory::read(std::string_view name) const
{
    return read_file(root / name);
}

bool scratch_directory::exists(std::string_view name) const
{
    std::error_code ignored;
    // symlink_status does not follow links, so a dangling link counts as existing.
    return std::filesystem::exists(std::filesystem::symlink_status(root / name, ignored));
}

run_result scratch_directory::run_once(const run_options& options) const
{
    const std::filesystem::path stdout_path = root / ".stdout";
    const std::filesystem::path stderr_path = root / ".stderr";
    const std::filesystem::path stdin_path = root / ".stdin";
    // An explicit program (a host tool, the plain build) runs directly; the
    // program under test through its launcher, if it has one.
    std::vector<std::string> command;
    if (options.program.empty()) {
        command = program_launcher();
        command.push_back(program_under_test());
    } else {
        command.push_back(options.program);
    }
    command.insert(command.end(), options.arguments.begin(), options.arguments.end());

    {
        // The file is made for every kind of input because it is opened below; the inner scope
        // closes the stream, so the text is on disk before the child reads it.
        std::ofstream in(stdin_path, std::ios::binary | std::ios::trunc);
        if (options.input == standard_input::text) {
            in << options.input_text;
        }
    }
    int in_fd = open_or_throw(stdin_path, O_RDONLY);
    int out_fd = open_or_throw(stdout_path, O_WRONLY | O_CREAT | O_TRUNC);
    int err_fd = open_or_throw(stderr_path, O_WRONLY | O_CREAT | O_TRUNC);

    // The read end is closed before the child starts, so the pipe is broken
    // from the program's first write on.
    int pipe_fds[2] = {-1, -1};
    if (options.output == standard_output::broken_pipe) {
        if (::pipe(pipe_fds) != 0) {
            throw std::runtime_error("pipe failed");
        }
        ::close(pipe_fds[0]);
    }
    pid_t child = ::fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    // From here to exec the child leaves only through _exit, which skips the exit handlers and the
    // stdio buffers copied from the parent.
    if (child == 0) {
        // The directory changes before exec, so a relative program path containing a slash is
        // resolved against the scratch directory.
        if (::chdir(root.c_str()) != 0) {
            ::_exit(127);
        }
        if (options.input == standard_input::closed) {
            ::close(STDIN_FILENO);
        } else {
            ::dup2(in_fd, STDIN_FILENO);
        }
        if (options.output == standard_output::closed) {
            ::close(STDOUT_FILENO);
        } else if (options.output == standard_output::broken_pipe) {
            ::dup2(pipe_fds[1], STDOUT_FILENO);
        } else {
            ::dup2(out_fd, STDOUT_FILENO);
        }
        if (pipe_fds[1] >= 0) {
            ::close(pipe_fds[1]);
        }
        // A test framework may ignore SIGPIPE or SIGXFSZ; the program gets
        // the defaults.
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGXFSZ, SIG_DFL);
        ::dup2(err_fd, STDERR_FILENO);
        // Resource limits survive exec, so they bind the launcher and the program alike.
        if (options.address_space_limit) {
            limit_address_space(*options.address_space_limit);
        }
        if (options.file_size_limit) {
            const rlimit limit{*options.file_size_limit, *options.file_size_limit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        for (const auto& entry : options.environment) {
            // The split is at the first equals sign: "A=b=c" sets A to "b=c".
            const std::size_t equals = entry.find('=');
            ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
        }
        std::vector<char*> argv;
        argv.reserve(command.size() + 1);
        for (const auto& word : command) {
            // The pointers refer to the strings in command, which must stay unchanged until exec.
            argv.push_back(const_cast<char*>(word.c_str()));
        }
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    if (pipe_fds[1] >= 0) {
        ::close(pipe_fds[1]);
    }
    run_result result;
    const int status = wait_for_child(child, options.timeout_seconds, result.timed_out);
    if (WIFEXITED(status)) {
        result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    // The child's standard input shares its file offset with in_fd, so the offset here is the
    // number of bytes read: 6 if all of "typed\n" was taken, 0 if none.
    result.input_consumed = ::lseek(in_fd, 0, SEEK_CUR);
    ::close(in_fd);
    ::close(out_fd);
    ::close(err_fd);
    result.output = read_file(stdout_path);
    result.error_output = read_file(stderr_path);
    std::filesystem::remove(stdout_path);
    std::filesystem::remove(stderr_path);
    std::filesystem::remove(stdin_path);
    return result;
}

// Under an emulator a run can fail before the program starts: the program
// writes its title first in every run, so a run that wrote nothing to an
// open standard output never reached the program. Such a run is tried again,
// at most twice, and reported on the test's standard error with what the
// emulator said. A run that timed out is never tried again: a hang is the
// program's.
run_result scratch_directory::run(const run_options& options) const
{
    // Empty output is a sign of a failed start only when standard output goes to the file; closed
    // or broken, it is empty in every run.
    const bool may_retry =
        options.program.empty() && program_is_emulated() && options.output == standard_output::file;
    run_result result = run_once(options);
    for (int retry = 1; retry <= 2 && may_retry && !result.timed_out && result.output.empty();
         ++retry) {
        std::fprintf(stderr,
                     "note: the emulator did not start the program (status %d, signal %d): "
                     "%s; running it again\n",
                     result.exit_status, result.signal, result.error_output.c_str());
        // The new result replaces the old one, so the caller sees only the last of at most three
        // runs.
        result = run_once(options);
    }
    return result;
}

} // namespace pmtest
