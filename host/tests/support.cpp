/*
 * Gives tests scratch directories, small file helpers and forked children whose results come back
 * as text. start_child runs a body in a fork and hands the parent the pid and the read end of a
 * pipe; finish drains that pipe, reaps the child and appends a note if it ended badly. in_child
 * does both in one call. A Child goes to finish once, since finish closes its descriptor and waits
 * for its pid.
 */
#include "support.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "files.hpp"

namespace ramparo::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so tmpl then holds the
  // real name.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ramparo-test-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Give back permissions that a test took away so everything can go.
  for (auto& entry : std::filesystem::recursive_directory_iterator(path_, ec)) {
    // The iterator enters a directory only when it advances, so the owner bits must be added
    // first.
    std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_file_or_die(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool file_exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symlink counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

void write_script(const std::string& path, std::string_view body) {
  write_file(path, "#!/bin/sh\n" + std::string(body));
  ::chmod(path.c_str(), 0755);
}

std::string bin_dir() { return RAMPARO_BIN_DIR; }

Child start_child(const std::function<std::string()>& body, unsigned alarm_seconds) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (alarm_seconds > 0) ::alarm(alarm_seconds);
    std::string report = body();
    (void)write_all(fds[1], report);
    ::_exit(0);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

std::string finish(Child child, bool* clean) {
  std::string report;
  char buf[4096];
  // Read to end of file before waiting: a child with a report larger than the pipe holds would
  // otherwise block in its write and never exit.
  ssize_t n;
  while ((n = ::read(child.out, buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
  ::close(child.out);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (WIFSIGNALED(status)) {
    // A child ended by its alarm on Linux gives "(killed by signal 14)", after any text it sent.
    report += "(killed by signal " + std::to_string(WTERMSIG(status)) + ")";
  } else if (!ok) {
    report += "(child failed)";
  }
  if (clean) *clean = ok;
  return report;
}

std::string in_child(const std::function<std::string()>& body, unsigned alarm_seconds) {
  return finish(start_child(body, alarm_seconds));
}

size_t recovery_copies(const std::string& dir) {
  // Stays 0 when the directory cannot be opened.
  size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) n += std::string_view(e->d_name).ends_with(".old");
    ::closedir(d);
  }
  return n;
}

}  // namespace ramparo::test
