#include "string_sort.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "beside.hpp"

namespace ramparo {

namespace {
// Ranges this long and longer are radix sorted: below it the counting
// passes' fixed cost (nine tables of 256 counters) outweighs what they save.
constexpr size_t kRadixMin = 1024;
// A level's only range this long is shared with a second thread.
constexpr size_t kSplitMin = size_t{1} << 15;
}  // namespace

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

// Puts the items whose key's first byte is below a cut before the others,
// the cut chosen to halve the range as nearly as whole bytes allow; where the
// second part starts (0 or n when every key has the same first byte).
size_t DistinctSorter::split_by_first_byte(Item* items, size_t n) {
  std::array<size_t, 257> below{};  // below[b]: keys whose first byte is under b
  for (size_t i = 0; i < n; ++i) ++below[(items[i].key >> 56) + 1];
  for (size_t b = 1; b <= 256; ++b) below[b] += below[b - 1];
  size_t cut = 0;
  auto off_half = [&](size_t b) { return below[b] > n / 2 ? below[b] - n / 2 : n / 2 - below[b]; };
  for (size_t b = 1; b < 256; ++b) {
    if (off_half(b) < off_half(cut)) cut = b;
  }
  Item* mid =
      std::partition(items, items + n, [&](const Item& item) { return (item.key >> 56) < cut; });
  return static_cast<size_t>(mid - items);
}

// Sorts the range `first` and every run it leaves, level by level from
// `depth` on, eight bytes deeper each time; touches no item outside it.
void DistinctSorter::sort_levels(Item* items, Range first, size_t depth, bool keys_loaded,
                                 bool may_split) {
  auto settle = [&](size_t begin, size_t end) {  // a run of equal strings
    bool excluded = false;
    for (size_t i = begin; i < end; ++i) excluded = excluded || (items[i].packed & kExcluded);
    if (!excluded) items[begin].packed |= kKeep;
  };
  BigVector<Item> scratch;
  // The ranges of a level are disjoint and in ascending order. They take
  // ordinary memory, so that the scratch space is the first big array asked
  // for here (BigMemoryReuse hands it what the caller is done with).
  std::vector<Range> level, next;
  level.reserve(std::min<size_t>((first.end - first.begin) / 2 + 1, size_t{1} << 16));
  next.reserve(level.capacity());
  level.push_back(first);
  size_t end = first.end;  // no item at or past it is touched
  // The other half of a range cut in two, sorted beside this thread.
  std::optional<Beside> other;
  constexpr size_t kAhead = 16;
  for (;; depth += 8) {
    if (!keys_loaded) {
      // Keys are loaded range after range with the strings asked for well
      // ahead: past the first level they lie scattered over the file text.
      for (const Range& r : level) {
        for (size_t i = r.begin; i < r.end; ++i) {
          if (i + kAhead < end) {
            // Any item will do; one shorter than the depth is asked for at
            // its end.
            const Item& ahead = items[i + kAhead];
            __builtin_prefetch(ahead.data + std::min(depth, size_of(ahead)));
          }
          load_key(items[i], depth);
        }
      }
    }
    keys_loaded = false;
    next.clear();
    for (Range r : level) {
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
      if (may_split && level.size() == 1 && r.end - r.begin >= kSplitMin) {
        may_split = false;
        const size_t mid = r.begin + split_by_first_byte(items + r.begin, r.end - r.begin);
        if (mid > r.begin && mid < r.end) {
          other.emplace([items, mid, r, depth] {
            sort_levels(items, {mid, r.end}, depth, /*keys_loaded=*/true, /*may_split=*/false);
          });
          r.end = end = mid;
        }
      }
      sort_range(items + r.begin, r.end - r.begin, scratch);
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
    if (next.empty()) break;
    std::swap(level, next);
  }
  if (other) other->wait();
}

DistinctSorter::Views DistinctSorter::take_sorted() {
  BigVector<Item> items = std::move(items_);
  items_.clear();
  if (!items.empty()) {
    sort_levels(items.data(), {0, items.size()}, 0, /*keys_loaded=*/true, /*may_split=*/true);
  }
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
