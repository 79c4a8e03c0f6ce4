#include "worker.hpp"

#include <malloc.h>

#include <algorithm>
#include <thread>

#include "names.hpp"
#include "servers_file.hpp"
#include "text.hpp"

namespace ramparo::daemon {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// List changes that come together (an import writes both files) make one
// rebuild; one that leaves the blocklist as last built makes none.
constexpr milliseconds kSettle{50};
// dnsmasq answers nothing while it re-reads a long servers-file (seconds at
// a million names, more on a busy machine). Meanwhile the self-check is
// tried again this often, and only a silence longer than the limit is
// logged as an error.
constexpr seconds kBusyRecheck{1};
constexpr seconds kBusyLimit{120};
// Each resolver has this long to answer the self-check: dnsmasq answers in a
// millisecond, and one frozen is not waited for.
constexpr milliseconds kAnswerDeadline{1000};
// A repair that did not help (a reload that failed, a rebuild on a full
// disk) is tried again after this, doubled each time up to the most.
constexpr seconds kFirstRetry{2};
constexpr seconds kLongestRetry{60};
// Changes of the machine's DNS that come together make one follow.
constexpr milliseconds kFollowSettle{20};
// dnsmasq asked to re-read while it still re-reads is waited for this long
// at most: a million names take about a second on a busy machine.
constexpr seconds kRereadWait{5};
// The added names asked for after a re-read, to find an answer kept from
// before it: the first of those folded in since the last.
constexpr size_t kCheckedAfterRereadAtMost = 16;

}  // namespace

Worker::Worker(const Paths& paths, Engine& engine, PrivilegedLink& link, SelfCheck& self_check,
               ListRule rule, seconds check_every, RemoteSource& remote)
    : paths_(paths),
      engine_(engine),
      link_(link),
      self_check_(self_check),
      rule_(rule),
      check_every_(check_every),
      remote_(remote) {}

void Worker::take(ControlServer& server, uint64_t id, std::string request) {
  auto parsed = parse_add(request);
  if (!parsed.error.empty()) return server.answer(id, error_reply(parsed.error));
  auto name = dns_name(parsed.domain);
  if (!name) {
    return server.answer(
        id, error_reply("invalid domain: `" + parsed.domain + "` is not a valid DNS name"));
  }
  std::lock_guard lock(work_mutex_);
  adds_.push_back({&server, id, std::move(parsed.domain), std::move(*name)});
  work_.notify_all();
}

void Worker::run_adds() {
  std::unique_lock lock(work_mutex_);
  for (;;) {
    work_.wait(lock, [&] { return stopping_ || !adds_.empty(); });
    if (stopping_) return;
    // The adds that came together: one fold, one re-read.
    std::deque<Add> batch;
    batch.swap(adds_);
    lock.unlock();
    std::vector<std::optional<std::string>> replies;
    bool any = false;
    for (const Add& next : batch) {
      replies.push_back(append(next));
      any |= !replies.back();
    }
    auto folded = any ? fold_adds() : Result<Done>(Done{});
    if (!folded) {
      // In the list, but not blocked until a rebuild folds them in: said
      // so, and the status claims nothing meanwhile.
      {
        std::lock_guard state(state_mutex_);
        failed_ = true;
      }
      rebuild_now();
    }
    if (any) write_status();
    for (size_t i = 0; i < batch.size(); ++i) {
      const Add& next = batch[i];
      if (!replies[i]) {
        if (folded) {
          log("Blocked " + next.domain);
          replies[i] = ok_reply();
        } else {
          log("error: " + next.domain +
              " is in the blocklist but not blocked yet: " + folded.error());
          replies[i] = error_reply(next.domain +
                                   " is in the blocklist, but not blocked until the list is "
                                   "rebuilt: " +
                                   folded.error());
        }
      }
      next.server->answer(next.id, std::move(*replies[i]));
    }
    lock.lock();
  }
}

std::optional<std::string> Worker::append(const Add& request) {
  std::optional<FileState> before, after;
  std::lock_guard lock(list_mutex_);
  auto added = append_entry(paths_.blocklist, request.domain, entry_naming(request.name), rule_,
                            &before, &after);
  if (!added) {
    log("error: failed to add " + request.domain + ": " + added.error());
    return error_reply(added.error());
  }
  if (!*added) {
    log(request.domain + " is already blocked");
    return ok_reply();
  }
  std::lock_guard state(state_mutex_);
  // The engine has this change already (folded in now, then at the next
  // rebuild): the watch need not rebuild for it unless the file had changed
  // before.
  if (before == built_) built_ = after;
  live_.push_back({++add_seq_, request.name, before, after});
  // A name the remote list has is no further name blocked.
  if (!remote_.enforces(request.name)) ++live_count_;
  return std::nullopt;
}

