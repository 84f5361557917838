// Large arrays on Linux: mapped on their own on a huge-page boundary and marked for transparent
// huge pages. Filling fresh memory then costs one page fault per 2 MiB instead of one per 4 KiB,
// which was most of the time of a refit. A sanitizer build keeps them on the ordinary heap, where
// the sanitizer can watch them.
#include "brightwick/rag/tfidf.h"

#include <sys/mman.h>

#include <cstdint>
#include <limits>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUILLON_PLAIN_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUILLON_PLAIN_HEAP 1
#endif

namespace brightwick::rag {

#if defined(QUILLON_PLAIN_HEAP)
void* large_array_allocate(std::size_t bytes) { return ::operator new(bytes); }
void large_array_deallocate(void* p, std::size_t) noexcept { ::operator delete(p); }
#else
namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
std::size_t mapped_size(std::size_t bytes) noexcept { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }
}  // namespace

void* large_array_allocate(std::size_t bytes) {
    if (bytes < kLargeArrayBytes) return ::operator new(bytes);
    if (bytes > std::numeric_limits<std::size_t>::max() - 2 * kHugePage) throw std::bad_alloc();
    // Mapped on a huge-page boundary and marked for transparent huge pages: each page of the array
    // is then one fault instead of 512, which is most of the cost of filling fresh memory.
    const std::size_t size = mapped_size(bytes);
    void* p = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
    if (aligned != start) ::munmap(p, aligned - start);
    if (const std::uintptr_t tail = start + size + kHugePage - (aligned + size); tail != 0)
        ::munmap(reinterpret_cast<void*>(aligned + size), tail);
    ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);  // only advice: fine if refused
    return reinterpret_cast<void*>(aligned);
}

void large_array_deallocate(void* p, std::size_t bytes) noexcept {
    if (bytes < kLargeArrayBytes)
        ::operator delete(p);
    else
        ::munmap(p, mapped_size(bytes));
}
#endif

}  // namespace brightwick::rag
