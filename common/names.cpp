/*
 * Turns the text of a list entry into the DNS names it blocks, each checked, in lower case ASCII
 * and followed by LF. Everything passes through append_dns_name, which writes a candidate at the
 * end of the caller's buffer, checks it there and cuts it off again on failure.
 * append_names_of_entry splits an entry into words and feeds them to it, and the vector-returning
 * function and the "already listed" rule are built on that same parser, so they read an entry
 * alike.
 */
#include "names.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>

#include "text.hpp"

namespace ramparo::daemon {

namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Walks the labels from left to right; an empty one, as in "a..b", fails. Capitals fail too, so
// callers must lower-case first.
bool valid_ascii_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) return false;
    if (!std::all_of(label.begin(), label.end(), is_name_char)) return false;
    if (dot == std::string_view::npos) {
      return !std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; });
    }
    start = dot + 1;
  }
}

std::optional<std::string> to_ascii(std::string_view name) {
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (U_FAILURE(status)) return std::nullopt;
  char out[256];
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t length = uidna_nameToASCII_UTF8(idna, name.data(), static_cast<int32_t>(name.size()), out,
                                          sizeof out, &info, &status);
  uidna_close(idna);
  // ICU reports faults of the name itself in info.errors while status may still say success, so
  // both are checked.
  if (U_FAILURE(status) || info.errors != 0 || length < 0 ||
      static_cast<size_t>(length) >= sizeof out) {
    return std::nullopt;
  }
  return std::string(out, static_cast<size_t>(length));
}

// Addresses a hosts file sends the names it blocks to.
constexpr std::array<std::string_view, 3> kSinkAddresses = {"0.0.0.0", "127.0.0.1", "::1"};

// Names hosts files give the machine itself, found in every downloaded one.
constexpr std::array<std::string_view, 10> kOwnNames = {
    "localhost",    "localhost.localdomain", "local",           "broadcasthost", "ip6-localhost",
    "ip6-loopback", "ip6-localnet",          "ip6-mcastprefix", "ip6-allnodes",  "ip6-allrouters"};

bool is_space(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool append_dns_name(std::string_view text, std::string& out) {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  const size_t start = out.size();
  // Where char is signed, a byte of 0x80 or more is negative and would pass as ASCII without the
  // cast.
  bool ascii = std::all_of(text.begin(), text.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    out.append(text);
    // Starts at `start`, as the buffer may already hold other names.
    for (size_t i = start; i < out.size(); ++i) {
      if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
    }
  } else {
    auto converted = to_ascii(text);
    if (!converted) return false;
    out += *converted;
  }
  if (!valid_ascii_name(std::string_view(out).substr(start))) {
    out.resize(start);
    return false;
  }
  return true;
}

std::optional<std::string> dns_name(std::string_view text) {
  std::string name;
  if (!append_dns_name(text, name)) return std::nullopt;
  return name;
}

bool append_names_of_entry(std::string_view entry, std::string& names) {
  const size_t start = names.size();
  // The words before a "#": the entry's own, or an address and names.
  std::string_view first, rest;
  size_t i = 0;
  size_t words = 0;
  auto next_word = [&]() -> std::string_view {
    while (i < entry.size() && is_space(entry[i])) ++i;
    if (i == entry.size() || entry[i] == '#') return {};
    size_t from = i;
    while (i < entry.size() && !is_space(entry[i])) ++i;
    ++words;
    return entry.substr(from, i - from);
  };
  first = next_word();
  if (i == entry.size() && words == 1) {
    // A plain domain: the whole entry (one holding "#" after it is not).
    if (!append_dns_name(first, names)) return false;
    names += '\n';
    return true;
  }
  if (first.empty() ||
      std::find(kSinkAddresses.begin(), kSinkAddresses.end(), first) == kSinkAddresses.end()) {
    return false;
  }
  bool any = false;
  for (std::string_view word = next_word(); !word.empty(); word = next_word()) {
    size_t before = names.size();
    if (!append_dns_name(word, names)) {
      names.resize(start);  // a line that is not all names is not a hosts line
      return false;
    }
    std::string_view name = std::string_view(names).substr(before);
    // Compared after lower-casing, so "LOCALHOST" is dropped as well; the other names of the line
    // are kept.
    if (std::find(kOwnNames.begin(), kOwnNames.end(), name) != kOwnNames.end()) {
      names.resize(before);
      continue;
    }
    names += '\n';
    any = true;
  }
  return any;
}

std::vector<std::string> names_of_entry(std::string_view entry) {
  std::string joined;
  std::vector<std::string> names;
  if (!append_names_of_entry(entry, joined)) return names;
  for_each_line(joined, [&](std::string_view name) { names.emplace_back(name); });
  return names;
}

AlreadyListed entry_naming(const std::string& name) {
  // The closure holds its own copy of `name`, so it may outlive the argument.
  return {name, [name](std::string_view entry) {
            // Keeps its capacity from one entry to the next; it must be cleared each time because
            // the parser appends.
            thread_local std::string names;
            names.clear();
            if (!append_names_of_entry(entry, names)) return false;
            bool found = false;
            for_each_line(names, [&](std::string_view n) { found |= n == name; });
            return found;
          }};
}

}  // namespace ramparo::daemon