Result<Done> Worker::fold_adds() {
  std::lock_guard servers(servers_mutex_);
  // No servers-file yet: the first rebuild reads the list, adds included.
  if (!list_part_) return Done{};
  std::vector<std::string> names;
  size_t folded_before;
  {
    std::lock_guard lock(list_mutex_);
    for (const LiveAdd& a : live_) names.push_back(a.name);
    folded_before = std::min(folded_, names.size());
    folded_ = names.size();
  }
  auto folded = fold_into_servers_file(engine_.paths().servers_file, *list_part_, route_, names);
  if (!folded) return folded;
  // Signalled on a thread of its own: the privileged part may be busy a
  // while (NetworkManager's reload), and an add is answered meanwhile.
  std::lock_guard lock(work_mutex_);
  reread_wanted_ = true;
  for (size_t i = folded_before; i < names.size(); ++i) {
    if (reread_names_.size() < kCheckedAfterRereadAtMost) reread_names_.push_back(names[i]);
  }
  work_.notify_all();
  return Done{};
}

void Worker::run_rereads() {
  std::unique_lock lock(work_mutex_);
  for (;;) {
    work_.wait(lock, [&] { return stopping_ || reread_wanted_; });
    if (stopping_) return;
    // Folds that came meanwhile: one re-read.
    reread_wanted_ = false;
    std::vector<std::string> names;
    names.swap(reread_names_);
    lock.unlock();
    auto asked = reread();
    bool verified;
    {
      std::lock_guard state(state_mutex_);
      verified = verified_;
    }
    // A lookup of an added name that dnsmasq sent upstream just before the
    // re-read is answered after it, and that answer is kept: once dnsmasq
    // answers again, each added name is asked for, and an address found
    // makes one more re-read, which drops it.
    if (asked && verified && wait_for_reread() &&
        std::any_of(names.begin(), names.end(), [&](const std::string& name) {
          return SelfCheck::answers_address(name, engine_.paths().resolv_conf, milliseconds(250));
        })) {
      asked = reread();
    }
    if (!asked) {
      {
        std::lock_guard state(state_mutex_);
        failed_ = true;
      }
      write_status();
      log("error: the adds are in the servers-file but not in force yet: " + asked.error());
      rebuild_now();
    }
    lock.lock();
  }
}

bool Worker::wait_for_reread() {
  // dnsmasq answers nothing while it re-reads: the self-check's name is
  // answered once it is done.
  auto until = Clock::now() + kRereadWait;
  Probe probe;
  {
    std::lock_guard state(state_mutex_);
    probe = route_probe_;
  }
  while (Clock::now() < until && !stopped_) {
    auto outcome = self_check_.ask(probe, engine_.paths().resolv_conf, milliseconds(250));
    if (outcome.answer != SelfCheck::Answer::Silent) return true;
  }
  return false;
}

Result<Done> Worker::reread() {
  std::lock_guard one(reread_mutex_);
  // Still re-reading the last time: asked again now, it would re-read once
  // more after, as long again.
  if (reread_asked_) wait_for_reread();
  auto asked = link_.ask(Request::Reread);
  // Only a dnsmasq that blocks (the check proved it) is waited for next
  // time: with none running, there is nothing to wait for.
  std::lock_guard state(state_mutex_);
  reread_asked_ = asked && verified_;
  return asked;
}

void Worker::list_changed() {
  bool ours;
  {
    std::lock_guard state(state_mutex_);
    // The daemon's own append, or a change the engine does not have yet.
    ours = built_ && state_of(paths_.blocklist) == built_;
    if (!ours) ++changes_;
  }
  if (!ours) write_status();  // pending: the status claims nothing until it is enforced
  interrupt_ = true;
  std::lock_guard lock(work_mutex_);
  rebuild_at_ = Clock::now() + kSettle;
  work_.notify_all();
}

void Worker::remote_changed() {
  {
    std::lock_guard state(state_mutex_);
    ++changes_;
  }
  write_status();
  list_changed();
}

void Worker::machine_changed(std::optional<Coverage> coverage) {
  if (coverage) {
    bool bypass_changed;
    {
      std::lock_guard state(state_mutex_);
      ++watched_;
      bypass_changed = coverage->bypass != coverage_.bypass;
      if (bypass_changed) coverage_.bypass = coverage->bypass;
    }
    if (bypass_changed) write_status();
  }
  interrupt_ = true;
  std::lock_guard lock(work_mutex_);
  // resolved applies a link's settings as they come, a few at a time: one
  // follow for those that come together.
  follow_at_ = Clock::now() + kFollowSettle;
  work_.notify_all();
}

