#include "big_memory.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

namespace ramparo::detail {

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kPage = 4096;

size_t whole_pages(size_t bytes) { return (bytes + kPage - 1) & ~(kPage - 1); }

struct Kept {
  void* p;
  size_t size;  // whole pages
};

// What BigMemoryReuse keeps, and how many of them live.
struct Reuse {
  std::mutex mutex;
  size_t scopes = 0;
  std::vector<Kept> kept;
};

Reuse& reuse() {
  static Reuse* r = new Reuse;  // never destroyed: freed arrays may come late
  return *r;
}

// The smallest kept mapping of at least `size` bytes, its excess unmapped;
// null when none is that big.
void* take_kept(size_t size) {
  Reuse& r = reuse();
  std::lock_guard lock(r.mutex);
  auto best = r.kept.end();
  for (auto it = r.kept.begin(); it != r.kept.end(); ++it) {
    if (it->size >= size && (best == r.kept.end() || it->size < best->size)) best = it;
  }
  if (best == r.kept.end()) return nullptr;
  const Kept found = *best;
  r.kept.erase(best);
  if (found.size > size) ::munmap(static_cast<char*>(found.p) + size, found.size - size);
  return found.p;
}

// Whether the mapping is kept for reuse (else it is the caller's to unmap).
bool keep(void* p, size_t size) {
  Reuse& r = reuse();
  std::lock_guard lock(r.mutex);
  if (r.scopes == 0) return false;
  try {
    r.kept.push_back({p, size});
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}
}  // namespace

void* map_big(size_t bytes) {
  const size_t size = whole_pages(bytes);
  if (void* p = take_kept(size)) return p;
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

void unmap_big(void* p, size_t bytes) {
  if (!keep(p, whole_pages(bytes))) ::munmap(p, whole_pages(bytes));
}

}  // namespace ramparo::detail

namespace ramparo {

BigMemoryReuse::BigMemoryReuse() {
  detail::Reuse& r = detail::reuse();
  std::lock_guard lock(r.mutex);
  ++r.scopes;
}

BigMemoryReuse::~BigMemoryReuse() {
  detail::Reuse& r = detail::reuse();
  std::vector<detail::Kept> release;
  {
    std::lock_guard lock(r.mutex);
    if (--r.scopes == 0) release.swap(r.kept);
  }
  for (const detail::Kept& k : release) ::munmap(k.p, k.size);
}

}  // namespace ramparo
