// Helpers shared by the tests: temporary directories, files, fake tools.
#pragma once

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

}  // namespace ramparo::test
