#include "files/text_input.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>

namespace distance_matrix::detail {

std::FILE* open_for_reading(const char* path)
{
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return nullptr;
    }
    std::error_code ignored;
    if (std::filesystem::is_directory(path, ignored)) {
        (void)std::fclose(file);
        return nullptr;
    }
    (void)std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

std::size_t byte_input::read(char* out, std::size_t capacity)
{
    if (is_memory()) {
        const std::size_t got = std::min(capacity, memory.size() - memory_read);
        if (got != 0) {
            std::memcpy(out, memory.data() + memory_read, got);
        }
        memory_read += got;
        return got;
    }
    if (failed || capacity == 0) {
        return 0;
    }
    const std::size_t got = std::fread(out, 1, capacity, file);
    if (got < capacity && std::ferror(file) != 0) {
        failed = true;
    }
    return got;
}

input_window::input_window(byte_input& input_of, std::size_t capacity_wanted)
    : input(input_of), capacity(capacity_wanted)
{
    if (input.is_memory()) {
        const std::string_view bytes = input.bytes_in_memory();
        view = bytes.data();
        end = bytes.size();
        input_ended = true;
        return;
    }
    // Left uninitialised: only bytes a read has filled are looked at.
    buffer.reset(new (std::nothrow) char[capacity]);
    view = buffer.get();
}

// Each read asks for what is missing, but at least min_read bytes when there
// is room: a caller that wants a whole block of lines at once then finds
// little left over to move to the front before the next, and one that takes
// a line at a time still reads in large pieces.
std::size_t input_window::fill(std::size_t want)
{
    constexpr std::size_t min_read = std::size_t{64} * 1024;
    while (available() < want && !input_ended) {
        if (capacity - begin < want) {
            // The rest moves to the front, so that want bytes fit after it.
            std::memmove(buffer.get(), buffer.get() + begin, available());
            end -= begin;
            begin = 0;
        }
        const std::size_t missing = want - available();
        const std::size_t room = capacity - end;
        const std::size_t asked = std::min(room, std::max(missing, min_read));
        const std::size_t got = input.read(buffer.get() + end, asked);
        if (got == 0) {
            input_ended = true;
        }
        end += got;
    }
    return available();
}

} // namespace distance_matrix::detail
