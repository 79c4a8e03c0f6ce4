// The blocklist file and the imported-list file: listing, removing,
// appending, importing and exporting entries.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "context.hpp"
#include "result.hpp"

namespace ramparo {

// Entries that point into the file text they were read from, which the
// list owns.
struct EntryList {
  std::unique_ptr<const std::string> text;
  std::vector<std::string_view> entries;
};

// The entries of the blocklist file, in file order, repeats kept; an
// unreadable file has none.
EntryList list_domains(const Paths& paths);

// The distinct entries of the blocklist file that are not entries of the
// imported-list file, in ascending byte order.
EntryList list_custom(const Paths& paths);

// The entries of the imported-list file, in file order, repeats kept.
EntryList list_imported(const Paths& paths);

// Drops every line of the blocklist file that equals the trimmed domain,
// rewriting every other line with an LF ending.
Result<Done> remove_domain(const Paths& paths, std::string_view domain);

// The domain as append_blocklist stores it: trimmed, without leading
// "https://", "http://", "ftp://" (each in turn), cut before the first "/",
// "?", "#" and ":", trimmed again and lower-cased.
std::string normalise_domain(std::string_view domain);

// Appends the normalised domain as a new line of the blocklist file and
// restarts the daemon through "launchctl" found on env.search_path.
// A domain that normalises to nothing changes nothing.
Result<Done> append_blocklist(const Paths& paths, const Environment& env, std::string_view domain);

// The candidate entries of an import source text, in order, repeats kept:
// every line trimmed, those left empty or starting with "#" dropped. The
// text must be valid UTF-8.
std::vector<std::string_view> import_candidates(std::string_view source);

// Appends the lines of the source file that the blocklist file doesn't
// hold to both list files; the number appended.
Result<size_t> import_blocklist(const Paths& paths, const std::string& source_path);

// Copies the blocklist file to Desktop/ramparo-blocklist.txt under HOME;
// the path written.
Result<std::string> export_blocklist(const Paths& paths, const Environment& env);

CommandOutcome cmd_list_domains(const Context& ctx, const Args& args);
CommandOutcome cmd_list_custom(const Context& ctx, const Args& args);
CommandOutcome cmd_list_imported(const Context& ctx, const Args& args);
CommandOutcome cmd_remove_domain(const Context& ctx, const Args& args);
CommandOutcome cmd_append_blocklist(const Context& ctx, const Args& args);
CommandOutcome cmd_export_blocklist(const Context& ctx, const Args& args);
CommandOutcome cmd_import_blocklist(const Context& ctx, const Args& args);

}  // namespace ramparo