void Worker::follow() {
  uint64_t watched;
  {
    std::lock_guard state(state_mutex_);
    watched = watched_;
  }
  Coverage now = engine_.follow();
  Coverage before;
  {
    std::lock_guard state(state_mutex_);
    before = coverage_;
    // The watch read the machine again meanwhile: its word on a bypass is
    // the newer (this read may have begun before the change it saw).
    if (watched_ != watched) now.bypass = coverage_.bypass;
    coverage_ = now;
  }
  if (now == before) return;
  write_status();
  if (now.not_covered != before.not_covered) {
    std::string domains;
    for (const auto& d : now.not_covered) domains += (domains.empty() ? "" : ", ") + d;
    log(now.not_covered.empty()
            ? "Every name goes through the blocker again"
            : "Not covered: the names under " + domains +
                  " go to their own networks' servers, past the blocker (not blocked)");
  }
}

void Worker::rebuild_now() {
  interrupt_ = true;
  std::lock_guard lock(work_mutex_);
  rebuild_at_ = Clock::now();
  force_ = true;
  work_.notify_all();
}

void Worker::stop() {
  interrupt_ = true;
  stopped_ = true;
  std::lock_guard lock(work_mutex_);
  stopping_ = true;
  work_.notify_all();
}

void Worker::write_status() {
  StatusRecord record;
  record.remote_list = remote_.record();
  {
    std::lock_guard state(state_mutex_);
    record.pending = failed_ || changes_ != built_changes_;
    // Active only while blocking is proved, the list is enforced as it
    // stands, and nothing routes all DNS past the blocker.
    record.active = verified_ && !record.pending && coverage_.bypass.empty();
    record.domain_count = servers_count_ + live_count_;
    record.engine = engine_.name();
    record.not_covered = coverage_.not_covered;
    if (!record.active) {
      record.reason = !coverage_.bypass.empty() ? coverage_.bypass
                      : !check_reason_.empty()  ? check_reason_
                      : record.pending          ? "a change of the list is not enforced yet"
                                                : "blocking is not proved yet";
    }
  }
  std::lock_guard lock(status_mutex_);
  auto written = daemon::write_status(paths_.status_file, record);
  if (!written && written.error().find(kStatusInTheWay) != std::string::npos &&
      link_.ask(Request::ClearStatus)) {
    written = daemon::write_status(paths_.status_file, record);
  }
  if (!written) log("error: " + written.error());
}

void Worker::back_off() {
  repair_wait_ =
      repair_wait_.count() == 0 ? kFirstRetry : std::min(repair_wait_ * 2, kLongestRetry);
  repair_at_ = Clock::now() + repair_wait_;
}

