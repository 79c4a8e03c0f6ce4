// Tuned string handling for the list files, kept apart from the commands
// that use it: a byte-wise radix sort that drops repeats (list_custom) and a
// hash set of string views with a mark per member (import_blocklist).
//
// Both are measured against the standard library's std::sort + std::unique
// and std::unordered_map by bench/blocklist_bench.cpp (BM_sort_* and BM_set_*,
// on the benchmark's 1,000,000-line blocklist); bench/blocklist.sh prints the
// commands' own figures. Keep them only while they win there.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "big_memory.hpp"

namespace ramparo {

// Collects strings (views of text that outlives it) and hands them back
// sorted byte by byte (a prefix first), each distinct string once, leaving
// out every string equal to one added as excluded.
//
// Eight bytes at a time: each string's next eight bytes (big-endian,
// zero-padded) and how many of them it has are copied beside it, the range
// is sorted on those, and only runs that agree on eight whole bytes go on to
// the next eight. The copied key keeps the comparisons in the cache instead
// of chasing each string's bytes; an explicit work list keeps long shared
// prefixes off the call stack. Equal strings end up in one run found from the
// keys alone, so repeats are dropped without comparing text.
//
// A large range is sorted on its key by a least-significant-digit radix sort
// (a byte per pass, passes whose byte is the same throughout skipped), a
// small one by std::sort; the records are 24 bytes, and all large arrays are
// in huge pages (big_memory.hpp). The first large range that is a level's
// only one (usually all strings, past the bytes they all share) is cut in
// two by its keys' first byte, and a second thread sorts one half through
// all the levels below while this one sorts the other.
class DistinctSorter {
 public:
  using Views = BigVector<std::string_view>;

  void reserve(size_t n) { items_.reserve(n); }
  void add(std::string_view text, bool excluded = false) {
    // The first key is loaded now, while the string is in the cache.
    Item& item = items_.emplace_back(
        Item{0, text.data(),
             static_cast<uint64_t>(text.size()) << kSizeShift | (excluded ? kExcluded : 0)});
    load_key(item, 0);
  }
  // Takes over what `other` was given (the order strings are added in makes
  // no difference to the result); `other` is left empty.
  void add_all(DistinctSorter&& other) {
    items_.insert(items_.end(), other.items_.begin(), other.items_.end());
    other.items_ = BigVector<Item>();
  }
  // The result; the sorter is left empty.
  Views take_sorted();

 private:
  struct Item {
    uint64_t key;      // the next eight bytes, big-endian, zero-padded
    const char* data;  // the string
    // The string's size above kSizeShift; below it the flags and how many
    // bytes the key holds (0 to 8).
    uint64_t packed;
  };
  static constexpr uint64_t kLengthMask = 0xF;
  static constexpr uint64_t kKeep = 0x10;      // the one item kept of its run
  static constexpr uint64_t kExcluded = 0x20;  // an equal string must not be kept
  static constexpr unsigned kSizeShift = 8;

  static size_t size_of(const Item& item) { return static_cast<size_t>(item.packed >> kSizeShift); }
  static uint64_t length_of(const Item& item) { return item.packed & kLengthMask; }
  static void load_key(Item& item, size_t depth) {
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
  static bool same_key(const Item& x, const Item& y) {
    return x.key == y.key && length_of(x) == length_of(y);
  }
  struct Range {
    size_t begin, end;
  };
  static void sort_range(Item* items, size_t n, BigVector<Item>& scratch);
  static void radix_sort(Item* items, size_t n, Item* scratch);
  static size_t split_by_first_byte(Item* items, size_t n);
  static void sort_levels(Item* items, Range first, size_t depth, bool keys_loaded, bool may_split);

  BigVector<Item> items_;
};

// A set of strings (views of text that outlives it) with a mark per member:
// open addressing with the full hash kept beside each view, so that a probe
// touches a string's bytes only when the hashes agree. It holds at most the
// `expected` members it was made for.
class MarkedSet {
 public:
  explicit MarkedSet(size_t expected) {
    size_t capacity = 16;
    while (capacity < expected * 2) capacity *= 2;
    slots_.resize(capacity);
    mask_ = capacity - 1;
  }

  // True when `text` was not a member yet.
  bool insert(std::string_view text) {
    const uint64_t hash = std::hash<std::string_view>{}(text);
    Slot& slot = probe(text, hash);
    if (slot.used) return false;
    slot = Slot{hash, text, true, false};
    return true;
  }

  bool contains(std::string_view text) {
    return probe(text, std::hash<std::string_view>{}(text)).used;
  }

  // Marks the member equal to `text`, if there is one.
  void mark(std::string_view text) {
    Slot& slot = probe(text, std::hash<std::string_view>{}(text));
    if (slot.used) slot.marked = true;
  }

  bool marked(std::string_view text) {
    return probe(text, std::hash<std::string_view>{}(text)).marked;
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    std::string_view text;
    bool used = false;
    bool marked = false;
  };

  // The member's slot, or the free slot where it would go.
  Slot& probe(std::string_view text, uint64_t hash) {
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (!slot.used || (slot.hash == hash && slot.text == text)) return slot;
    }
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

}  // namespace ramparo
