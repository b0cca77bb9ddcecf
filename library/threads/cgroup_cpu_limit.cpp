#include "threads/cgroup_cpu_limit.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <exception>
#include <limits>
#include <vector>

namespace distance_matrix::detail {

namespace {

// The file's bytes; empty when it cannot be read. Throws std::bad_alloc.
// By the C library's streams: a program's first C++ stream builds its
// locale, which cost more than all the reading here.
std::string file_text(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return {};
    }
    std::string text;
    char chunk[4096];
    for (std::size_t got = 0; (got = std::fread(chunk, 1, sizeof chunk, file)) != 0;) {
        text.append(chunk, got);
    }
    (void)std::fclose(file);
    return text;
}

std::string_view trimmed(std::string_view text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// The fields of text separated by single characters separator.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(separator, start);
        fields.push_back(text.substr(start, end - start));
        if (end == std::string_view::npos) {
            return fields;
        }
        start = end + 1;
    }
}

// A whole text as a decimal integer, optionally negative.
bool whole_integer(std::string_view text, long long& value)
{
    const char* end = text.data() + text.size();
    const auto parsed = std::from_chars(text.data(), end, value);
    return !text.empty() && parsed.ec == std::errc() && parsed.ptr == end;
}

bool holds(const std::vector<std::string_view>& list, std::string_view item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

// mountinfo writes a blank, a tab, a line end and a backslash of a path as
// a backslash and three octal digits.
std::string unescaped(std::string_view field)
{
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string text;
    for (std::size_t k = 0; k < field.size(); ++k) {
        if (field[k] == '\\' && field.size() - k >= 4 && octal(field[k + 1]) &&
            octal(field[k + 2]) && octal(field[k + 3])) {
            text += static_cast<char>((field[k + 1] - '0') * 64 + (field[k + 2] - '0') * 8 +
                                      (field[k + 3] - '0'));
            k += 3;
        } else {
            text += field[k];
        }
    }
    return text;
}

// Where a hierarchy's cgroups appear: the folder of its mount and the
// cgroup path that folder shows (its root; "/" but in some containers).
struct hierarchy_mount {
    bool found = false;
    std::string point;
    std::string root;
};

// The mount of cgroup v2 (v1 false) or of the v1 cpu controller in
// mountinfo: "ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [TAGS...] - TYPE
// SOURCE SUPER_OPTIONS".
hierarchy_mount find_mount(std::string_view mountinfo, bool v1)
{
    for (const std::string_view line : split(mountinfo, '\n')) {
        const std::vector<std::string_view> fields = split(line, ' ');
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) {
            continue;
        }
        const std::string_view type = dash[1];
        const bool wanted =
            v1 ? type == "cgroup" && holds(split(dash[3], ','), "cpu") : type == "cgroup2";
        if (wanted) {
            return {true, unescaped(fields[4]), unescaped(fields[3])};
        }
    }
    return {};
}

// The process's cgroup path in the hierarchy of cgroup v2 (v1 false) or of
// the v1 cpu controller, from /proc/self/cgroup's lines "ID:CONTROLLERS:PATH"
// (v2: "0::PATH"); found false when it is in none.
struct membership {
    bool found = false;
    std::string path;
};

membership find_membership(std::string_view cgroups, bool v1)
{
    for (const std::string_view line : split(cgroups, '\n')) {
        const std::size_t first = line.find(':');
        const std::size_t second =
            first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) {
            continue;
        }
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const bool wanted = v1 ? holds(split(controllers, ','), "cpu")
                               : line.substr(0, first) == "0" && controllers.empty();
        if (wanted) {
            return {true, std::string(line.substr(second + 1))};
        }
    }
    return {};
}