bool Worker::rebuild(bool always) {
  auto started = Clock::now();
  uint64_t changes;
  {
    std::lock_guard state(state_mutex_);
    changes = changes_;
  }
  Result<ListNames> names = fail("");
  uint64_t read_seq;
  // The remote list's copy, through the privileged part: before the list
  // is locked.
  RemoteSource::Look remote = remote_.look();
  // Whether the engine has the lists as they stand (a change seen was the
  // daemon's own append): then nothing is rebuilt, and nothing is pending.
  auto unchanged = [&] {
    std::lock_guard state(state_mutex_);
    bool same = !always && !failed_ && built_ && state_of(paths_.blocklist) == built_ &&
                remote_.as_built(remote);
    if (same) built_changes_ = changes;
    return same;
  };
  // Looked at first without the list's lock, which an add holds while it
  // waits for the panel's directory lock: a change the watch saw in the
  // middle of an append is no change once the append is done.
  if (unchanged()) {
    write_status();
    return true;
  }
  {
    std::lock_guard lock(list_mutex_);
    if (unchanged()) {
      write_status();
      return true;
    }
    names = read_list_names(paths_.blocklist, rule_);
    read_seq = add_seq_;
  }
  Result<uint64_t> distinct = fail("");
  Probe probe;
  const std::string& servers_file = engine_.paths().servers_file;
  RemoteSource::Taken taken;
  if (names) taken = remote_.read_into(remote, *names);
  std::unique_lock servers(servers_mutex_);
  if (names) {
    probe = self_check_.fresh();
    std::string route = self_check_.route(probe);
    uint64_t list_part = 0;
    distinct = write_servers_file(*names, servers_file, route, &list_part);
    if (distinct) {
      self_check_.written(probe);
      list_part_ = list_part;
      route_ = std::move(route);
      std::lock_guard state(state_mutex_);
      route_probe_ = probe;
    }
  }
  // The list's names were held to be sorted; give their pages back, so
  // the daemon between rebuilds is as small as before one.
  ::malloc_trim(0);
  if (!names || !distinct) {
    {
      std::lock_guard state(state_mutex_);
      failed_ = true;
    }
    write_status();
    log("error: failed to rebuild the blocklist: " + (names ? distinct.error() : names.error()) +
        " (tried again soon)");
    return false;
  }
  const std::string remote_line = remote_.commit(std::move(taken));
  Result<Done> loaded = Done{};
  size_t live_count;
  {
    std::lock_guard lock(list_mutex_);
    // What the read saw is in the servers-file now; adds made since are
    // folded in again, and the file as the engine has it follows them.
    std::erase_if(live_, [&](const LiveAdd& a) { return a.seq <= read_seq; });
    folded_ = live_.size();
    std::vector<std::string> still_live;
    {
      std::lock_guard state(state_mutex_);
      built_ = names->read;
      for (const LiveAdd& a : live_) {
        if (a.before == built_) built_ = a.after;
        still_live.push_back(a.name);
      }
    }
    live_count = static_cast<size_t>(std::count_if(
        live_.begin(), live_.end(), [&](const LiveAdd& a) { return !remote_.enforces(a.name); }));
    if (!still_live.empty()) {
      loaded = fold_into_servers_file(servers_file, *list_part_, route_, still_live);
    }
  }
  if (auto asked = reread(); loaded && !asked) loaded = asked;
  servers.unlock();
  probe_ = probe;
  {
    std::lock_guard state(state_mutex_);
    servers_count_ = *distinct;
    live_count_ = live_count;
    failed_ = !loaded;
    built_changes_ = changes;
    verified_ = false;  // until the check proves this file loaded
  }
  auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - started).count();
  std::string text = "Blocklist loaded: " + std::to_string(*distinct) + " domains blocked" +
                     remote_.loaded_text() + ", " + std::to_string(names->skipped) +
                     " lines skipped";
  if (names->overlong) {
    text += ", " + std::to_string(names->overlong) + " lines too long to be entries";
  }
  text += " (" + std::to_string(ms) + " ms)";
  if (!loaded) text += "; error: " + loaded.error();
  log(text);
  if (!remote_line.empty()) log(remote_line);
  write_status();
  return true;
}

void Worker::check(milliseconds patience) {
  auto deadline = Clock::now() + patience;
  bool proved = false;
  std::string reason;
  bool busy = false;
  Mend mend = Mend::Nothing;
  bool bypassed = false;
  for (;;) {
    auto diagnosis = engine_.diagnose();
    reason = diagnosis.reason;
    mend = diagnosis.mend;
    busy = false;
    if (reason.empty() && !probe_) {
      reason = "the servers-file is not written";
      mend = Mend::Rebuild;
    }
    if (reason.empty()) {
      auto outcome = self_check_.ask(*probe_, engine_.paths().resolv_conf, kAnswerDeadline);
      proved = outcome.answer == SelfCheck::Answer::Proved;
      if (proved) break;
      busy = outcome.answer == SelfCheck::Answer::Silent;
      // Placed is not loaded: answered, but not from this servers-file.
      mend = busy ? Mend::Nothing : Mend::Restart;
      reason = busy ? "the self-check got no answer from " + outcome.server
                    : "the resolver at " + outcome.server +
                          " does not answer from the daemon's servers-file";
    }
    {
      std::lock_guard state(state_mutex_);
      bypassed = !coverage_.bypass.empty();
    }
    // Bypassed stays so until the machine changes again, which the watch
    // tells: no use trying again meanwhile.
    if (Clock::now() >= deadline || interrupt_ || bypassed) break;
    // Not proved: claimed no more while it is tried again.
    bool was_verified;
    {
      std::lock_guard state(state_mutex_);
      was_verified = verified_;
      verified_ = false;
    }
    if (was_verified) write_status();
    std::this_thread::sleep_for(milliseconds(200));
  }
  if (interrupt_ && !proved && !bypassed) return;  // the next check says
  mend_ = proved ? Mend::Nothing : mend;
  busy_ = busy;
  {
    std::lock_guard state(state_mutex_);
    verified_ = proved;
    check_reason_ = proved ? std::string() : reason;
  }
  write_status();
  if (proved) repair_wait_ = seconds(0);
  if (busy) {
    // Not verified, so not active; whether this is an error shows when
    // dnsmasq answers again, or does not within the limit.
    auto now = Clock::now();
    if (!busy_since_) busy_since_ = now;
    if (now - *busy_since_ < kBusyLimit) return;
  } else {
    busy_since_.reset();
  }
  bool changed = proved != logged_active_ || reason != reason_ || !checked_;
  logged_active_ = proved;
  reason_ = proved ? std::string() : reason;
  checked_ = true;
  if (!changed) return;
  if (proved) {
    log("Protection active: DNS guarded, the self-check name answered from the servers-file");
  } else {
    log("error: domains are not blocked: " + reason_);
  }
}

