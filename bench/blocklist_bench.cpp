// The blocklist commands on a large hosts-style blocklist, beside the shell
// tools a user would run instead, in the same run.
//
//   blocklist_bench --generate DIR      writes the fixture files into DIR
//   blocklist_bench --once CMD DIR      runs one command once (peak memory)
//   blocklist_bench [benchmark flags]   the benchmarks; the fixtures come from
//                                       $RAMPARO_BENCH_DIR or a fresh temp dir
//
// Fixtures: blocklist.txt (1,000,000 lines, about 10 % comments and blank
// lines), imported.txt (200,000 of its entries), source.txt (100,000 lines,
// half of them not in the blocklist), and pristine copies *.orig.
// bench/blocklist.sh prints the ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "answers.hpp"
#include "blocklist_files.hpp"
#include "commands.hpp"
#include "list_rewrite.hpp"
#include "string_sort.hpp"
#include "text.hpp"

// Builds a large, repeatable set of list files and times the blocklist commands on them, next to
// simpler in-process versions and spawned shell tools. The directory held in g_dir is shared by
// nearly everything, so main sets it before a benchmark or a single command runs. Commands go
// through call, and answer_size turns a failure into the end of the process, so a failed command
// is never reported as a fast one. Benchmarks that change the lists put the pristine copies back
// with restore, because the ones after them read the same files.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace ramparo;

constexpr size_t kBlocklistLines = 1'000'000;
// Must not exceed the number of real entries, about 900,000, or the even spacing in generate would
// pick some entries twice.
constexpr size_t kImportedEntries = 200'000;
constexpr size_t kSourceLines = 100'000;

std::string g_dir;