// The process's cgroup relative to the mount's folder: the path less the
// mount's root; "" (the mount's own folder) when the path lies outside it.
std::string relative_to_mount(const std::string& path, const std::string& mount_root)
{
    std::string relative;
    if (mount_root == "/") {
        relative = path;
    } else if (path.compare(0, mount_root.size(), mount_root) == 0 &&
               (path.size() == mount_root.size() || path[mount_root.size()] == '/')) {
        relative = path.substr(mount_root.size());
    }
    while (!relative.empty() && relative.back() == '/') {
        relative.pop_back();
    }
    return relative;
}

// The least nonzero limit, 0 when both are 0.
unsigned tighter(unsigned a, unsigned b)
{
    return a == 0 ? b : (b == 0 ? a : std::min(a, b));
}

// The least limit of the cgroup at folder + relative and every one above it
// up to folder, as limit_in(folder of one cgroup) reads it.
template <typename LimitIn>
unsigned least_limit_upwards(const std::string& folder, std::string relative, LimitIn&& limit_in)
{
    unsigned least = 0;
    for (;;) {
        least = tighter(least, limit_in(folder + relative));
        if (relative.empty()) {
            return least;
        }
        relative.erase(relative.rfind('/'));
    }
}

unsigned hierarchy_limit(const std::string& root, std::string_view mountinfo,
                         std::string_view cgroups, bool v1)
{
    const hierarchy_mount mount = find_mount(mountinfo, v1);
    const membership member = find_membership(cgroups, v1);
    if (!mount.found || !member.found) {
        return 0;
    }
    const std::string folder = root + mount.point;
    const std::string relative = relative_to_mount(member.path, mount.root);
    if (v1) {
        // The period is read only where a quota is set ("-1": none).
        return least_limit_upwards(folder, relative, [](const std::string& cgroup) {
            const std::string quota = file_text(cgroup + "/cpu.cfs_quota_us");
            const std::string_view set = trimmed(quota);
            if (set.empty() || set.front() == '-') {
                return 0u;
            }
            return processors_of_cfs(quota, file_text(cgroup + "/cpu.cfs_period_us"));
        });
    }
    return least_limit_upwards(folder, relative, [](const std::string& cgroup) {
        return processors_of_cpu_max(file_text(cgroup + "/cpu.max"));
    });
}

} // namespace

unsigned processors_of_quota(long long quota, long long period) noexcept
{
    if (quota <= 0 || period <= 0) {
        return 0;
    }
    // Rounded up without the sum quota + period - 1, which could wrap.
    const long long whole = quota / period + (quota % period != 0 ? 1 : 0);
    constexpr long long most = std::numeric_limits<unsigned>::max();
    return static_cast<unsigned>(std::min(whole, most));
}

unsigned processors_of_cpu_max(std::string_view text) noexcept
{
    const std::string_view line = trimmed(text);
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) {
        return 0;
    }
    long long quota = 0;
    long long period = 0;
    if (!whole_integer(line.substr(0, blank), quota) ||
        !whole_integer(line.substr(blank + 1), period)) {
        return 0; // "max PERIOD" among others
    }
    return processors_of_quota(quota, period);
}

unsigned processors_of_cfs(std::string_view quota, std::string_view period) noexcept
{
    long long quota_us = 0;
    long long period_us = 0;
    if (!whole_integer(trimmed(quota), quota_us) || !whole_integer(trimmed(period), period_us)) {
        return 0;
    }
    return processors_of_quota(quota_us, period_us);
}

unsigned cgroup_processor_limit(const std::string& root)
{
    try {
        const std::string cgroups = file_text(root + "/proc/self/cgroup");
        const std::string mountinfo = file_text(root + "/proc/self/mountinfo");
        if (cgroups.empty() || mountinfo.empty()) {
            return 0;
        }
        return tighter(hierarchy_limit(root, mountinfo, cgroups, false),
                       hierarchy_limit(root, mountinfo, cgroups, true));
    } catch (const std::exception&) {
        return 0; // no memory to read the files: no limit known
    }
}

} // namespace distance_matrix::detail