Worker::Clock::duration Worker::between_checks() const {
  // Started that much sooner, a check whose resolver stays silent ends
  // within the interval: what the status claims is never older.
  if (check_every_ > 2 * kAnswerDeadline) return check_every_ - kAnswerDeadline;
  return check_every_;
}

void Worker::run_engine() {
  log(std::string(engine_.name()) == "none" ? "Not blocking: " + engine_.description()
                                            : "Blocking through " + engine_.description());
  std::string unusable = engine_.unusable_reason();
  rebuild(true);
  // The servers the engine's dnsmasq asks, before it starts.
  follow();
  auto place = [&] {
    auto placed = link_.ask(Request::Place);
    if (!placed) log("error: failed to place what blocks: " + placed.error());
    return bool(placed);
  };
  if (unusable.empty()) placed_ = place();
  check(placed_ ? milliseconds(10000) : milliseconds(0));
  if (!placed_ && unusable.empty()) back_off();
  auto next_check = Clock::now() + (busy_ ? kBusyRecheck : between_checks());
  std::unique_lock lock(work_mutex_);
  for (;;) {
    if (stopping_) return;
    auto now = Clock::now();
    bool rebuild_due = rebuild_at_ && now >= *rebuild_at_;
    bool follow_due = follow_at_ && now >= *follow_at_;
    bool failed;
    {
      std::lock_guard state(state_mutex_);
      failed = failed_;
    }
    // What may mend what the last check or rebuild found.
    Mend mend = failed ? Mend::Rebuild : !placed_ ? Mend::Place : mend_;
    if (mend == Mend::Place && !engine_.unusable_reason().empty()) mend = Mend::Nothing;
    bool repair = repair_at_ != Clock::time_point{} && mend != Mend::Nothing;
    bool repair_due = repair && now >= repair_at_;
    if (!rebuild_due && !follow_due && !repair_due && now < next_check) {
      auto until = std::min(next_check, rebuild_at_.value_or(next_check));
      until = std::min(until, follow_at_.value_or(next_check));
      if (repair) until = std::min(until, repair_at_);
      work_.wait_until(lock, until);
      continue;
    }
    bool force = force_;
    if (rebuild_due) {
      rebuild_at_.reset();
      interrupt_ = false;
      force_ = false;
    }
    if (follow_due) {
      follow_at_.reset();
      if (!rebuild_at_) interrupt_ = false;
    }
    lock.unlock();
    milliseconds patience(0);
    // The machine as it stands now, before anything is judged of it.
    follow();
    // What the machine changed may need a moment to settle (resolved
    // taking a link's new servers): proved again as soon as it holds.
    if (follow_due) patience = milliseconds(5000);
    if (repair_due) {
      repair_at_ = {};
      if (mend == Mend::Place) {
        placed_ = place();
        patience = milliseconds(10000);
      } else if (mend == Mend::Rebuild) {
        rebuild_due = force = true;
      } else if (mend == Mend::Restart) {
        // The resolver is started again with what is placed.
        auto restarted = link_.ask(Request::Restart);
        log(restarted
                ? "Restarted " + engine_.description() + ": the servers-file was not in force"
                : "error: failed to restart " + engine_.description() + ": " + restarted.error());
        patience = milliseconds(10000);
      }
    }
    if (!placed_ && !repair_due && engine_.unusable_reason().empty()) {
      placed_ = place();
      patience = milliseconds(10000);
    }
    bool rebuilt = true;
    if (rebuild_due) {
      rebuilt = rebuild(force);
      patience = std::max(patience, milliseconds(5000));
    }
    check(patience);
    bool still_failing;
    {
      std::lock_guard state(state_mutex_);
      still_failing = failed_;
    }
    bool healthy = rebuilt && !still_failing && placed_ && mend_ == Mend::Nothing;
    if (!healthy && repair_at_ == Clock::time_point{}) back_off();
    if (healthy) repair_at_ = {};
    next_check = Clock::now() + (busy_ ? kBusyRecheck : between_checks());
    lock.lock();
  }
}

}  // namespace ramparo::daemon
