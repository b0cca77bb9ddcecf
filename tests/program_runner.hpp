// Runs the built program as a child process in a scratch directory, the way a
// user does, and reports what it printed, its exit status and the files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pmtest {

// What standard input of the child is.
enum class standard_input { empty_file, closed, text };

// What standard output of the child is: a file that the result reports, no
// open descriptor at all, or a pipe whose read end is already closed (every
// write fails with EPIPE and raises SIGPIPE, whose action is the default).
enum class standard_output { file, closed, broken_pipe };

// Whether a lowered address-space limit can be tested. AddressSanitizer
// reserves terabytes of address space for its shadow memory at start-up, so a
// sanitized program dies before main under any limit that makes an
// allocation fail; the sanitizer build skips those tests.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool address_space_limit_usable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool address_space_limit_usable = false;
#else
inline constexpr bool address_space_limit_usable = true;
#endif
#else
inline constexpr bool address_space_limit_usable = true;
#endif
inline constexpr const char* address_space_limit_skip_reason =
    "AddressSanitizer cannot start under a lowered address-space limit";

// The program under test: PMEDIAN_TEST_PROGRAM from the environment when set
// (a build for another platform), else the program built beside the tests.
std::string program_under_test();

// The command that runs the program under test, from PMEDIAN_TEST_LAUNCHER
// (words separated by blanks, such as an emulator and its options); empty
// when the program runs directly.
std::vector<std::string> program_launcher();

// Whether the program under test runs through a launcher. Tests of what only
// a native Linux process can show (signals, resource limits, /proc) skip then.
bool program_is_emulated();
inline constexpr const char* emulated_skip_reason =
    "the program under test runs under an emulator, where this cannot be arranged";

struct run_options {
    standard_input input = standard_input::empty_file;
    std::string input_text; // for standard_input::text
    standard_output output = standard_output::file;
    std::optional<std::uint64_t> address_space_limit; // RLIMIT_AS in bytes
    // RLIMIT_FSIZE in bytes, for every file the child writes, its standard
    // output and error included; SIGXFSZ, raised at a write past it, has its
    // default action (ending the process).
    std::optional<std::uint64_t> file_size_limit;
    std::string program;                  // defaults to program_under_test(), through its launcher
    std::vector<std::string> arguments;   // after the program name
    int timeout_seconds = 600;            // then the child is killed and timed_out is set
    std::vector<std::string> environment; // "NAME=value" entries set for the child alone
};

struct run_result {
    int exit_status = -1; // -1 when the child did not exit normally
    int signal = 0;       // the terminating signal, if any
    bool timed_out = false;
    std::string output; // standard output, byte for byte
    std::string error_output;
    std::int64_t input_consumed = 0; // bytes of standard input read by the child
};

// A fresh directory that is removed with its contents when this goes away.
class scratch_directory {
  public:
    scratch_directory();
    ~scratch_directory();
    scratch_directory(const scratch_directory&) = delete;
    scratch_directory& operator=(const scratch_directory&) = delete;

    const std::filesystem::path& path() const { return root; }
    void write(std::string_view name, std::string_view bytes) const;
    std::string read(std::string_view name) const;
    bool exists(std::string_view name) const;

    run_result run(const run_options& options = {}) const;

  private:
    run_result run_once(const run_options& options) const;

    std::filesystem::path root;
};

std::string read_file(const std::filesystem::path& path);

// Creates or replaces the file with exactly these bytes.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Lowers this process's address-space limit (RLIMIT_AS) to bytes, so that
// larger allocations fail; for child processes of a test. See
// address_space_limit_usable.
void limit_address_space(std::uint64_t bytes);

// The address space this process has mapped, in bytes (Linux's
// /proc/self/statm); 0 where that is unknown.
std::uint64_t mapped_address_space();

// Sets the soft address-space limit alone, which the process may raise again
// up to the hard one: bytes, or the hard limit when bytes is 0.
void set_soft_address_space_limit(std::uint64_t bytes);

// The title line exactly as the program writes it.
inline constexpr std::string_view title_bytes = "Determinacao de Matriz de Distancias\r\n";

} // namespace pmtest
