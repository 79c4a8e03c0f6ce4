// The leak scan with slow lookups: 48 distinct addresses whose reverse
// lookup takes 0.3 s each, resolved side by side (the product's limit of
// 24 at a time) against one after another, in the same run. Prints the
// ratio of the two wall-clock times; the goal is 0.1 or less.
//
// Then the figures side by side against one lookup at a time, each scan
// timed once, with the records found:
//   idle         48 lookups of 0.3 s each (24 leaks), fake timeout
//   contention   48 lookups that each sleep 0.3 s, then take 0.4 s of the
//                real processor's time (24 leaks), real `timeout`
//   unreachable  every lookup waits for a server that never answers, real
//                `timeout` (RAMPARO_BENCH_UNREACHABLE lookups, default 16)
// Choose with RAMPARO_BENCH_FIGURES=idle,contention,unreachable (default
// all); "none" skips them.
//
// With RAMPARO_BENCH_SCAN_DIR=DIR it does nothing of that: it scans once
// with the blocklist DIR/blocklist.txt and the tools on PATH (set up by
// bench/slow_resolver.sh: a real DNS server behind a slow or silent one),
// side by side or, with RAMPARO_BENCH_SCAN_ONE_AT_A_TIME=1, one lookup at a
// time, and prints one line: "seconds leaks lookups run_again_alone" and
// the leaks found.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "connection_monitor.hpp"

namespace {

using namespace ramparo;

constexpr int kAddresses = 48;
constexpr const char* kLookupSeconds = "0.3";

void write_file(const std::string& path, const std::string& text, bool executable = false) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
  out.close();
  if (executable) ::chmod(path.c_str(), 0755);
}

// Fake lsof, timeout and host in a temporary directory that is the whole
// search path, and a blocklist that every looked-up name falls under.
class Scene {
 public:
  Scene() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ramparo-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    const std::string bin = dir_ + "/bin";
    ::mkdir(bin.c_str(), 0755);

    std::string listing =
        "COMMAND     PID  USER   FD   TYPE             DEVICE SIZE/OFF NODE NAME\n";
    for (int i = 0; i < kAddresses; ++i) {
      listing += "firefox   1234 alice   45u  IPv4 0x1234abcd      0t0  TCP 192.168.1.2:" +
                 std::to_string(50000 + i) + "->10.0." + std::to_string(i / 200) + "." +
                 std::to_string(i % 200 + 1) + ":443 (ESTABLISHED)\n";
    }
    write_file(dir_ + "/listing", listing);
    write_file(bin + "/lsof", "#!/bin/sh\ncat '" + dir_ + "/listing'\n", true);
    write_file(bin + "/timeout",
               "#!/bin/sh\n[ \"$1\" = -k ] && shift 2\nshift\nprog=\"${0%/*}/$1\"; shift\nexec "
               "\"$prog\" \"$@\"\n",
               true);
    write_file(bin + "/host",
               std::string("#!/bin/sh\nsleep ") + kLookupSeconds +
                   "\necho \"$1.in-addr.arpa domain name pointer tracker-$1.example.com.\"\n",
               true);
    write_file(dir_ + "/blocklist.txt", "example.com\n");
    paths_ = Paths::under(dir_);
    env_ = Environment{dir_, bin};
  }
  ~Scene() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const Paths& paths() const { return paths_; }
  const Environment& env() const { return env_; }

 private:
  std::string dir_;
  Paths paths_;
  Environment env_;
};

void BM_CheckLeaks(benchmark::State& state) {
  Scene scene;
  const auto max_parallel = static_cast<size_t>(state.range(0));
  size_t leaks = 0;
  for (auto _ : state) {
    leaks = scan_for_leaks(scene.paths(), scene.env(), max_parallel).leaks.size();
    benchmark::DoNotOptimize(leaks);
  }
  if (leaks != kAddresses) state.SkipWithError("the scan did not find every leak");
  state.counters["lookups"] = kAddresses;
}
BENCHMARK(BM_CheckLeaks)
    ->ArgName("max_parallel")
    ->Arg(static_cast<int64_t>(kMaxParallelLookups))
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// Prints as usual and keeps the wall-clock times for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (!run.error_occurred) seconds[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> seconds;
};

