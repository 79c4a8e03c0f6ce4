/*
 * Turns text into DNS names of one form, lower-case ASCII with no closing dot, and picks such
 * names out of blocklist entries. names_of_entry cuts an entry into words and hands the candidates
 * to dns_name, which folds case or converts through ICU, then has valid_ascii_name judge the
 * result. Text that fails gives an empty result, with no reason told.
 */
#include "names.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>

namespace ramparo::daemon {

namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool valid_ascii_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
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
  // Nontransitional processing keeps letters such as the German sharp s: "faß.de" becomes
  // "xn--fa-hia.de", not "fass.de".
  UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (U_FAILURE(status)) return std::nullopt;
  char out[256];
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t length = uidna_nameToASCII_UTF8(idna, name.data(), static_cast<int32_t>(name.size()), out,
                                          sizeof out, &info, &status);
  uidna_close(idna);
  // ICU reports faults of the name in info.errors, apart from status. A result that exactly fills
  // the buffer is a mere warning to ICU, hence the check of the length.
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

std::optional<std::string> dns_name(std::string_view text) {
  // One dot goes, no more: "example.com.." keeps an empty last label and is refused.
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  bool ascii = std::all_of(text.begin(), text.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string name;
  if (ascii) {
    name.assign(text);
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  } else {
    auto converted = to_ascii(text);
    if (!converted) return std::nullopt;
    name = std::move(*converted);
  }
  if (!valid_ascii_name(name)) return std::nullopt;
  return name;
}

std::vector<std::string> names_of_entry(std::string_view entry) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < entry.size()) {
    while (i < entry.size() && is_space(entry[i])) ++i;
    // A "#" opens a comment at the start of a word only; "a#b" stays one word, which dns_name
    // refuses.
    if (i == entry.size() || entry[i] == '#') break;
    size_t start = i;
    while (i < entry.size() && !is_space(entry[i])) ++i;
    words.push_back(entry.substr(start, i - start));
  }
  std::vector<std::string> names;
  // The sizes compared below also differ when blanks surround the word, so " example.com" gives
  // nothing.
  if (words.size() == 1) {
    // An entry holding "#" after its name is not a plain domain.
    if (words[0].size() != entry.size()) return names;
    if (auto name = dns_name(words[0])) names.push_back(std::move(*name));
    return names;
  }
  if (words.size() < 2 ||
      std::find(kSinkAddresses.begin(), kSinkAddresses.end(), words[0]) == kSinkAddresses.end()) {
    return names;
  }
  for (size_t w = 1; w < words.size(); ++w) {
    auto name = dns_name(words[w]);
    if (!name) return {};  // a line that is not all names is not a hosts line
    // Compared after dns_name, so "LOCALHOST" is passed over too, and the line's other names still
    // count.
    if (std::find(kOwnNames.begin(), kOwnNames.end(), *name) != kOwnNames.end()) continue;
    names.push_back(std::move(*name));
  }
  return names;
}

}  // namespace ramparo::daemon
