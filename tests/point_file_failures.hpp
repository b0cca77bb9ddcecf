// The ways reading a point file can fail, made to happen, for the reader's own
// tests and for the library's, which must report the same outcome through its
// interfaces: one table of files and one of memory limits. Plain C++17, as
// the library's tests are compiled.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

namespace pmtest {

// What a read of the file must report, in words both layers map to their own
// status values.
enum class point_file_outcome {
    read, // not a failure: a short file leaves the missing coordinates 0
    cannot_open,
    cannot_read,
    bad_header,
    negative_count,
};

struct point_file_case {
    const char* what;
    void (*prepare)(const std::filesystem::path& file); // makes the file, or not
    point_file_outcome expected;
    std::int32_t n; // n and p as the read leaves them
    std::int32_t p;
};

inline void write_point_text(const std::filesystem::path& file, std::string_view text)
{
    std::ofstream(file, std::ios::binary)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Every failure of the point file, and the short file that is none. Opening
// /proc/self/mem succeeds but reading its first page fails.
inline const std::vector<point_file_case>& point_file_cases()
{
    static const std::vector<point_file_case> cases = {
        {"missing", [](const std::filesystem::path&) {}, point_file_outcome::cannot_open, 0, 0},
        {"a directory",
         [](const std::filesystem::path& f) { std::filesystem::create_directory(f); },
         point_file_outcome::cannot_open, 0, 0},
        {"opens but fails to read",
         [](const std::filesystem::path& f) {
             std::filesystem::create_symlink("/proc/self/mem", f);
         },
         point_file_outcome::cannot_read, 0, 0},
        {"empty", [](const std::filesystem::path& f) { write_point_text(f, ""); },
         point_file_outcome::bad_header, 0, 0},
        {"no header", [](const std::filesystem::path& f) { write_point_text(f, "abc"); },
         point_file_outcome::bad_header, 0, 0},
        {"only n", [](const std::filesystem::path& f) { write_point_text(f, "12"); },
         point_file_outcome::bad_header, 0, 0},
        {"p not a number", [](const std::filesystem::path& f) { write_point_text(f, "5 x\n"); },
         point_file_outcome::bad_header, 0, 0},
        {"negative count",
         [](const std::filesystem::path& f) { write_point_text(f, "-3 7\n0 0\n"); },
         point_file_outcome::negative_count, -3, 7},
        {"short file", [](const std::filesystem::path& f) { write_point_text(f, "4 2\n1 2\n"); },
         point_file_outcome::read, 4, 2},
    };
    return cases;
}

// Headers whose coordinates do not fit under an address-space limit of
// memory_limit: 40,000,000 points take 160 MB an axis, so x fits and y does
// not; 2,147,483,647 points take 8 GB, which never fits.
inline constexpr std::uint64_t memory_limit = 256ULL * 1024U * 1024U;

struct memory_case {
    const char* bytes;
    std::int32_t n;
    std::int32_t p;
    bool x_fits; // false: the read fails on x, else on y
};

inline constexpr memory_case memory_cases[] = {
    {"40000000 3\n", 40000000, 3, true},
    {"2147483647 3\n", 2147483647, 3, false},
};

} // namespace pmtest