// ---------------------------------------------------------------------------
// Figures: one scan side by side and one one at a time per scene.

struct FigureScene {
  const char* name;
  int addresses;
  bool real_timeout;
  std::string host;  // the stand-in host, a bash script
};

// Leaks are the odd addresses; the others have no name.
const char* kAnswer =
    "answer() {\n"
    "  case \"${1##*.}\" in\n"
    "    *[13579]) echo \"$1.in-addr.arpa domain name pointer tracker-${1##*.}.example.com.\" ;;\n"
    "    *) echo \"Host $1.in-addr.arpa. not found: 3(NXDOMAIN)\"; exit 1 ;;\n"
    "  esac\n"
    "}\n";

std::string contention_host(const std::string& dir) {
  return std::string("#!/bin/bash\n") + kAnswer + "exec 9<> '" + dir +
         "/never'\n"
         "read -t 0.3 -u 9 _\n"
         "ticks=$(($(getconf CLK_TCK) * 4 / 10))\n"
         "until read -r -a stat < \"/proc/$$/stat\" && [ $((stat[13] + stat[14])) -ge $ticks ]; do "
         ":; "
         "done\n"
         "answer \"$1\"\n";
}

struct Figure {
  double seconds;
  LeakScan scan;
};

// The scan as it was before lookups were run again alone: up to 16 at once,
// every answer taken as it came.
Figure time_scan_without_rerun(const Paths& paths, const Environment& env) {
  auto start = std::chrono::steady_clock::now();
  LeakScan scan;
  std::vector<std::string> blocked = load_blocked_names(paths.blocklist);
  std::vector<ConnectionLine> lines = list_established_connections(env);
  std::vector<std::vector<std::string>> lookups;
  for (const ConnectionLine& line : lines) {
    lookups.push_back(lookup_argv(std::string(remote_address(line.remote))));
  }
  auto answers = run_all_and_capture(lookups, env.search_path, kMaxParallelLookups);
  for (size_t k = 0; k < answers.size(); ++k) {
    auto name = lookup_result_name(answers[k]);
    if (!name) continue;
    for (const std::string& entry : blocked) {
      if (name_matches_entry(*name, entry)) {
        scan.leaks.push_back({lines[k].process, lines[k].remote, entry});
        break;
      }
    }
  }
  scan.lookups = lookups.size();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {seconds, std::move(scan)};
}

Figure time_scan(const Paths& paths, const Environment& env, size_t max_parallel) {
  auto start = std::chrono::steady_clock::now();
  LeakScan scan = scan_for_leaks(paths, env, max_parallel);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {seconds, std::move(scan)};
}

