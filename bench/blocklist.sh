#!/usr/bin/env bash
# The blocklist commands on a 1,000,000-line blocklist, each beside the shell
# tool a user would run instead, measured in the same run: time (median of
# five) and peak memory against the input size.
#
#   bench/blocklist.sh [build-dir]     (default: build)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
bench="$build/bin/blocklist_bench"
[ -x "$bench" ] || { echo "no $bench: build the blocklist_bench target first" >&2; exit 1; }

dir="$(mktemp -d "${TMPDIR:-/tmp}/ramparo-bench-XXXXXX")"
trap 'rm -rf "$dir"' EXIT
"$bench" --generate "$dir"

RAMPARO_BENCH_DIR="$dir" "$bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$dir/times.json" --benchmark_out_format=json >/dev/null 2>"$dir/context.txt"
grep -h "Load Average" "$dir/context.txt" || true

# Peak resident memory (KiB) of one run of a command, in a process of its own.
peak() {
  /usr/bin/time -f %M -o "$dir/peak" "$@" >/dev/null
  tail -1 "$dir/peak"
}
restore() {
  cp "$dir/blocklist.txt.orig" "$dir/blocklist.txt"
  cp "$dir/imported.txt.orig" "$dir/imported.txt"
}
{
  echo "none $(peak "$bench" --once none "$dir")"
  for command in list_domains list_domains_whole list_custom remove_domain import_blocklist; do
    restore
    echo "$command $(peak "$bench" --once "$command" "$dir")"
  done
  restore
  echo "wc_l $(peak env LC_ALL=C wc -l "$dir/blocklist.txt")"
  echo "sort_u_blocklist $(peak env LC_ALL=C sort -u "$dir/blocklist.txt")"
  echo "sort_u_union $(peak env LC_ALL=C sort -u "$dir/blocklist.txt" "$dir/source.txt")"
} >"$dir/peaks.txt"

sizes="$(stat -c '%n %s' "$dir/blocklist.txt" "$dir/imported.txt" "$dir/source.txt")"

python3 - "$dir/times.json" "$dir/peaks.txt" "$sizes" <<'EOF'
import json, sys

times = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        name = b["run_name"].split("/")[0].removeprefix("BM_").removeprefix("baseline_")
        times[name] = b["real_time"]  # ms
peaks = dict((k, int(v)) for k, v in (line.split() for line in open(sys.argv[2])))
size = {}
for line in sys.argv[3].splitlines():
    name, n = line.rsplit(" ", 1)
    size[name.rsplit("/", 1)[1]] = int(n)

rows = [
    # command, baseline, time goal (ratio), input files
    ("list_domains", "wc_l", 5.0, ["blocklist.txt"]),
    ("list_domains_whole", "wc_l", 5.0, ["blocklist.txt"]),
    ("list_custom", "sort_u_blocklist", 0.5, ["blocklist.txt", "imported.txt"]),
    ("remove_domain", None, None, ["blocklist.txt"]),
    ("import_blocklist", "sort_u_union", 1.0, ["blocklist.txt", "imported.txt", "source.txt"]),
]
names = {"wc_l": "wc -l", "sort_u_blocklist": "sort -u blocklist", "sort_u_union": "sort -u union"}
print(f"{'command':18}{'ms':>9}  {'baseline':18}{'ms':>9}{'ratio':>8}{'goal':>7}   "
      f"{'peak MiB':>9}{'input MiB':>10}{'ratio':>7}{'goal':>6}  {'baseline peak MiB':>17}")
mib = 1024 * 1024
for command, base, goal, inputs in rows:
    if command not in times:
        continue  # a benchmark program from before this row
    ours = times[command]
    input_bytes = sum(size[f] for f in inputs)
    peak = peaks[command] * 1024
    line = f"{command:18}{ours:9.1f}  "
    if base:
        ratio = ours / times[base]
        mark = "ok" if ratio <= goal else "MISS"
        line += f"{names[base]:18}{times[base]:9.1f}{ratio:7.2f}x{'<=' + str(goal):>7} {mark:4}"
    else:
        line += f"{'-':18}{'':9}{'':8}{'':7}     "
    mem_ratio = peak / input_bytes
    line += f"{peak / mib:9.1f}{input_bytes / mib:10.1f}{mem_ratio:6.2f}x{'<=4':>6} {'ok' if mem_ratio <= 4 else 'MISS':4}"
    if base:
        line += f"{peaks[base] * 1024 / mib:14.1f}"
    print(line)
if "sort_distinct_sorter" in times:
  print()
  print(f"{'tuned (string_sort.hpp)':26}{'ms':>9}  {'standard library':26}{'ms':>9}{'ratio':>8}")
  for tuned, standard in [("sort_distinct_sorter", "sort_std_sort_unique"),
                          ("set_marked_set", "set_std_unordered_map")]:
      print(f"{tuned:26}{times[tuned]:9.1f}  {standard:26}{times[standard]:9.1f}"
            f"{times[tuned] / times[standard]:7.2f}x")
print(f"(a process that runs no command peaks at {peaks['none'] / 1024:.1f} MiB; "
      f"times are wall-clock medians of five, the tools' include starting them)")
EOF
