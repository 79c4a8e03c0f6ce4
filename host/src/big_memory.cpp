#include "big_memory.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace ramparo::detail {

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kPage = 4096;

size_t whole_pages(size_t bytes) { return (bytes + kPage - 1) & ~(kPage - 1); }
}  // namespace

void* map_big(size_t bytes) {
  const size_t size = whole_pages(bytes);
  // Mapped one huge page longer, then trimmed to start on a huge page.
  const size_t mapped = size + kHugePage;
  void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  const auto begin = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (begin + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
  if (aligned > begin) ::munmap(p, aligned - begin);
  const uintptr_t end = aligned + size;
  if (begin + mapped > end) ::munmap(reinterpret_cast<void*>(end), begin + mapped - end);
  // Advice only: without transparent huge pages nothing changes.
  ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void unmap_big(void* p, size_t bytes) { ::munmap(p, whole_pages(bytes)); }

}  // namespace ramparo::detail
