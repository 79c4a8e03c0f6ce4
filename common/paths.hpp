// The fixed paths of the daemon's files and the lists, and the process's
// environment: the same for the panel and the daemon. The product always
// uses the fixed defaults; tests point them elsewhere.
#pragma once

#include <optional>
#include <string>

namespace ramparo {

struct Paths {
  std::string status_file = "/usr/local/share/ramparo/status.json";
  std::string control_socket = "/var/run/ramparo.sock";
  std::string daemon_log = "/var/log/ramparo_output.log";
  std::string blocklist = "/usr/local/share/ramparo/blocklist.txt";
  std::string imported = "/usr/local/share/ramparo/imported.txt";
  // Where a rewrite made in place keeps the copy that undoes it after a
  // crash: a directory of the user's own (created when first needed), since
  // the list's directory is then not writable. Empty: no such place.
  std::string recovery_dir;

  // All five files under one directory, with their usual names, and the
  // recovery directory ".recovery" beside them (tests, the demo).
  static Paths under(const std::string& dir);
};

struct Environment {
  std::optional<std::string> home;  // HOME as raw bytes, absent when unset
  std::string search_path;          // PATH, used to find the system tools

  static Environment from_process();
};

}  // namespace ramparo
