// get_log with `lines` 40 on a large daemon log, beside `wc -l` on the same
// file as the baseline. bench/get_log.sh runs it and prints the ratio.
//
// RAMPARO_BENCH_LOG        the log file (default $TMPDIR/ramparo-bench-daemon.log)
// RAMPARO_BENCH_LOG_BYTES  its size when generated (default 1 GiB)
// The file is generated when missing or of another size, and kept.
// `get_log_bench --generate-only` generates it and exits.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon_link.hpp"

namespace {

std::string log_path() {
  if (const char* path = std::getenv("RAMPARO_BENCH_LOG")) return path;
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/ramparo-bench-daemon.log";
}

uint64_t log_bytes() {
  const char* bytes = std::getenv("RAMPARO_BENCH_LOG_BYTES");
  return bytes ? std::strtoull(bytes, nullptr, 10) : (uint64_t{1} << 30);
}

// Ordinary ASCII log lines of varying length, a blank one now and then.
bool generate_log(const std::string& path, uint64_t size) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == size) return true;
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return false;
  std::string block;
  uint64_t written = 0;
  for (uint64_t n = 0; written < size;) {
    block.clear();
    for (int i = 0; i < 4096; ++i, ++n) {
      char line[160];
      int len = std::snprintf(
          line, sizeof line,
          n % 97 == 0  ? "\n"
          : n % 5 == 0 ? "2026-12-13T19:%02llu:%02lluZ error: lookup of host%llu.example failed\n"
                       : "2026-12-13T19:%02llu:%02lluZ Blocked ads%llu.tracker.example, pf anchor "
                         "reloaded\n",
          static_cast<unsigned long long>(n / 60 % 60), static_cast<unsigned long long>(n % 60),
          static_cast<unsigned long long>(n));
      block.append(line, static_cast<size_t>(len));
    }
    size_t take = static_cast<size_t>(std::min<uint64_t>(block.size(), size - written));
    if (std::fwrite(block.data(), 1, take, out) != take) {
      std::fclose(out);
      return false;
    }
    written += take;
  }
  return std::fclose(out) == 0;
}

void BM_GetLog40(benchmark::State& state) {
  ramparo::Paths paths;
  paths.daemon_log = log_path();
  size_t kept = 0;
  for (auto _ : state) {
    auto lines = ramparo::get_log(paths, 40);
    kept = lines.size();
    benchmark::DoNotOptimize(lines);
  }
  if (kept != 40) state.SkipWithError("expected 40 lines");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log_bytes()));
}
BENCHMARK(BM_GetLog40)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: `wc -l` reading the same file, started as a process.
void BM_WcLines(benchmark::State& state) {
  std::string path = log_path();
  char wc[] = "wc", flag[] = "-l";
  char* argv[] = {wc, flag, path.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid;
    int status = 0;
    if (::posix_spawnp(&pid, "wc", &actions, nullptr, argv, environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid || status != 0) {
      state.SkipWithError("wc -l failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log_bytes()));
}
BENCHMARK(BM_WcLines)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const std::string path = log_path();
  if (!generate_log(path, log_bytes())) {
    std::fprintf(stderr, "cannot generate %s\n", path.c_str());
    return 1;
  }
  if (argc > 1 && std::strcmp(argv[1], "--generate-only") == 0) return 0;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