void print_figures(const std::string& chosen) {
  const char* count_text = std::getenv("RAMPARO_BENCH_UNREACHABLE");
  const int unreachable = count_text ? std::atoi(count_text) : 16;
  std::printf("\n%-12s %7s %16s %16s %16s %7s %5s %s\n", "scene", "lookups", "before (no rerun)",
              "side by side", "one at a time", "ratio", "same", "(lookups run again alone)");
  std::fflush(stdout);
  for (const char* name : {"idle", "contention", "unreachable"}) {
    if (chosen.find(name) == std::string::npos) continue;
    const char* base = std::getenv("TMPDIR");
    std::string dir = std::string(base && *base ? base : "/tmp") + "/ramparo-figures-XXXXXX";
    if (!::mkdtemp(dir.data())) throw std::runtime_error("mkdtemp failed");
    const std::string bin = dir + "/bin";
    ::mkdir(bin.c_str(), 0755);
    ::mkfifo((dir + "/never").c_str(), 0600);
    FigureScene scene{name, 48, true, ""};
    if (scene.name == std::string("idle")) {
      scene.real_timeout = false;
      scene.host = std::string("#!/bin/bash\n") + kAnswer + "sleep 0.3\nanswer \"$1\"\n";
    } else if (scene.name == std::string("contention")) {
      scene.host = contention_host(dir);
    } else {
      scene.addresses = unreachable;
      scene.host = "#!/bin/sh\nexec sleep 60\n";
    }
    std::string listing =
        "COMMAND     PID  USER   FD   TYPE             DEVICE SIZE/OFF NODE NAME\n";
    for (int i = 1; i <= scene.addresses; ++i) {
      listing += "firefox   1234 alice   45u  IPv4 0x1234abcd      0t0  TCP 192.168.1.2:" +
                 std::to_string(50000 + i) + "->10.1.0." + std::to_string(i) +
                 ":443 (ESTABLISHED)\n";
    }
    write_file(dir + "/listing", listing);
    write_file(bin + "/lsof", "#!/bin/sh\ncat '" + dir + "/listing'\n", true);
    if (!scene.real_timeout) {
      write_file(bin + "/timeout",
                 "#!/bin/sh\n[ \"$1\" = -k ] && shift 2\nshift\nprog=\"${0%/*}/$1\"; shift\n"
                 "exec \"$prog\" \"$@\"\n",
                 true);
    }
    write_file(bin + "/host", scene.host, true);
    write_file(dir + "/blocklist.txt", "example.com\n");
    const std::string path = bin + ":/usr/bin:/bin";
    ::setenv("PATH", path.c_str(), 1);  // the real timeout finds host through it
    Paths paths = Paths::under(dir);
    Environment env{dir, path};
    Figure before = time_scan_without_rerun(paths, env);
    Figure side = time_scan(paths, env, kMaxParallelLookups);
    Figure alone = time_scan(paths, env, 1);
    std::printf("%-12s %7zu %8.2f s %3zu rec %8.2f s %3zu rec %8.2f s %3zu rec %7.3f %5s (%zu%s)\n",
                name, side.scan.lookups, before.seconds, before.scan.leaks.size(), side.seconds,
                side.scan.leaks.size(), alone.seconds, alone.scan.leaks.size(),
                side.seconds / alone.seconds, side.scan.leaks == alone.scan.leaks ? "yes" : "NO",
                side.scan.run_again_alone,
                side.scan.fell_back_to_one_at_a_time ? ", fell back to one at a time" : "");
    std::fflush(stdout);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

}  // namespace

// One scan of the scene in `dir` with the tools on PATH.
int scan_once(const std::string& dir) {
  const char* path = std::getenv("PATH");
  Paths paths = Paths::under(dir);
  Environment env{dir, path ? path : ""};
  const char* alone = std::getenv("RAMPARO_BENCH_SCAN_ONE_AT_A_TIME");
  size_t max_parallel = alone && std::string(alone) == "1" ? 1 : kMaxParallelLookups;
  Figure figure = time_scan(paths, env, max_parallel);
  std::printf("%.3f %zu %zu %zu", figure.seconds, figure.scan.leaks.size(), figure.scan.lookups,
              figure.scan.run_again_alone);
  for (const LeakRecord& leak : figure.scan.leaks) {
    std::printf(" %s>%s>%s", leak.process.c_str(), leak.destination.c_str(),
                leak.matched_domain.c_str());
  }
  std::printf("\n");
  return 0;
}

int main(int argc, char** argv) {
  if (const char* dir = std::getenv("RAMPARO_BENCH_SCAN_DIR")) return scan_once(dir);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const std::string parallel = "BM_CheckLeaks/max_parallel:" + std::to_string(kMaxParallelLookups) +
                               "/iterations:1/real_time";
  const std::string sequential = "BM_CheckLeaks/max_parallel:1/iterations:1/real_time";
  if (reporter.seconds.count(parallel) && reporter.seconds.count(sequential)) {
    double ratio = reporter.seconds[parallel] / reporter.seconds[sequential];
    std::printf(
        "check_leaks, %d lookups of %s s: concurrent %.2f s, one at a time %.2f s, "
        "ratio %.3f (goal <= 0.1) %s\n",
        kAddresses, kLookupSeconds, reporter.seconds[parallel], reporter.seconds[sequential], ratio,
        ratio <= 0.1 ? "met" : "NOT MET");
  }
  const char* figures = std::getenv("RAMPARO_BENCH_FIGURES");
  print_figures(figures ? figures : "idle,contention,unreachable");
  return 0;
}
