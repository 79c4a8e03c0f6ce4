// The proof that blocking works, the same for every engine: a name of the
// daemon's own, fresh with each servers-file and routed by its last line to
// a responder of the daemon's on the loopback, which alone answers it, with
// an address as fresh. Each resolver the machine's resolver path uses (the
// nameservers of resolv.conf, as the C library takes them) is asked for it
// directly, with a short deadline: only a dnsmasq that has loaded this very
// servers-file gives that answer. No upstream can (a real one refuses
// `.test`, a name set aside for tests that no public server delegates; one
// that answers every name gives another address), a dnsmasq that kept an
// older file can't, and a frozen one is told by its silence. (Not
// `.invalid`: systemd-resolved refuses that itself, asking nobody.)
#pragma once

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "files.hpp"
#include "result.hpp"

namespace ramparo::daemon {

// What the check asks and what only the responder answers.
struct Probe {
  std::string name;       // "<random>.ramparo-self-check.test"
  in_addr_t address = 0;  // network order; in 198.18.0.0/15, set aside for tests of networks
};

class SelfCheck {
 public:
  // The responder on 127.0.0.1, on a port the kernel picks, answering on a
  // thread of its own.
  static Result<std::unique_ptr<SelfCheck>> start();
  ~SelfCheck();
  SelfCheck(const SelfCheck&) = delete;
  SelfCheck& operator=(const SelfCheck&) = delete;

  // A new probe for the next servers-file; the responder answers it from
  // now on. Once that file is in place, written() makes it the current one:
  // the one before is still answered until the next is written (dnsmasq may
  // hold the older file a while), any older no more.
  Probe fresh();
  void written(const Probe& probe);

  // The servers-file line that routes `probe`'s name to the responder.
  std::string route(const Probe& probe) const;

  enum class Answer {
    Proved,  // every resolver gave the probe's address
    Wrong,   // one answered otherwise: it has not loaded this servers-file
    Silent,  // one gave no answer within the deadline
  };
  struct Outcome {
    Answer answer = Answer::Silent;
    std::string server;  // the resolver that did not prove it
  };
  // Asks each resolver of `resolv_conf` (at most three, 127.0.0.1 when it
  // names none) for the probe's name, all within `deadline`. The resolver
  // named is the first that answered otherwise, else the first silent one.
  Outcome ask(const Probe& probe, const std::string& resolv_conf,
              std::chrono::milliseconds deadline) const;

  // Whether a resolver of `resolv_conf` answers `name` with an address, v4
  // or v6 (an answer it kept from before a block), within `deadline`.
  static bool answers_address(const std::string& name, const std::string& resolv_conf,
                              std::chrono::milliseconds deadline);

 private:
  SelfCheck() = default;
  void serve();

  Fd socket_;
  Fd stop_[2];
  uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::array<Probe, 3> probes_;  // being written, current, previous
};

// A DNS query for `name`, recursion desired: type A unless `type` says.
std::string dns_query(uint16_t id, const std::string& name, uint16_t type = 1);

}  // namespace ramparo::daemon
