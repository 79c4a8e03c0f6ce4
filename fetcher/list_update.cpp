/*
 * Performs one update of the kept list and maintains the validators that describe it. update locks
 * the directory, clears leftovers, loads the validators and calls the given fetch; a whole answer
 * is parsed and judged against the kept copy before anything replaces it. The copy is written
 * before its validators, and read_validators trusts them only when url and size agree with what is
 * there, so a detected mismatch leads to a request for the whole list. Failures come back as an
 * Outcome whose message says what stays.
 */
#include "list_update.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>

#include "contract.hpp"
#include "files.hpp"
#include "remote_list.hpp"

namespace ramparo::remote {

namespace {

constexpr uint64_t kMaxValidatorsBytes = 64 * 1024;
constexpr const char* kFailed = "error: failed to fetch the remote hosts list: ";

// Writes the pieces to `path` whole: a file of an unpredictable name
// beside it, flushed, mode 0644 (the daemon reads it as root, a person may
// look), renamed over it.
Result<Done> write_whole(const std::string& path, std::initializer_list<std::string_view> pieces) {
  // The temporary shares the target's directory so that the rename stays within one file system.
  // mkostemp replaces the X's in this very string, which afterwards names the real file.
  std::string temporary = parent_dir(path) + "/." + last_part(path) + ".XXXXXX";
  Fd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) return fail(path + ": " + io_error_text(errno));
  ::fchmod(fd.get(), 0644);
  auto written = write_pieces(fd.get(), pieces);
  // Flushed only when the writing succeeded, so the first error is the one kept. The result goes
  // on to put_in_place along with the descriptor, which this function gives up there.
  if (written && ::fsync(fd.get()) != 0) written = fail(io_error_text(errno));
  if (auto placed = put_in_place(std::move(fd), temporary, path, std::move(written)); !placed) {
    return placed;
  }
  sync_directory(parent_dir(path));
  return Done{};
}

// Removes what a fetch cut short left: the files write_whole had not
// renamed yet.
void remove_leftovers(const RemoteListPaths& paths) {
  // Call this only with the directory's lock held: without it, the temporary of an update still
  // running would be removed too.
  DIR* dir = ::opendir(paths.dir.c_str());
  if (!dir) return;
  std::vector<std::string> prefixes;
  for (const std::string* path : {&paths.kept, &paths.validators, &paths.refused}) {
    prefixes.push_back("." + last_part(*path) + ".");
  }
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    for (const std::string& prefix : prefixes) {
      // The 6 stands for the characters mkostemp puts in place of XXXXXX. For a file named "list"
      // the prefix ".list." has 6 characters, so only names of 12 match.
      if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) {
        ::unlinkat(::dirfd(dir), entry->d_name, 0);
      }
    }
  }
  ::closedir(dir);
}

// The kept copy's names; nothing kept is an empty list.
Result<ParsedList> read_kept(const RemoteListPaths& paths) {
  auto text = read_file(paths.kept, Links::OwnedOnly, kMaxKeptBytes);
  if (!text) {
    // Only a file that does not exist counts as an empty list. Any other read failure is an error,
    // so that a new answer is never judged as if nothing had been kept.
    if (::access(paths.kept.c_str(), F_OK) != 0 && errno == ENOENT) return ParsedList{};
    return fail("cannot read the kept copy: " + text.error());
  }
  return kept_names(*text);
}

std::string validators_json(const Validators& v) {
  // The keys must stay those read_validators looks up; a renamed one would read back as empty or
  // 0.
  nlohmann::json json = {{"url", v.url},
                         {"etag", v.etag},
                         {"lastModified", v.last_modified},
                         {"bytes", v.bytes},
                         {"names", v.names}};
  return json.dump() + "\n";
}

std::string count_text(uint64_t names) { return std::to_string(names) + " domains"; }

}  // namespace

