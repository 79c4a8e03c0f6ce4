#include "json_writer.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace ramparo {

void JsonWriter::reserve(size_t bytes) { reserve_json(out_, bytes); }

void reserve_json(std::string& out_, size_t bytes) {
  out_.reserve(bytes);
  constexpr size_t kHugePage = size_t{2} << 20;
  if (out_.capacity() < 2 * kHugePage) return;
  // The whole huge pages inside the buffer; advice only, so a refusal (no
  // transparent huge pages) changes nothing.
  const auto begin = reinterpret_cast<uintptr_t>(out_.data());
  const uintptr_t first = (begin + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
  const uintptr_t end = (begin + out_.capacity()) & ~(uintptr_t{kHugePage} - 1);
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace ramparo
