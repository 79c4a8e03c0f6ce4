// Tuned string handling for the list files, kept apart from the commands
// that use it: a byte-wise radix sort that drops repeats (list_custom) and a
// hash set of string views with a mark per member (import_blocklist).
//
// Both are measured against the standard library's std::sort + std::unique
// and std::unordered_map by bench/blocklist_bench.cpp (BM_sort_* and BM_set_*,
// on the benchmark's 1,000,000-line blocklist); bench/blocklist.sh prints the
// commands' own figures. Keep them only while they win there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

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
class DistinctSorter {
 public:
  void reserve(size_t n) { items_.reserve(n); }
  void add(std::string_view text, bool excluded = false) {
    items_.push_back({0, 0, excluded, false, text});
  }
  // The result; the sorter is left empty.
  std::vector<std::string_view> take_sorted();

 private:
  struct Item {
    uint64_t key = 0;
    uint32_t length = 0;    // bytes the key holds, 0 to 8
    bool excluded = false;  // a string equal to this one must not be kept
    bool keep = false;      // the one item kept of its run of equal strings
    std::string_view text;
  };
  static void load_key(Item& item, size_t depth);
  static bool same_key(const Item& x, const Item& y) {
    return x.key == y.key && x.length == y.length;
  }

  std::vector<Item> items_;
};

// A set of strings (views of text that outlives it) with a mark per member:
// open addressing with the full hash kept beside each view, so that a probe
// touches a string's bytes only when the hashes agree.
class MarkedSet {
 public:
  explicit MarkedSet(size_t expected) {
    size_t capacity = 16;
    while (capacity < expected * 2) capacity *= 2;
    slots_.resize(capacity);
    mask_ = capacity - 1;
  }

  void insert(std::string_view text) {
    const uint64_t hash = std::hash<std::string_view>{}(text);
    Slot& slot = probe(text, hash);
    if (!slot.used) slot = Slot{hash, text, true, false};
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
