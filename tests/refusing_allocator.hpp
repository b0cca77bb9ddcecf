// A replacement of the global operator new for one test program, which
// refuses allocations of a chosen size and above while a test asks for it:
// a way to make a build run out of memory at will. Link
// refusing_allocator.cpp into a program of its own, since every allocation
// of that program goes through it.
#pragma once

#include <cstddef>

namespace pmtest {

// Makes every allocation of at least bytes (bytes > 0) throw std::bad_alloc
// until destroyed. One at a time.
class refuse_large_allocations {
  public:
    explicit refuse_large_allocations(std::size_t bytes);
    refuse_large_allocations(const refuse_large_allocations&) = delete;
    refuse_large_allocations& operator=(const refuse_large_allocations&) = delete;
    ~refuse_large_allocations();
};

} // namespace pmtest
