#include "string_sort.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace ramparo {

void DistinctSorter::load_key(Item& item, size_t depth) {
  const size_t rest = item.text.size() - depth;
  const auto* p = reinterpret_cast<const unsigned char*>(item.text.data() + depth);
  uint64_t key = 0;
  if (rest >= 8) {
    std::memcpy(&key, p, 8);
    if constexpr (std::endian::native == std::endian::little) key = __builtin_bswap64(key);
    item.length = 8;
  } else {
    for (size_t i = 0; i < rest; ++i) key |= uint64_t{p[i]} << (56 - 8 * i);
    item.length = static_cast<uint32_t>(rest);
  }
  item.key = key;
}

std::vector<std::string_view> DistinctSorter::take_sorted() {
  std::vector<Item> items = std::move(items_);
  items_.clear();
  struct Range {
    size_t begin, end;
  };
  auto settle = [&](size_t begin, size_t end) {  // a run of equal strings
    bool excluded = false;
    for (size_t i = begin; i < end; ++i) excluded = excluded || items[i].excluded;
    items[begin].keep = !excluded;
  };
  // Level by level, eight bytes deeper each time. All ranges of a level have
  // their keys loaded in one sweep, with the strings asked for well ahead:
  // past the first level they lie scattered over the file text.
  std::vector<Range> level, next;
  if (!items.empty()) level.push_back({0, items.size()});
  std::vector<size_t> sweep;
  for (size_t depth = 0; !level.empty(); depth += 8) {
    sweep.clear();
    for (const Range& r : level) {
      for (size_t i = r.begin; i < r.end; ++i) sweep.push_back(i);
    }
    for (size_t k = 0; k < sweep.size(); ++k) {
      if (k + 16 < sweep.size()) __builtin_prefetch(items[sweep[k + 16]].text.data() + depth);
      load_key(items[sweep[k]], depth);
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
        if (items[r.begin].length == 8 && r.end - r.begin > 1) {
          next.push_back(r);
        } else {
          settle(r.begin, r.end);
        }
        continue;
      }
      std::sort(items.begin() + static_cast<std::ptrdiff_t>(r.begin),
                items.begin() + static_cast<std::ptrdiff_t>(r.end),
                [](const Item& x, const Item& y) {
                  return x.key != y.key ? x.key < y.key : x.length < y.length;
                });
      // A shorter key that agrees is a prefix and already first; equal keys
      // of fewer than eight bytes are equal strings.
      for (size_t i = r.begin; i < r.end;) {
        size_t j = i + 1;
        while (j < r.end && same_key(items[j], items[i])) ++j;
        if (j - i > 1 && items[i].length == 8) {
          next.push_back({i, j});
        } else {
          settle(i, j);
        }
        i = j;
      }
    }
    std::swap(level, next);
  }
  std::vector<std::string_view> out;
  for (const Item& item : items) {
    if (item.keep) out.push_back(item.text);
  }
  return out;
}

}  // namespace ramparo
