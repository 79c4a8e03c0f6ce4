// Memory for the large, short-lived arrays of a listing: the list files'
// text, the sort's records and its result.
//
// An array of 4 MiB or more is mapped on its own, aligned to a huge page and
// advised into huge pages. On this kind of machine transparent huge pages are
// handed out without asking only when one is free right away, and otherwise
// each 4 KiB page is faulted in on first touch: for list_custom on a
// 1,000,000-line list that was 33,000 faults and about as much system time as
// the command's own work (bench/blocklist.sh, list_custom).
//
// Elements are default-initialised, so that resize() of a byte buffer about
// to be filled by read() writes nothing first.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace ramparo {

namespace detail {
constexpr size_t kBigBytes = size_t{4} << 20;
// Memory of `bytes` (kBigBytes or more), not necessarily zeroed; throws
// std::bad_alloc.
void* map_big(size_t bytes);
void unmap_big(void* p, size_t bytes);
}  // namespace detail

// While one of these lives (on any thread), big arrays that are freed are
// kept and handed out again for the next ones of about their size instead
// of being unmapped; when the last one ends, what is kept is unmapped. The
// first touch of a fresh page costs the kernel a page of zeros, which on a
// virtual machine was the largest single cost of list_custom (40 % of its
// samples): the sort's scratch space and its result reuse the memory of
// arrays done with before them.
class BigMemoryReuse {
 public:
  BigMemoryReuse();
  ~BigMemoryReuse();
  BigMemoryReuse(const BigMemoryReuse&) = delete;
  BigMemoryReuse& operator=(const BigMemoryReuse&) = delete;
};

template <class T>
struct BigAllocator {
  using value_type = T;

  BigAllocator() = default;
  template <class U>
  BigAllocator(const BigAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    if (n * sizeof(T) < detail::kBigBytes) return std::allocator<T>{}.allocate(n);
    return static_cast<T*>(detail::map_big(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n * sizeof(T) < detail::kBigBytes) {
      std::allocator<T>{}.deallocate(p, n);
    } else {
      detail::unmap_big(p, n * sizeof(T));
    }
  }

  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <class U>
  bool operator==(const BigAllocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using BigVector = std::vector<T, BigAllocator<T>>;

// File text for a listing.
using BigText = BigVector<char>;

}  // namespace ramparo
