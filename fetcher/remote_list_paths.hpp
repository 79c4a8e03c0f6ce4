// Where the remote list's fetch keeps its copy: the one place that names it,
// for the fetch and for the daemon that is to read the copy. Header only, so
// that a program reading the copy need not link the fetch.
#pragma once

#include <string>

namespace ramparo::remote {

// The fetch service's state directory (its unit's StateDirectory=). For the
// service's dynamic user systemd keeps it in /var/lib/private, root's alone,
// and links it from here.
inline constexpr const char* kStateDir = "/var/lib/ramparo-remote";

struct RemoteListPaths {
  std::string dir;
  // The last good list, its names one a line after a comment: what the
  // daemon is to read, as input from outside (a regular file, no link
  // followed, its entries checked again).
  std::string kept;
  // What the server said of that copy (ETag, Last-Modified), for the next
  // request's conditions.
  std::string validators;
  // The last answer refused, kept aside for a person to look at; never read
  // by the daemon.
  std::string refused;

  static RemoteListPaths in(const std::string& dir = kStateDir) {
    return {dir, dir + "/hosts.txt", dir + "/validators.json", dir + "/refused.txt"};
  }
};

}  // namespace ramparo::remote
