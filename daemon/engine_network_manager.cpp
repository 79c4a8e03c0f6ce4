/*
 * Switches NetworkManager to its dnsmasq plugin with two drop-in files, and takes them away again.
 * Placing writes the drop-ins and then, where needed, runs the reload that makes NetworkManager
 * act on them; a changed servers-file needs only a SIGHUP to the running dnsmasq. The undo works
 * from paths and tools alone, without an engine object, and compares files with the same texts
 * that placing writes, so both sides must keep building them from the one source.
 */
#include "engine_network_manager.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "browser_policies.hpp"
#include "files.hpp"
#include "placed_record.hpp"
#include "process.hpp"

namespace ramparo::daemon {

namespace {

constexpr const char* kNmDropin =
    "# Placed by ramparo-daemon while it runs, removed when it stops.\n"
    "[main]\n"
    "dns=dnsmasq\n";

}  // namespace

bool NetworkManagerEngine::runs(const EnginePaths& paths) { return is_directory(paths.nm_run_dir); }

std::string NetworkManagerEngine::unusable_reason() {
  return runs(paths()) ? std::string() : "NetworkManager is not running";
}

// The text depends on the paths alone, so undo() can rebuild it and recognise a file by exact
// comparison. A change to the wording makes drop-ins left by an earlier build look foreign to that
// comparison.
std::string NetworkManagerEngine::dnsmasq_dropin_text(const EnginePaths& paths) {
  return "# Placed by ramparo-daemon while it runs, removed when it stops.\n"
         "servers-file=" +
         paths.servers_file +
         "\n"
         "# Browsers that find this name blocked keep to the system's DNS.\n"
         "server=/" +
         kCanaryName + "/\n";
}

Result<Done> NetworkManagerEngine::place() {
  std::error_code made;
  // create_directories also returns false when the folder is already there, with no error set;
  // only false together with an error is a failure.
  if (!std::filesystem::create_directories(paths().state_dir, made) && made) {
    return fail(paths().state_dir + ": " + made.message());
  }
  PlacedRecord record(paths().record);
  const std::string dnsmasq = dnsmasq_dropin_text(paths());
  bool changed = false;
  // A failure at the second file returns with the first already placed and recorded, and with no
  // reload run.
  for (auto [path, text] :
       {std::pair<const std::string*, std::string_view>{&paths().dnsmasq_dropin, dnsmasq},
        {&paths().nm_dropin, kNmDropin}}) {
    if (auto recorded = record.will_write(*path, text); !recorded) return fail(recorded.error());
    auto placed = place_file(*path, text);
    if (!placed) return fail(placed.error());
    changed |= *placed;
  }
  place_policies(paths().policies, record, policy_notes_);
  // With both files unchanged and dnsmasq running the reload is skipped, so placing again does not
  // disturb a working resolver.
  if (changed || !dnsmasq_at(paths().dnsmasq_pid)) return reload(tools_);
  return Done{};
}

Result<Done> NetworkManagerEngine::restart_resolver() { return reload(tools_); }

Result<Done> NetworkManagerEngine::reread() {
  auto pid = dnsmasq_at(paths().dnsmasq_pid);
  if (!pid) return Done{};  // a dnsmasq started later reads the files anew
  if (::kill(*pid, SIGHUP) != 0) return fail("cannot signal dnsmasq: " + io_error_text(errno));
  return Done{};
}

Result<Done> NetworkManagerEngine::reload(const EngineTools& tools) {
  auto program = find_program(tools.nmcli, tools.search_path);
  if (!program) return fail("cannot find " + tools.nmcli);
  // Not run_and_capture: whatever the program starts (NetworkManager's
  // reload may start dnsmasq) is not ours to end.
  pid_t pid = ::fork();
  if (pid < 0) return fail("cannot run " + tools.nmcli + ": " + io_error_text(errno));
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    // A blocked signal mask survives exec, so it is emptied here for nmcli.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execl(program->c_str(), tools.nmcli.c_str(), "general", "reload", nullptr);
    ::_exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  for (;;) {
    pid_t done = retry_interrupted([&] { return ::waitpid(pid, &status, WNOHANG); });
    if (done == pid) break;
    // waitpid gives 0 while nmcli still runs, which leads to another 20 ms sleep; an error, or 30
    // seconds gone, ends the wait.
    if (done < 0 || std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return fail(tools.nmcli + " general reload did not end");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A failed exec shows up here too, as the child's exit status 127.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail(tools.nmcli + " general reload failed");
  return Done{};
}

// The first cause found wins, so the later checks can take a running NetworkManager for granted.
Diagnosis NetworkManagerEngine::diagnose() {
  if (auto reason = unusable_reason(); !reason.empty()) return {reason, Mend::Nothing};
  if (!exists(paths().dnsmasq_dropin)) return {"the dnsmasq drop-in is missing", Mend::Place};
  if (!dnsmasq_at(paths().dnsmasq_pid)) {
    return {"NetworkManager's dnsmasq is not running", Mend::Place};
  }
  if (!readable_by_others(paths().servers_file)) {
    return {"dnsmasq cannot read the servers-file " + paths().servers_file, Mend::Rebuild};
  }
  return {};
}

void NetworkManagerEngine::undo(const EnginePaths& paths, const EngineTools& tools,
                                const std::vector<std::string>& removed) {
  bool dropin = std::any_of(removed.begin(), removed.end(), [&](const std::string& path) {
    return path == paths.dnsmasq_dropin || path == paths.nm_dropin;
  });
  for (auto [path, text] : {std::pair<const std::string*, std::string>{&paths.dnsmasq_dropin,
                                                                       dnsmasq_dropin_text(paths)},
                            {&paths.nm_dropin, kNmDropin}}) {
    ::unlink((*path + ".tmp").c_str());
    // A drop-in already removed through the record can't be read here and is passed over; one
    // whose text differs in any way is left alone.
    auto current = read_file(*path, Links::OwnedOnly, 1 << 20);
    if (current && *current == text && ::unlink(path->c_str()) == 0) dropin = true;
  }
  if (dropin) (void)reload(tools);
}

}  // namespace ramparo::daemon
