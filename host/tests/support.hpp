// Helpers shared by the tests: temporary directories, files, fake tools.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace ramparo::test {

// A fresh directory under $TMPDIR, removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

void write_file(const std::string& path, std::string_view bytes);
std::string read_file_or_die(const std::string& path);
bool file_exists(const std::string& path);

// Writes an executable shell script (a fake system tool).
void write_script(const std::string& path, std::string_view body);

// Directory of the built programs (ramparo-invoke, ramparo-blockerd, ...).
std::string bin_dir();

// A forked child running `body`; the text the body returns comes back
// through a pipe. With `alarm_seconds`, an alarm ends a child that hangs.
struct Child {
  pid_t pid;
  int out;
};
Child start_child(const std::function<std::string()>& body, unsigned alarm_seconds = 0);
// The child's text, with "(killed by signal N)" or "(child failed)" added
// when it did not exit by itself with status 0 (`clean` says which).
std::string finish(Child child, bool* clean = nullptr);
std::string in_child(const std::function<std::string()>& body, unsigned alarm_seconds = 0);

// Recovery copies of rewrites in place waiting in `dir`.
size_t recovery_copies(const std::string& dir);

}  // namespace ramparo::test
