#include "string_sort.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

namespace ramparo {

namespace {
// Ranges this long and longer are radix sorted: below it the counting
// passes' fixed cost (nine tables of 256 counters) outweighs what they save.
constexpr size_t kRadixMin = 1024;
}  // namespace

void DistinctSorter::load_key(Item& item, size_t depth) {
  const size_t rest = size_of(item) - depth;
  const auto* p = reinterpret_cast<const unsigned char*>(item.data + depth);
  uint64_t key = 0;
  uint64_t length;
  if (rest >= 8) {
    std::memcpy(&key, p, 8);
    if constexpr (std::endian::native == std::endian::little) key = __builtin_bswap64(key);
    length = 8;
  } else {
    for (size_t i = 0; i < rest; ++i) key |= uint64_t{p[i]} << (56 - 8 * i);
    length = rest;
  }
  item.key = key;
  item.packed = (item.packed & ~kLengthMask) | length;
}

// Sorted on (key, length): nine stable counting passes, the length first and
// then the key's bytes from the last to the first, through `scratch` and
// back.
void DistinctSorter::radix_sort(Item* items, size_t n, Item* scratch) {
  constexpr size_t kDigits = 9;
  auto digit = [](const Item& item, size_t d) -> size_t {
    return d == 0 ? length_of(item) : (item.key >> (8 * (d - 1))) & 0xFF;
  };
  std::array<std::array<size_t, 256>, kDigits> count{};
  for (size_t i = 0; i < n; ++i) {
    const Item& item = items[i];
    ++count[0][length_of(item)];
    uint64_t key = item.key;
    for (size_t d = 1; d < kDigits; ++d, key >>= 8) ++count[d][key & 0xFF];
  }
  Item* from = items;
  Item* to = scratch;
  for (size_t d = 0; d < kDigits; ++d) {
    if (count[d][digit(items[0], d)] == n) continue;  // the same byte throughout
    std::array<size_t, 256> at;
    size_t sum = 0;
    for (size_t b = 0; b < 256; ++b) {
      at[b] = sum;
      sum += count[d][b];
    }
    for (size_t i = 0; i < n; ++i) to[at[digit(from[i], d)]++] = from[i];
    std::swap(from, to);
  }
  if (from != items) std::memcpy(items, from, n * sizeof(Item));
}

void DistinctSorter::sort_range(Item* items, size_t n, BigVector<Item>& scratch) {
  if (n < kRadixMin) {
    std::sort(items, items + n, [](const Item& x, const Item& y) {
      return x.key != y.key ? x.key < y.key : length_of(x) < length_of(y);
    });
    return;
  }
  if (scratch.size() < n) scratch.resize(n);
  radix_sort(items, n, scratch.data());
}

DistinctSorter::Views DistinctSorter::take_sorted() {
  BigVector<Item> items = std::move(items_);
  items_.clear();
  BigVector<Item> scratch;
  struct Range {
    size_t begin, end;
  };
  auto settle = [&](size_t begin, size_t end) {  // a run of equal strings
    bool excluded = false;
    for (size_t i = begin; i < end; ++i) excluded = excluded || (items[i].packed & kExcluded);
    if (!excluded) items[begin].packed |= kKeep;
  };
  // Level by level, eight bytes deeper each time. The keys of a level are
  // loaded range after range with the strings asked for well ahead: past the
  // first level they lie scattered over the file text. The ranges of a level
  // are disjoint and in ascending order.
  BigVector<Range> level, next;
  if (!items.empty()) level.push_back({0, items.size()});
  constexpr size_t kAhead = 16;
  for (size_t depth = 0; !level.empty(); depth += 8) {
    for (const Range& r : level) {
      for (size_t i = r.begin; i < r.end; ++i) {
        if (i + kAhead < items.size()) {
          // Any item will do (all strings lie in live text); one shorter than
          // the depth is asked for at its end.
          const Item& ahead = items[i + kAhead];
          __builtin_prefetch(ahead.data + std::min(depth, size_of(ahead)));
        }
        load_key(items[i], depth);
      }
    }
    next.clear();
    for (const Range& r : level) {
      bool all_same = true;
      for (size_t i = r.begin + 1; i < r.end && all_same; ++i) {
        all_same = same_key(items[i], items[r.begin]);
      }
      if (all_same) {
        // Bytes shared by the whole range are stepped over without
        // reordering it.
        if (length_of(items[r.begin]) == 8 && r.end - r.begin > 1) {
          next.push_back(r);
        } else {
          settle(r.begin, r.end);
        }
        continue;
      }
      sort_range(items.data() + r.begin, r.end - r.begin, scratch);
      // A shorter key that agrees is a prefix and already first; equal keys
      // of fewer than eight bytes are equal strings.
      for (size_t i = r.begin; i < r.end;) {
        size_t j = i + 1;
        while (j < r.end && same_key(items[j], items[i])) ++j;
        if (j - i > 1 && length_of(items[i]) == 8) {
          next.push_back({i, j});
        } else {
          settle(i, j);
        }
        i = j;
      }
    }
    std::swap(level, next);
  }
  scratch = {};
  Views out;
  size_t kept = 0;
  for (const Item& item : items) kept += (item.packed & kKeep) != 0;
  out.reserve(kept);
  for (const Item& item : items) {
    if (item.packed & kKeep) out.emplace_back(item.data, size_of(item));
  }
  return out;
}

}  // namespace ramparo