// A small deterministic generator, so every run sees the same files.
struct Rng {
  // The state must not be zero: shifts and xors of zero give zero again.
  uint64_t s = 0x9E3779B97F4A7C15ull;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

const char* const kWords[] = {"ads",   "track", "cdn",     "img", "api",
                              "stats", "pixel", "metrics", "tag", "srv"};
const char* const kTlds[] = {"com", "net", "org", "io", "de", "co.uk", "info"};

// The entry on line i of the blocklist, or empty for a comment or blank line.
std::string blocklist_entry(size_t i) {
  Rng rng;
  // Each line gets its own generator, seeded from its number, so the entry of a single line can be
  // recomputed without the file or the lines before it. The remove_domain runs rely on this to
  // name an entry that is really in the blocklist.
  rng.s ^= (i + 1) * 0xD1B54A32D192ED03ull;
  uint64_t r = rng.next();
  if (r % 100 < 10) return "";
  char buf[96];
  // The line number follows a word without digits, which makes each entry distinct. The other
  // parts come from different bits of the same random value. The longest result stays well under
  // the 96 bytes of the buffer.
  std::snprintf(buf, sizeof buf, "0.0.0.0 %s%zu.%s-%06llx.%s", kWords[r % 10], i,
                kWords[(r >> 8) % 10], static_cast<unsigned long long>((r >> 16) & 0xFFFFFF),
                kTlds[(r >> 40) % 7]);
  return buf;
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // One check covers both cases: writing to a stream that failed to open also leaves it in a
  // failed state.
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

void generate(const std::string& dir) {
  std::string blocklist, imported, source;
  std::vector<std::string> entries;
  for (size_t i = 0; i < kBlocklistLines; ++i) {
    std::string e = blocklist_entry(i);
    if (e.empty()) {
      // An odd line becomes a comment and an even one stays blank: 17 would give "# section 17",
      // 18 an empty line.
      blocklist += (i % 2 ? "# section " + std::to_string(i) : std::string()) + "\n";
      continue;
    }
    blocklist += e + "\n";
    // The move comes last because the text was still needed for the blocklist.
    entries.push_back(std::move(e));
  }
  for (size_t k = 0; k < kImportedEntries; ++k) {
    // Multiplying before dividing spreads the picks evenly over the whole list. With 900,000
    // entries the step is 4.5, so k = 0, 1, 2, 3 picks entries 0, 4, 9 and 13.
    imported += entries[k * entries.size() / kImportedEntries] + "\n";
  }
  for (size_t k = 0; k < kSourceLines; ++k) {
    if (k % 2) {
      // "new" is not among the words used for blocklist entries, so these lines can't match one.
      // They are the 50,000 that the import benchmark expects to be added.
      source += "0.0.0.0 new" + std::to_string(k) + ".example.org\n";
    } else {
      // The stride scatters the known entries instead of taking them in file order. With 900,000
      // entries, k = 2 picks 15,838, and k = 114 wraps round from 902,766 to 2,766.
      source += entries[(k * 7919) % entries.size()] + "\n";
    }
  }
  write_text(dir + "/blocklist.txt", blocklist);
  write_text(dir + "/blocklist.txt.orig", blocklist);
  write_text(dir + "/imported.txt", imported);
  write_text(dir + "/imported.txt.orig", imported);
  write_text(dir + "/source.txt", source);
}

// Copies back the two lists that have an .orig file; source.txt has none and is left alone. A
// failed copy throws, since no error code is passed.
void restore() {
  for (const char* name : {"blocklist.txt", "imported.txt"}) {
    fs::copy_file(g_dir + "/" + name + ".orig", g_dir + "/" + name,
                  fs::copy_options::overwrite_existing);
  }
}

Context context() {
  Context ctx;
  ctx.paths = Paths::under(g_dir);
  ctx.env.home = g_dir;
  ctx.env.search_path = "";  // no launchctl to start
  return ctx;
}

// The command through the command table, as the bridge calls it.
CommandOutcome call(const Context& ctx, std::string name, std::string_view key = {},
                    std::string value = {}) {
  CommandRequest request;
  request.name = std::move(name);
  // Starts as an empty object because a default json value is null; a call without a key therefore
  // sends {}.
  nlohmann::json args = nlohmann::json::object();
  if (!key.empty()) args[std::string(key)] = std::move(value);
  request.arguments = std::move(args);
  return answer_call(ctx, request);
}

size_t answer_size(const CommandOutcome& outcome) {
  if (!outcome.ok()) {
    std::fprintf(stderr, "command failed: %s\n", outcome.error().c_str());
    std::exit(1);
  }
  return outcome->text.size();
}

void BM_list_domains(benchmark::State& state) {
  Context ctx = context();
  for (auto _ : state) benchmark::DoNotOptimize(answer_size(call(ctx, "list_domains")));
}

// list_domains answered the simple way: the file read whole into entries,
// then written as JSON. The command writes
// its answer block by block while the file is read instead; this is the
// figure that way is measured against.
std::string list_domains_whole(const Context& ctx) {
  const std::string text = read_list_or_empty(ctx.paths.blocklist, /*dir_locked=*/true);
  return to_json(read_entries(text));
}

void BM_list_domains_whole(benchmark::State& state) {
  Context ctx = context();
  // Using the size keeps the compiler from dropping the work that built the string.
  for (auto _ : state) benchmark::DoNotOptimize(list_domains_whole(ctx).size());
}

void BM_list_custom(benchmark::State& state) {
  Context ctx = context();
  for (auto _ : state) benchmark::DoNotOptimize(answer_size(call(ctx, "list_custom")));
}

void BM_remove_domain(benchmark::State& state) {
  restore();
  Context ctx = context();
  size_t line = 17;
  for (auto _ : state) {
    // Finding the next entry is kept out of the measured time. The line only moves forward, so no
    // iteration asks for an entry that an earlier one has removed.
    state.PauseTiming();
    std::string entry;
    while ((entry = blocklist_entry(line)).empty()) ++line;
    line += 1013;
    state.ResumeTiming();
    benchmark::DoNotOptimize(answer_size(call(ctx, "remove_domain", "domain", entry)));
  }
  restore();
}

void BM_import_blocklist(benchmark::State& state) {
  Context ctx = context();
  const std::string source = g_dir + "/source.txt";
  for (auto _ : state) {
    state.PauseTiming();
    // Needed before each import, not just the first: once the new entries are in, a repeat would
    // no longer report the expected count.
    restore();
    state.ResumeTiming();
    CommandOutcome outcome = call(ctx, "import_blocklist", "path", source);
    // answer_size comes first because it ends the process on a failed outcome, before the text is
    // read.
    if (answer_size(outcome) && outcome->text != std::to_string(kSourceLines / 2)) {
      std::fprintf(stderr, "unexpected import count %s\n", outcome->text.c_str());
      std::exit(1);
    }
  }
  restore();
}

// The tuned pieces of string_sort.hpp beside the standard library, on the
// same inputs as the commands that use them.

// list_custom's sort: the blocklist's entries, less the imported ones,
// sorted and distinct.
struct SortInput {
  // These strings own the bytes that the views below point into. They must stay unchanged while
  // the views are in use, and a copy of this struct would still point into the original.
  std::string blocklist, imported;
  std::vector<std::string_view> kept, excluded;
  SortInput() {
    blocklist = read_list_or_empty(g_dir + "/blocklist.txt", /*dir_locked=*/true);
    imported = read_list_or_empty(g_dir + "/imported.txt", /*dir_locked=*/true);
    for_each_entry(blocklist, [&](std::string_view e) { kept.push_back(e); });
    for_each_entry(imported, [&](std::string_view e) { excluded.push_back(e); });
  }
};

void BM_sort_distinct_sorter(benchmark::State& state) {
  SortInput in;
  for (auto _ : state) {
    // Built inside the loop, so setting up and filling the sorter count towards its time.
    DistinctSorter sorter;
    sorter.reserve(in.kept.size() + in.excluded.size());
    for (std::string_view e : in.kept) sorter.add(e);
    for (std::string_view e : in.excluded) sorter.add(e, /*excluded=*/true);
    benchmark::DoNotOptimize(sorter.take_sorted().size());
  }
}

void BM_sort_std_sort_unique(benchmark::State& state) {
  SortInput in;
  for (auto _ : state) {
    // Sorting and erasing change the vectors, so each iteration needs fresh copies. Only the views
    // are copied, not the text.
    std::vector<std::string_view> kept = in.kept, excluded = in.excluded;
    for (auto* v : {&kept, &excluded}) {
      std::sort(v->begin(), v->end());
      // Duplicates must go before the set difference, which cancels them one for one: a kept twice
      // and excluded once would leave one a.
      v->erase(std::unique(v->begin(), v->end()), v->end());
    }
    std::vector<std::string_view> out;
    std::set_difference(kept.begin(), kept.end(), excluded.begin(), excluded.end(),
                        std::back_inserter(out));
    benchmark::DoNotOptimize(out.size());
  }
}

// import_blocklist's lookup: which source candidates are lines of the
// blocklist.
struct SetInput {
  std::string blocklist, source;
  std::vector<std::string_view> candidates;
  SetInput() {
    blocklist = read_list_or_empty(g_dir + "/blocklist.txt", /*dir_locked=*/true);
    source = read_list_or_empty(g_dir + "/source.txt", /*dir_locked=*/true);
    candidates = import_candidates(source);
  }
};

void BM_set_marked_set(benchmark::State& state) {
  SetInput in;
  for (auto _ : state) {
    // Only the candidates are stored; the far longer blocklist is streamed past them and marks
    // those it contains.
    MarkedSet present(in.candidates.size());
    for (std::string_view c : in.candidates) present.insert(c);
    for_each_line(in.blocklist, [&](std::string_view line) { present.mark(line); });
    size_t absent = 0;
    for (std::string_view c : in.candidates) absent += !present.marked(c);
    benchmark::DoNotOptimize(absent);
  }
}

void BM_set_std_unordered_map(benchmark::State& state) {
  SetInput in;
  for (auto _ : state) {
    // At most one element per candidate goes in, so this many buckets avoids rehashing during the
    // inserts.
    std::unordered_map<std::string_view, bool> present(in.candidates.size() * 2);
    for (std::string_view c : in.candidates) present.emplace(c, false);
    for_each_line(in.blocklist, [&](std::string_view line) {
      // A plain find, since operator[] would add each blocklist line that is not a candidate.
      auto it = present.find(line);
      if (it != present.end()) it->second = true;
    });
    size_t absent = 0;
    // Can be dereferenced unchecked because each candidate was inserted above.
    for (std::string_view c : in.candidates) absent += !present.find(c)->second;
    benchmark::DoNotOptimize(absent);
  }
}

// The shell tools, started directly with their output thrown away.
void run_tool(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The child sees only these two variables. The C locale makes sort compare plain bytes, whatever
  // the user's own locale is. The strings must outlive the spawn, as the pointers below refer to
  // them.
  std::vector<std::string> env_storage{"LC_ALL=C", "PATH=/usr/bin:/bin"};
  std::vector<char*> env;
  for (auto& e : env_storage) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) std::exit(1);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(1);
}

void BM_baseline_wc_l(benchmark::State& state) {
  for (auto _ : state) run_tool({"wc", "-l", g_dir + "/blocklist.txt"});
}

void BM_baseline_sort_u_blocklist(benchmark::State& state) {
  for (auto _ : state) run_tool({"sort", "-u", g_dir + "/blocklist.txt"});
}

void BM_baseline_sort_u_union(benchmark::State& state) {
  for (auto _ : state) run_tool({"sort", "-u", g_dir + "/blocklist.txt", g_dir + "/source.txt"});
}

// Wall-clock time is used throughout because the processor time of a spawned tool is not part of
// this process's own.
BENCHMARK(BM_list_domains)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_list_domains_whole)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_baseline_wc_l)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_list_custom)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_baseline_sort_u_blocklist)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_remove_domain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_import_blocklist)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_baseline_sort_u_union)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_sort_distinct_sorter)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_sort_std_sort_unique)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_set_marked_set)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_set_std_unordered_map)->Unit(benchmark::kMillisecond)->UseRealTime();

