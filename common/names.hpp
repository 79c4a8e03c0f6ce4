// Which names a list entry blocks: a plain domain, or a hosts-style line
// ("0.0.0.0 name", "127.0.0.1 name", "::1 name", several names allowed,
// a "#" comment after them). Names go to the engine in lower case ASCII,
// internationalised names in their ASCII (punycode) form.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ramparo::daemon {

// The longest DNS name, in characters (without a final dot).
inline constexpr size_t kMaxNameLength = 253;

// The name as the engine writes it, when `text` is a valid DNS name: an
// optional final dot dropped, lower-cased, converted to ASCII (IDNA) when it
// is not ASCII; 1 to 253 characters in labels of 1 to 63 letters, digits,
// "-" and "_", the last label not all digits (an address is not a name).
std::optional<std::string> dns_name(std::string_view text);
// The same, appended to `out`; false (and `out` as it was) when not a name.
bool append_dns_name(std::string_view text, std::string& out);

// The names an entry of a list file blocks; none when the entry is neither
// a domain nor a hosts-style line naming one (the caller counts it as
// skipped). The names a hosts file gives the machine itself ("localhost",
// "broadcasthost", ...) are never blocked.
std::vector<std::string> names_of_entry(std::string_view entry);
// The same, each name appended to `names` followed by LF, with no allocation
// for an ASCII entry (the list's rebuild runs this a million times); false
// when the entry names nothing.
bool append_names_of_entry(std::string_view entry, std::string& names);

// How an add tells an entry that already blocks what it adds: `hint` is a
// text every such entry holds (ASCII letters in lower case), `covers` the
// rule itself.
struct AlreadyListed {
  std::string hint;
  std::function<bool(std::string_view entry)> covers;
};
// The one rule for "already listed": an entry naming `name` (a DNS name as
// dns_name gives it), however it writes it (plain or on a hosts line, in
// capitals, with a final dot), exactly as a rebuild reads the list.
AlreadyListed entry_naming(const std::string& name);

}  // namespace ramparo::daemon
