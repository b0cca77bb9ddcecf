// Reading a file, or bytes held in memory, front to back in large pieces:
// the input of the matrix file check, the matrix file reader, the strict
// point reader and the TSPLIB reader.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string_view>

namespace distance_matrix::detail {

// The file at path opened for reading in binary mode, without a stream
// buffer (the readers here take large pieces into buffers of their own); null
// when it cannot be opened or is a directory, which some systems open.
std::FILE* open_for_reading(const char* path);

// Closes the file of open_for_reading when it goes out of scope; the outcome
// of the close is not looked at, as nothing was written.
struct file_closer {
    void operator()(std::FILE* file) const { (void)std::fclose(file); }
};
using input_file = std::unique_ptr<std::FILE, file_closer>;

// Where the bytes come from: an open file, read with fread, or bytes in
// memory, copied by read() or seen in place by an input_window. A failed read
// of the file ends the bytes there and is remembered.
class byte_input {
  public:
    explicit byte_input(std::FILE* open_file) : file(open_file) {}
    explicit byte_input(std::string_view bytes) : memory(bytes) {}

    [[nodiscard]] bool is_memory() const { return file == nullptr; }
    [[nodiscard]] std::string_view bytes_in_memory() const { return memory; }

    // The next bytes, up to capacity of them, into out; 0 at the end or
    // after a failed read.
    std::size_t read(char* out, std::size_t capacity);

    [[nodiscard]] bool read_failed() const { return failed; }

  private:
    std::FILE* file = nullptr;
    std::string_view memory;
    std::size_t memory_read = 0; // bytes of memory that read() has handed on
    bool failed = false;
};

// The next bytes of an input, as a window that moves forward: data() holds
// available() bytes from the current place. fill() makes more available,
// consume() moves past them. For bytes in memory the window is the whole rest
// of them, seen in place; for a file it is a buffer of capacity bytes, refilled
// by reads as large as the room it has.
class input_window {
  public:
    input_window(byte_input& input, std::size_t capacity);

    // False when the buffer of a file input could not be allocated; nothing
    // else may be called then.
    [[nodiscard]] bool allocated() const { return input.is_memory() || buffer != nullptr; }

    // Makes at least want bytes available (want <= capacity), fewer only when
    // the input ends first; returns how many are available.
    std::size_t fill(std::size_t want);

    [[nodiscard]] const char* data() const { return view + begin; }
    [[nodiscard]] std::size_t available() const { return end - begin; }
    void consume(std::size_t count) { begin += count; }

    // Whether a read of the file failed: the bytes ended there.
    [[nodiscard]] bool read_failed() const { return input.read_failed(); }

  private:
    byte_input& input;
    std::size_t capacity;
    std::unique_ptr<char[]> buffer;
    const char* view = nullptr;
    std::size_t begin = 0;
    std::size_t end = 0;
    bool input_ended = false;
};

} // namespace distance_matrix::detail
