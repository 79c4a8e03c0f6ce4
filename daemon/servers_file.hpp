// The servers-file, the one every engine's dnsmasq reads: "server=/name/"
// for each blocked name, so that the name and its subdomains are answered
// NXDOMAIN by dnsmasq itself, the list's names gathered from the blocklist.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract.hpp"
#include "result.hpp"

namespace ramparo::daemon {

// The names of a blocklist, each kept once however often it is listed (its
// case and a final dot make no other name), held for the servers-file's sort
// about their own bytes.
class ListNames {
 public:
  ListNames();
  ~ListNames();
  ListNames(ListNames&&) noexcept;
  ListNames& operator=(ListNames&&) noexcept;

  void add(std::string_view name);
  uint64_t entries = 0;           // entries that name something (a hosts line may name several)
  uint64_t skipped = 0;           // entries that name nothing the engine can block
  uint64_t overlong = 0;          // lines too long to be an entry, dropped unread
  std::optional<FileState> read;  // the state of the blocklist read (none: missing)

 private:
  friend Result<uint64_t> write_servers_file(ListNames&, const std::string&, std::string_view,
                                             uint64_t*);
  class Store;
  std::unique_ptr<Store> store_;
};

// Reads the blocklist's names, block by block, under the panel's directory
// lock (shared), opened by open_list's rule. A missing blocklist is empty.
Result<ListNames> read_list_names(const std::string& blocklist, const ListRule& rule);

// Writes the servers-file: the names in dnsmasq's own order, each once, then
// `last_line` (the self-check's route, so that its answer shows that dnsmasq
// read the whole file), aside, then renamed into place, mode 0644. The names
// are given up as they are written. The number of distinct names;
// `list_part`, when given, gets the bytes of their lines (what a fold keeps).
Result<uint64_t> write_servers_file(ListNames& names, const std::string& path,
                                    std::string_view last_line, uint64_t* list_part = nullptr);

// The servers-file as write_servers_file() wrote it, its list's names the
// first `list_part` bytes, with `added` (names added since) after them: the
// list's part copied (in the kernel: a million names in milliseconds), the
// added names' lines, then `last_line`; aside, then renamed into place. The
// added names then get what the list's get, NXDOMAIN with their subdomains,
// at dnsmasq's next re-read, which also empties its cache of their earlier
// answers. Folded again, the file holds the latest `added` alone.
Result<Done> fold_into_servers_file(const std::string& path, uint64_t list_part,
                                    std::string_view last_line,
                                    const std::vector<std::string>& added);

}  // namespace ramparo::daemon
