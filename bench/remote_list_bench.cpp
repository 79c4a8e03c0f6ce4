// The remote list's checks on a list of 100,000 hosts lines: its names taken
// under the entry rules (public suffixes and the list's own host withheld),
// the change against a kept copy, and one whole update with the answer in
// hand (no network): read the kept copy, check, write it whole. CPU time is
// what counts: the wall clock of a shared machine says little.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "list_update.hpp"
#include "remote_list.hpp"

namespace {

using namespace ramparo::remote;

constexpr std::string_view kHost = "raw.githubusercontent.com";

std::string hosts_list(int64_t lines, int64_t offset = 0) {
  std::string text = "# a hosts list\n127.0.0.1 localhost\n::1 localhost\n";
  for (int64_t i = offset; i < offset + lines; ++i) {
    text +=
        "0.0.0.0 ads" + std::to_string(i) + ".tracker-" + std::to_string(i % 977) + ".example\n";
  }
  return text;
}

void BM_ParseList(benchmark::State& state) {
  const std::string text = hosts_list(state.range(0));
  for (auto _ : state) {
    ParsedList list = parse_list(text, kHost);
    benchmark::DoNotOptimize(list.count);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseList)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_Refusal(benchmark::State& state) {
  const ParsedList kept = parse_list(hosts_list(state.range(0)), kHost);
  const ParsedList fresh = parse_list(hosts_list(state.range(0), 1000), kHost);
  for (auto _ : state) {
    benchmark::DoNotOptimize(refusal(fresh, kept));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Refusal)->Arg(100000)->Unit(benchmark::kMillisecond);

// A changed list each time (two lists 1,000 names apart, in turn).
void BM_Update(benchmark::State& state) {
  char pattern[] = "/tmp/ramparo-bench-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  const RemoteListPaths paths = RemoteListPaths::in(dir);
  const std::string lists[] = {hosts_list(state.range(0)), hosts_list(state.range(0), 1000)};
  int turn = 0;
  for (auto _ : state) {
    Answer answer{200, lists[turn++ % 2], "\"" + std::to_string(turn) + "\"", ""};
    Outcome outcome =
        update(paths, kListUrl, [&](const Request&) -> ramparo::Result<Answer> { return answer; });
    if (!outcome.up_to_date) {
      state.SkipWithError(outcome.message.c_str());
      break;
    }
  }
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Update)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
