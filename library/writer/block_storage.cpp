#include "writer/block_storage.hpp"

#include <new>

// The huge-page hint exists on Linux alone; PMEDIAN_NO_HUGE_PAGES leaves it
// out, which the tests use to run the plain allocation there too.
#if defined(__linux__) && !defined(PMEDIAN_NO_HUGE_PAGES)
#include <sys/mman.h>
#if defined(MADV_HUGEPAGE)
#define PMEDIAN_HUGE_PAGE_HINT 1
#endif
#endif
#ifndef PMEDIAN_HUGE_PAGE_HINT
#define PMEDIAN_HUGE_PAGE_HINT 0
#endif

namespace distance_matrix::detail {

namespace {

constexpr std::align_val_t alignment{block_storage_alignment};

// Asks the system to back [bytes, bytes + length) with huge pages; a refusal
// (the feature switched off, or no huge page free) leaves ordinary pages.
void hint_huge_pages(char* bytes, std::size_t length)
{
#if PMEDIAN_HUGE_PAGE_HINT
    (void)::madvise(bytes, length, MADV_HUGEPAGE);
#else
    (void)bytes;
    (void)length;
#endif
}

} // namespace

void block_storage_release::operator()(char* bytes) const noexcept
{
    ::operator delete[](bytes, alignment);
}

block_storage allocate_block_storage(std::size_t bytes)
{
    const std::size_t whole = block_storage_alignment;
    if (bytes > static_cast<std::size_t>(-1) - whole) {
        return block_storage(nullptr);
    }
    const std::size_t length = (bytes + whole - 1) / whole * whole;
    auto* storage = static_cast<char*>(::operator new[](length, alignment, std::nothrow));
    if (storage != nullptr) {
        hint_huge_pages(storage, length);
    }
    return block_storage(storage);
}

} // namespace distance_matrix::detail
