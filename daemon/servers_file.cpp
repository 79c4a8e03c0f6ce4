#include "servers_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "entry_stream.hpp"
#include "files.hpp"
#include "list_lock.hpp"
#include "names.hpp"

namespace ramparo::daemon {

// Many names to a line ("server=/a.example/b.example/.../"): dnsmasq reads
// such a file in about half the time of one name a line, and its re-read is
// most of a rebuild of a long list (bench/real_daemon.py). dnsmasq reads a
// line into a buffer of 1,025 bytes and cuts a longer one without a word,
// its names then resolving (2.90): lines stay within kMaxServersLine bytes,
// the newline included. A name is at most 253 bytes, so one always fits.
constexpr size_t kMaxServersLine = 1000;
constexpr std::string_view kServersLineStart = "server=/";

// The names of the list, kept by length: each length's names end to end in
// chunks of a few pages, so a million names cost their bytes and little
// more, and nothing is copied as the list grows.
class ListNames::Store {
 public:
  void add(std::string_view name) {
    Names& names = of_length_[name.size()];
    size_t at = names.count % per_chunk(name.size());
    if (at == 0) names.chunks.push_back(std::make_unique<char[]>(kChunkBytes));
    std::memcpy(names.chunks.back().get() + at * name.size(), name.data(), name.size());
    ++names.count;
  }

  // Each name once, in the order dnsmasq sorts its
  // list into (longest first, then byte by byte; the names are lower case,
  // as its comparison makes them). It sorts on every re-read, twice, and
  // with the names handed in that order a re-read of a million takes a
  // third of the time (dnsmasq 2.90: 1.5-1.9 s down to 0.5-0.6 s). Each
  // length's storage is freed once written.
  template <typename Write>
  void drain_in_dnsmasq_order(Write&& write) {
    // Sorted by their first twelve bytes as two numbers, the rest compared
    // only where those are equal: names that share a first label ("ads.",
    // "cdn.") mostly differ there, and numbers compare fast.
    struct Sorted {
      uint64_t first;
      uint32_t second;
      uint32_t index;
    };
    size_t most = 0;
    for (const Names& names : of_length_) most = std::max(most, names.count);
    std::vector<Sorted> order;
    order.reserve(most);
    for (size_t length = kMaxNameLength; length > 0; --length) {
      Names& names = of_length_[length];
      const size_t head = std::min<size_t>(length, 12);
      auto name_at = [&](size_t i) {
        return names.chunks[i / per_chunk(length)].get() + i % per_chunk(length) * length;
      };
      auto number = [&](const char* name, size_t from, size_t bytes) {
        uint64_t value = 0;
        for (size_t b = from; b < from + bytes; ++b) {
          value = value << 8 | (b < head ? static_cast<unsigned char>(name[b]) : 0);
        }
        return value;
      };
      order.resize(names.count);
      for (size_t i = 0; i < names.count; ++i) {
        const char* name = name_at(i);
        order[i] = {number(name, 0, 8), static_cast<uint32_t>(number(name, 8, 4)),
                    static_cast<uint32_t>(i)};
      }
      std::sort(order.begin(), order.end(), [&](const Sorted& a, const Sorted& b) {
        if (a.first != b.first) return a.first < b.first;
        if (a.second != b.second) return a.second < b.second;
        return std::memcmp(name_at(a.index) + head, name_at(b.index) + head, length - head) < 0;
      });
      // Equal names lie side by side now: each is written once.
      const char* previous = nullptr;
      for (const Sorted& s : order) {
        const char* name = name_at(s.index);
        if (previous && std::memcmp(previous, name, length) == 0) continue;
        write(std::string_view(name, length));
        previous = name;
      }
      names = Names{};
    }
  }

 private:
  static constexpr size_t kChunkBytes = 8192;
  static size_t per_chunk(size_t length) { return kChunkBytes / length; }

