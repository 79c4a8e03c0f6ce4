#include "paths.hpp"

#include <cstdlib>

namespace ramparo {

Paths Paths::under(const std::string& dir) {
  Paths p;
  p.status_file = dir + "/status.json";
  p.control_socket = dir + "/ramparo.sock";
  p.daemon_log = dir + "/ramparo_output.log";
  p.blocklist = dir + "/blocklist.txt";
  p.imported = dir + "/imported.txt";
  p.recovery_dir = dir + "/.recovery";
  return p;
}

Environment Environment::from_process() {
  Environment env;
  if (const char* home = std::getenv("HOME")) env.home = home;
  const char* path = std::getenv("PATH");
  // The same default the C library's execvp uses when PATH is unset.
  env.search_path = path ? path : "/bin:/usr/bin";
  return env;
}

}  // namespace ramparo
