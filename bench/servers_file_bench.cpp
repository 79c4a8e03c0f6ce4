// The daemon's rebuild of the dnsmasq servers-file from a blocklist of
// 100,000 and 1,000,000 entries (a third of them hosts-style lines), and its
// check for an entry already there before an add. CPU time is what counts:
// the wall clock of a shared machine says little.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "contract.hpp"
#include "engine.hpp"
#include "entry_stream.hpp"
#include "servers_file.hpp"

namespace {

std::string make_list(const std::string& dir, int64_t entries) {
  std::string path = dir + "/blocklist-" + std::to_string(entries) + ".txt";
  if (std::filesystem::exists(path)) return path;
  std::ofstream out(path);
  for (int64_t i = 0; i < entries; ++i) {
    if (i % 3 == 0) out << "0.0.0.0 ";
    out << "d" << i << "-" << (i * 2654435761u % 0xffffff) << ".example" << i % 97 << ".com\n";
  }
  return path;
}

std::string bench_dir() {
  static std::string dir = [] {
    char pattern[] = "/tmp/ramparo-bench-XXXXXX";
    std::string made = ::mkdtemp(pattern);
    std::filesystem::create_directories(made + "/run/ramparo");
    return made;
  }();
  return dir;
}

void BM_WriteServersFile(benchmark::State& state) {
  auto paths = ramparo::daemon::EnginePaths::under(bench_dir());
  std::string list = make_list(bench_dir(), state.range(0));
  for (auto _ : state) {
    auto names = ramparo::daemon::read_list_names(list, {});
    if (!names) {
      state.SkipWithError("read failed");
      return;
    }
    auto count =
        ramparo::daemon::write_servers_file(*names, paths.servers_file, "server=/check.invalid/");
    if (!count || *count != static_cast<uint64_t>(state.range(0))) {
      state.SkipWithError("rebuild failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WriteServersFile)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_FileHasEntry(benchmark::State& state) {
  std::string list = make_list(bench_dir(), state.range(0));
  for (auto _ : state) {
    ramparo::Fd fd(::open(list.c_str(), O_RDONLY | O_CLOEXEC));
    // As an add asks whether the list has its line already.
    auto listed = ramparo::daemon::equal_entry("absent.example.org");
    auto found = ramparo::daemon::file_has_entry_matching(fd.get(), listed.hint, listed.covers);
    if (!found || *found) state.SkipWithError("wrong answer");
  }
}
BENCHMARK(BM_FileHasEntry)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::filesystem::remove_all(bench_dir());
  return 0;
}
