// The leak scan with slow lookups: 48 distinct addresses whose reverse
// lookup takes 0.3 s each, resolved side by side (the product's limit of
// 16 at a time) against one after another, in the same run. Prints the
// ratio of the two wall-clock times; the goal is 0.1 or less.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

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
    write_file(bin + "/timeout", "#!/bin/sh\n[ \"$1\" = -k ] && shift 2\nshift\nprog=\"${0%/*}/$1\"; shift\nexec \"$prog\" \"$@\"\n",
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
    leaks = check_leaks(scene.paths(), scene.env(), max_parallel).size();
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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const std::string parallel =
      "BM_CheckLeaks/max_parallel:" + std::to_string(kMaxParallelLookups) + "/iterations:1/real_time";
  const std::string sequential = "BM_CheckLeaks/max_parallel:1/iterations:1/real_time";
  if (reporter.seconds.count(parallel) && reporter.seconds.count(sequential)) {
    double ratio = reporter.seconds[parallel] / reporter.seconds[sequential];
    std::printf("check_leaks, %d lookups of %s s: concurrent %.2f s, one at a time %.2f s, "
                "ratio %.3f (goal <= 0.1) %s\n",
                kAddresses, kLookupSeconds, reporter.seconds[parallel],
                reporter.seconds[sequential], ratio, ratio <= 0.1 ? "met" : "NOT MET");
  }
  return 0;
}
