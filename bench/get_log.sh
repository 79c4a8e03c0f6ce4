#!/usr/bin/env bash
# get_log on a large daemon log against `wc -l` on the same file, in one run.
# Prints both times, their ratio (goal: at most 2) and the peak memory of a
# process running get_log once (goal: at most 1.1 times the file size).
#
#   bench/get_log.sh [BUILD_DIR]          (default: build)
#   RAMPARO_BENCH_LOG_BYTES=100000000 bench/get_log.sh build-x   (a smaller log)
#
# The log is generated under $TMPDIR (or /tmp) and deleted at the end unless
# RAMPARO_BENCH_KEEP_LOG=1.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build}"
case "$build" in /*) ;; *) build="$here/$build" ;; esac
bench="$build/bin/get_log_bench"
invoke="$build/bin/ramparo-invoke"
[ -x "$bench" ] || { echo "missing $bench: build the get_log_bench target" >&2; exit 1; }

export RAMPARO_BENCH_LOG="${RAMPARO_BENCH_LOG:-${TMPDIR:-/tmp}/ramparo-bench-daemon.log}"
export RAMPARO_BENCH_LOG_BYTES="${RAMPARO_BENCH_LOG_BYTES:-1073741824}"
results="$(mktemp)"
cleanup() {
  rm -f "$results"
  [ "${RAMPARO_BENCH_KEEP_LOG:-0}" = 1 ] || rm -f "$RAMPARO_BENCH_LOG"
}
trap cleanup EXIT

"$bench" --generate-only
echo "log: $RAMPARO_BENCH_LOG, $(stat -c %s "$RAMPARO_BENCH_LOG") bytes, $(wc -l < "$RAMPARO_BENCH_LOG") lines"
# Once to bring the file into the page cache for both contenders.
cat "$RAMPARO_BENCH_LOG" > /dev/null

"$bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$results" --benchmark_out_format=json

peak_kib() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }

echo
python3 - "$results" <<'EOF'
import json, sys
runs = {b["run_name"]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
get_log = runs["BM_GetLog40/real_time"]
wc = runs["BM_WcLines/real_time"]
print(f"get_log (lines 40): {get_log:.1f} ms   wc -l: {wc:.1f} ms   ratio get_log/wc -l: {get_log / wc:.2f} (goal <= 2)")
EOF

size_kib=$(( $(stat -c %s "$RAMPARO_BENCH_LOG") / 1024 ))
bench_peak=$(peak_kib "$bench" --benchmark_filter=BM_GetLog40 --benchmark_min_time=0.01)
echo "peak memory of get_log_bench (one get_log run): ${bench_peak} KiB = $(python3 -c "print(f'{$bench_peak / $size_kib:.4f}')") x the log size"

# The real command on the product's fixed path, in a private mount namespace
# (needs root for unshare; skipped otherwise).
if [ -x "$invoke" ] && [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
  invoke_peak=$(unshare -m bash -c '
    set -e
    mount -t tmpfs tmpfs /var/log        # private: the real /var/log is untouched
    touch /var/log/ramparo_output.log
    mount --bind "$1" /var/log/ramparo_output.log
    /usr/bin/time -f %M "$2" get_log "{\"lines\":40}" 2>&1 >/dev/null | tail -1
  ' bash "$RAMPARO_BENCH_LOG" "$invoke")
  echo "peak memory of ramparo-invoke get_log {\"lines\":40}: ${invoke_peak} KiB = $(python3 -c "print(f'{$invoke_peak / $size_kib:.4f}')") x the log size"
fi