// One command once, for a peak-memory measurement of the whole process.
int run_once(const std::string& command) {
  Context ctx = context();
  // Gives the memory of the bare process with its context, to compare the other commands with.
  if (command == "none") return 0;
  if (command == "list_domains") return answer_size(call(ctx, "list_domains")) ? 0 : 1;
  // An empty JSON array is two characters long, so anything longer holds at least one entry.
  if (command == "list_domains_whole") return list_domains_whole(ctx).size() > 2 ? 0 : 1;
  if (command == "list_custom") return answer_size(call(ctx, "list_custom")) ? 0 : 1;
  if (command == "remove_domain") {
    size_t line = 1;
    while (blocklist_entry(line).empty()) ++line;
    // Nothing here puts the removed entry back, so the blocklist in the directory stays changed
    // afterwards. The same goes for the import below.
    return answer_size(call(ctx, "remove_domain", "domain", blocklist_entry(line))) ? 0 : 1;
  }
  if (command == "import_blocklist") {
    return answer_size(call(ctx, "import_blocklist", "path", g_dir + "/source.txt")) ? 0 : 1;
  }
  std::fprintf(stderr, "unknown command %s\n", command.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--generate") == 0) {
    generate(argv[2]);
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "--once") == 0) {
    g_dir = argv[3];
    return run_once(argv[2]);
  }
  std::string temp;
  // A directory named here must already hold the fixtures: it is used as it is, and not deleted at
  // the end.
  if (const char* dir = std::getenv("RAMPARO_BENCH_DIR")) {
    g_dir = dir;
  } else {
    temp = (fs::temp_directory_path() / "ramparo-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so g_dir can take the name only after this call.
    if (!::mkdtemp(temp.data())) return 1;
    g_dir = temp;
    generate(g_dir);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // An empty name means the directory came from the environment and belongs to the user.
  if (!temp.empty()) fs::remove_all(temp);
  return 0;
}