Validators read_validators(const RemoteListPaths& paths, const std::string& url) {
  auto text = read_file(paths.validators, Links::OwnedOnly, kMaxValidatorsBytes);
  if (!text) return {};
  // Without exceptions, malformed text yields a discarded value, which is no object and so ends as
  // nothing known.
  auto json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return {};
  Validators v;
  auto string_at = [&](const char* key) {
    auto it = json.find(key);
    return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto number_at = [&](const char* key) {
    auto it = json.find(key);
    // A missing, negative or fractional number reads as 0.
    return it != json.end() && it->is_number_unsigned() ? it->get<uint64_t>() : uint64_t{0};
  };
  v.url = string_at("url");
  // Filtered again because the file's text goes back out in a request header.
  v.etag = header_value(string_at("etag"));
  v.last_modified = header_value(string_at("lastModified"));
  v.bytes = number_at("bytes");
  v.names = number_at("names");
  struct stat st {};
  // If the file has 5080 bytes and the validators say 5000, they describe another copy, and all of
  // them are dropped.
  bool agrees = v.url == url && ::stat(paths.kept.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                static_cast<uint64_t>(st.st_size) == v.bytes;
  return agrees ? v : Validators{};
}

Outcome update(const RemoteListPaths& paths, const std::string& url, const Fetch& fetch) {
  const auto started = std::chrono::steady_clock::now();
  const std::string_view host = host_of(url);
  // One fetch at a time in the directory (the service manager runs one, a
  // person may start another).
  Fd dir(::open(paths.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return {false, kFailed + ("cannot open " + paths.dir + ": " + io_error_text(errno))};
  // The lock lasts until `dir` closes, on whichever return. It does not wait: a second run fails
  // at once. It must precede remove_leftovers.
  if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) {
    return {false, std::string(kFailed) + "another fetch of it is running"};
  }
  remove_leftovers(paths);

  Validators known = read_validators(paths, url);
  // The kept copy, read when first needed.
  std::optional<Result<ParsedList>> kept;
  // The result is cached, an error included. A 304 that is accepted never reads or parses the
  // copy.
  auto kept_list = [&]() -> const Result<ParsedList>& {
    if (!kept) kept = read_kept(paths);
    return *kept;
  };
  auto failed = [&](const std::string& why) -> Outcome {
    uint64_t names = known.names;
    // An empty url means the validators were not usable, so the count for the message has to come
    // from the copy itself.
    if (known.url.empty()) {
      const auto& current = kept_list();
      names = current ? current->count : 0;
    }
    return {false, kFailed + why +
                       (names ? "; the last good copy stays (" + count_text(names) + ")"
                              : "; nothing kept yet")};
  };

  Request request{url, known.etag, known.last_modified, kMaxListBytes};
  auto answer = fetch(request);
  if (!answer) return failed(answer.error());
  if (answer->status == 304) {
    // A 304 makes sense only if a validator was sent; otherwise there is no copy it could refer
    // to.
    if (known.etag.empty() && known.last_modified.empty()) {
      return failed("the server answered 304 to a request for the whole list");
    }
    return {true,
            "Remote hosts list unchanged (304 Not Modified): " + count_text(known.names) + " kept"};
  }

  const auto& current = kept_list();
  if (!current) return failed(current.error());
  ParsedList fresh = parse_list(answer->body, host);
  if (std::string why = refusal(fresh, *current); !why.empty()) {
    std::string aside;
    // Keeping the refused answer is a help for whoever looks into it: if this write fails, the
    // message just omits the path, and the update is reported as refused either way.
    if (auto kept_aside = write_whole(paths.refused, {answer->body}); kept_aside) {
      aside = "; kept aside in " + paths.refused;
    }
    return failed("the answer was refused: " + why + aside);
  }

  Validators next{url, answer->etag, answer->last_modified, 0, fresh.count};
  // Names are compared without the header line, whose fetch time differs from run to run. An empty
  // kept list never counts as the same.
  const bool same = fresh.names == current->names && current->count > 0;
  if (same) {
    // The server sent the list whole though it had not changed: the copy
    // stays as it is, only what the server now says of it is kept.
    struct stat st {};
    // If stat fails, bytes stays 0 and will not match a copy that has content, so the next request
    // is for the whole list.
    if (::stat(paths.kept.c_str(), &st) == 0) next.bytes = static_cast<uint64_t>(st.st_size);
  } else {
    std::string header = "# " + url + ", fetched " + daemon::utc_now() + ": " +
                         std::to_string(fresh.count) + " names\n";
    // The size covers the header too, as read_validators compares it with the whole file: 80 bytes
    // of header and 5000 of names give 5080.
    next.bytes = header.size() + fresh.names.size();
    if (auto written = write_whole(paths.kept, {header, fresh.names}); !written) {
      return failed("cannot keep it: " + written.error());
    }
  }
  std::string note;
  // The url needs no test: when it changed, `known` came back blank, so the sizes or counts
  // differ.
  if (next.etag != known.etag || next.last_modified != known.last_modified ||
      next.bytes != known.bytes || next.names != known.names) {
    // A failure here does not fail the update, as the copy is already in place; it only adds a
    // note to the message.
    if (auto written = write_whole(paths.validators, {validators_json(next)}); !written) {
      // The next request asks for the whole list again.
      ::unlink(paths.validators.c_str());
      note = "; error: " + written.error();
    }
  }
  ::unlink(paths.refused.c_str());
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  started)
                .count();
  if (same) {
    return {true, "Remote hosts list unchanged: " + count_text(fresh.count) +
                      " kept (the server sent it whole)" + note};
  }
  return {true, "Remote hosts list fetched: " + count_text(fresh.count) + " kept, " +
                    std::to_string(fresh.skipped) + " lines skipped, " +
                    std::to_string(fresh.withheld) +
                    " names withheld (public suffixes, the list's own host) (" +
                    std::to_string(ms) + " ms)" + note};
}

}  // namespace ramparo::remote
