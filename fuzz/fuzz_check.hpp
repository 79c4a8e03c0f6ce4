// Shared by the fuzz targets: the property check, independent reference
// forms of the text rules to compare against, and a scratch directory.
#pragma once

#include <signal.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "text.hpp"

// A violated property stops the run like a crash, so that libFuzzer keeps
// the input.
#define FUZZ_CHECK(cond)                                                                  \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "property violated: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      __builtin_trap();                                                                   \
    }                                                                                     \
  } while (0)

namespace fuzz {

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The code points of valid UTF-8 text, decoded one by one.
inline std::vector<UChar32> code_points(std::string_view text) {
  std::vector<UChar32> out;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    out.push_back(c);
  }
  return out;
}

inline bool white(UChar32 c) { return c >= 0 && ramparo::is_white_space(static_cast<char32_t>(c)); }

// Trimming done the slow way: every character decoded and asked about.
inline std::string_view reference_trim(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  auto n = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < n) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, n, c);
    if (!white(c)) break;
    begin = next;
  }
  int32_t end = n;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s, begin, prev, c);
    if (!white(c)) break;
    end = prev;
  }
  return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

inline bool is_trimmed(std::string_view text) { return reference_trim(text) == text; }

// The line splitting rule, written plainly.
inline std::vector<std::string_view> reference_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return lines;
}

// The entry reading rule, written plainly.
inline std::vector<std::string_view> reference_entries(std::string_view text) {
  std::vector<std::string_view> entries;
  for (std::string_view line : reference_lines(text)) {
    if (line.starts_with('#')) continue;
    std::string_view entry = reference_trim(line);
    if (!entry.empty()) entries.push_back(entry);
  }
  return entries;
}

// Valid UTF-8 that nlohmann reads as one JSON value; the value, or discarded.
inline nlohmann::json parse_json(std::string_view text) {
  FUZZ_CHECK(ramparo::is_valid_utf8(text));
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!j.is_discarded());
  return j;
}

// Splits the input at the first two NUL bytes into (up to) `n` parts.
inline std::vector<std::string_view> split_parts(std::string_view input, size_t n) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < n) {
    size_t at = input.find(std::string_view("\0\0", 2));
    if (at == std::string_view::npos) break;
    parts.push_back(input.substr(0, at));
    input.remove_prefix(at + 2);
  }
  parts.push_back(input);
  while (parts.size() < n) parts.emplace_back();
  return parts;
}

// A fresh directory on tmpfs where there is one, named after the process
// and removed at exit; those left by runs that crashed are removed first.
// (Never destroyed, so that the exit handler can still name it.)
inline const std::string& scratch_dir() {
  static const std::string* dir = [] {
    namespace fs = std::filesystem;
    std::error_code ignored;
    fs::path base = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    const std::string prefix = "ramparo-fuzz-";
    for (const auto& old : fs::directory_iterator(base, ignored)) {
      std::string name = old.path().filename().string();
      if (!name.starts_with(prefix)) continue;
      long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
      if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
        fs::remove_all(old.path(), ignored);
      }
    }
    auto* made = new std::string((base / (prefix + std::to_string(::getpid()))).string());
    fs::remove_all(*made, ignored);
    if (!fs::create_directory(*made)) std::abort();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratch_dir(), ignored);
    });
    return made;
  }();
  return *dir;
}

inline void put_file(const std::string& path, std::string_view data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f) != data.size()) std::abort();
  std::fclose(f);
}

inline std::string get_file(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "<missing>";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

}  // namespace fuzz