  struct Names {
    std::vector<std::unique_ptr<char[]>> chunks;
    size_t count = 0;
  };
  std::array<Names, kMaxNameLength + 1> of_length_;
};

ListNames::ListNames() : store_(std::make_unique<Store>()) {}
ListNames::~ListNames() = default;
ListNames::ListNames(ListNames&&) noexcept = default;
ListNames& ListNames::operator=(ListNames&&) noexcept = default;
void ListNames::add(std::string_view name) { store_->add(name); }

Result<ListNames> read_list_names(const std::string& blocklist, const ListRule& rule) {
  ListNames names;
  // Under the panel's directory lock (shared: other readers go on), so
  // that a rewrite in place is never read half done.
  ListLock lock({blocklist}, ListLock::Mode::Shared);
  bool missing = false;
  auto list = open_list(blocklist, ListAccess::Read, rule, &missing);
  if (!list && missing) return names;
  if (!list) return fail("cannot read blocklist: " + list.error());
  names.read = state_of(list->get());
  std::string of_entry;
  auto read = for_each_entry_in(list->get(), [&](std::string_view entry) {
    of_entry.clear();
    if (!append_names_of_entry(entry, of_entry)) {
      ++names.skipped;
      return;
    }
    ++names.entries;
    for_each_line(of_entry, [&](std::string_view name) { names.add(name); });
  });
  if (!read) return fail("cannot read blocklist: " + read.error());
  names.overlong = read->overlong;
  return names;
}

namespace {

// Names gathered into "server=/a/b/.../" lines of at most kMaxServersLine
// bytes, written out a megabyte at a time.
class ServersLines {
 public:
  explicit ServersLines(int fd) : fd_(fd) { buffer_.reserve(kFlushAt + 512); }

  void add(std::string_view name) {
    if (line_length_ && line_length_ + name.size() + 2 > kMaxServersLine) end_line();
    if (!line_length_) {
      buffer_ += kServersLineStart;
      line_length_ = kServersLineStart.size();
    }
    buffer_ += name;
    buffer_ += '/';
    line_length_ += name.size() + 1;
    if (buffer_.size() >= kFlushAt) flush();
  }

  // The lines ended, `last_line` after them, all written.
  Result<Done> finish(std::string_view last_line) {
    if (line_length_) end_line();
    lines_bytes_ = flushed_ + buffer_.size();
    buffer_ += last_line;
    buffer_ += '\n';
    flush();
    return written_;
  }

  // The bytes of the lines, before finish()'s last line.
  uint64_t lines_bytes() const { return lines_bytes_; }

 private:
  static constexpr size_t kFlushAt = 1 << 20;

  void end_line() {
    buffer_ += '\n';
    line_length_ = 0;
  }
  void flush() {
    if (written_) written_ = write_all(fd_, buffer_);
    flushed_ += buffer_.size();
    buffer_.clear();
  }

  int fd_;
  std::string buffer_;
  size_t line_length_ = 0;  // of the line being written, 0 between lines
  uint64_t flushed_ = 0, lines_bytes_ = 0;
  Result<Done> written_ = Done{};
};

// The servers-file is written aside under this name, then renamed.
std::string aside(const std::string& path) { return path + ".tmp"; }

// Opens `path`'s file aside for writing, mode 0644.
Result<Fd> open_aside(const std::string& path) {
  std::string temporary = aside(path);
  ::unlink(temporary.c_str());
  Fd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!out) return fail(temporary + ": " + io_error_text(errno));
  ::fchmod(out.get(), 0644);
  return out;
}

}  // namespace

Result<uint64_t> write_servers_file(ListNames& names, const std::string& path,
                                    std::string_view last_line, uint64_t* list_part) {
  auto out = open_aside(path);
  if (!out) return fail(out.error());
  ServersLines lines(out->get());
  uint64_t distinct = 0;
  names.store_->drain_in_dnsmasq_order([&](std::string_view name) {
    ++distinct;
    lines.add(name);
  });
  auto written = lines.finish(last_line);
  if (auto placed = put_in_place(std::move(*out), aside(path), path, std::move(written)); !placed) {
    return fail(placed.error());
  }
  if (list_part) *list_part = lines.lines_bytes();
  return distinct;
}

Result<Done> fold_into_servers_file(const std::string& path, uint64_t list_part,
                                    std::string_view last_line,
                                    const std::vector<std::string>& added) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return fail(path + ": " + io_error_text(errno));
  auto out = open_aside(path);
  if (!out) return fail(out.error());
  Result<Done> written = Done{};
  for (off_t from = 0; written && static_cast<uint64_t>(from) < list_part;) {
    ssize_t n = ::copy_file_range(in.get(), &from, out->get(), nullptr,
                                  static_cast<size_t>(list_part - static_cast<uint64_t>(from)), 0);
    if (n <= 0) written = fail(n == 0 ? std::string("the file shrank") : io_error_text(errno));
  }
  if (written) {
    ServersLines lines(out->get());
    for (const auto& name : added) lines.add(name);
    written = lines.finish(last_line);
  }
  return put_in_place(std::move(*out), aside(path), path, std::move(written));
}

}  // namespace ramparo::daemon
