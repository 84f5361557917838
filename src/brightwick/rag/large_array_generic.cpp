// Large arrays where no better way is known: the ordinary heap.
#include "brightwick/rag/tfidf.h"

#include <new>

namespace brightwick::rag {

void* large_array_allocate(std::size_t bytes) { return ::operator new(bytes); }
void large_array_deallocate(void* p, std::size_t) noexcept { ::operator delete(p); }

}  // namespace brightwick::rag
