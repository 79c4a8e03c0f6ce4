// ramparo-fetch-list: fetches the remote hosts list that the panel's card
// names, checks it and keeps the last good copy where the Blocker daemon
// reads it. Run by ramparo-fetch-list.service (its timer: at install, daily,
// at boot when due) as a user of its own, never as root.
//
// Each line it writes goes to standard error, the time first, as the
// daemon writes its log: the unit appends them to the daemon's log, which
// the panel shows.
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <string_view>

#include "contract.hpp"
#include "list_update.hpp"
#include "remote_list.hpp"

namespace {

void print_usage(std::ostream& out) {
  using namespace ramparo::remote;
  out << "usage: ramparo-fetch-list\n"
         "\n"
         "Fetches the remote hosts list\n  "
      << kListUrl << "\nover HTTPS, checks it and keeps it in " << kStateDir
      << " for the Blocker daemon.\n"
         "ramparo-fetch-list.timer runs it through ramparo-fetch-list.service, as a\n"
         "user of its own; it never runs as root.\n"
         "Exit status: 0 when the kept copy is the server's list, 1 when the fetch\n"
         "failed or its answer was refused (the last good copy stays), 2 otherwise.\n";
}

void say(std::string_view message) {
  std::cerr << ramparo::daemon::utc_now() << ' ' << message << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ramparo::remote;
  if (argc > 1) {
    std::string_view arg = argv[1];
    bool help = argc == 2 && (arg == "--help" || arg == "-h");
    print_usage(help ? std::cout : std::cerr);
    return help ? 0 : 2;
  }
  // Whatever the list holds is outside input: it is handled without any
  // privilege, and files written as root here would not be the service's.
  if (::geteuid() == 0) {
    std::cerr << "ramparo-fetch-list: not running as root; start ramparo-fetch-list.service, "
                 "which runs it as a user of its own\n";
    return 2;
  }
  ::umask(022);
  Outcome outcome = update(RemoteListPaths::in(), kListUrl, fetch);
  say(outcome.message);
  return outcome.up_to_date ? 0 : 1;
}
