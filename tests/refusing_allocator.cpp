// The replaced operator new and delete of refusing_allocator.hpp, in a unit
// of their own so that no caller sees the malloc behind them (the compiler
// would take the pairing of new with free for a mismatch).
#include "refusing_allocator.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Allocations of this many bytes or more fail; 0: none fails.
std::atomic<std::size_t> refused_from{0};

} // namespace

namespace pmtest {

refuse_large_allocations::refuse_large_allocations(std::size_t bytes)
{
    refused_from.store(bytes);
}

refuse_large_allocations::~refuse_large_allocations()
{
    refused_from.store(0);
}

} // namespace pmtest

// The other forms (arrays, nothrow) of the standard library call these.
void* operator new(std::size_t bytes)
{
    const std::size_t limit = refused_from.load();
    if (limit != 0 && bytes >= limit) {
        throw std::bad_alloc();
    }
    if (void* memory = std::malloc(bytes == 0 ? 1 : bytes)) {
        return memory;
    }
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept
{
    std::free(memory);
}

void operator delete(void* memory, std::size_t /*bytes*/) noexcept
{
    std::free(memory);
}
