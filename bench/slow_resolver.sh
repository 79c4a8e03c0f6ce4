#!/usr/bin/env bash
# The leak scan against a real DNS server that answers slowly or not at all,
# side by side with a baseline build. In a private network namespace (root:
# `unshare -n -m`): dnsmasq holds PTR records for 10.77.1.N (odd N under
# example.com, even N none: NXDOMAIN), host/tests/slow_dns.py in front of it
# holds every query DELAY seconds, or is silent. A fake lsof lists the
# connections; timeout and host are the real ones. Scenes:
#   slow-1s      6 lookups answering after 1 s, idle         goal <= 1.5 s
#   slow-2.5s    48 lookups answering after 2.5 s, idle      goal <= 0.2 x one at a time
#   silent       48 lookups, the server never answers        goal <= 10 s
#   busy         48 lookups answering after 0.2 s, both processors kept busy
#                by loops of `sh`: the records must be those of one at a time
#   one-at-a-time  48 lookups through a server that serves one query at a
#                time, 0.25 s each, in the order they came (16 waiting take
#                4 s): the records must be those of one at a time
#   shared       48 lookups through a server whose 0.25 s a query is shared
#                evenly among the queries it holds (16 at once take 4 s each)
# Each scan side by side is run RUNS times (median, min and max printed);
# one at a time once per scene. Every scan's records are compared with the
# one-at-a-time scan of the same build and scene ("leaks" is that scan's
# count; in brackets, each scan's side by side and its lookups run again
# alone). The server in front is started anew for every scan.
#
#   bench/slow_resolver.sh [BUILD_DIR] [BASELINE_BUILD_DIR]
#   RAMPARO_BENCH_RUNS=5 RAMPARO_BENCH_SCENES="slow-1s silent" bench/slow_resolver.sh build /tmp/base/build
#   RAMPARO_BENCH_ALONE=0 skips the one-at-a-time scans (records compared between builds only).
#
# Both builds' check_leaks_bench must come from this bench source (copy
# bench/check_leaks_bench.cpp into the baseline's tree before building it):
# its RAMPARO_BENCH_SCAN_DIR mode times one scan.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
abs() { case "$1" in /*) echo "$1" ;; *) echo "$here/$1" ;; esac; }

if [ -z "${RAMPARO_BENCH_INSIDE:-}" ]; then
  builds=("$(abs "${1:-build}")")
  [ -n "${2:-}" ] && builds+=("$(abs "$2")")
  for b in "${builds[@]}"; do
    [ -x "$b/bin/check_leaks_bench" ] || { echo "missing $b/bin/check_leaks_bench" >&2; exit 1; }
  done
  export RAMPARO_BENCH_INSIDE=1
  exec unshare -n -m --propagation private "$0" "${builds[@]}"
fi

builds=("$@")
runs="${RAMPARO_BENCH_RUNS:-5}"
scenes="${RAMPARO_BENCH_SCENES:-slow-1s slow-2.5s silent busy one-at-a-time shared}"
alone="${RAMPARO_BENCH_ALONE:-1}"
work="$(mktemp -d)"
pids=()
busy=()
cleanup() {
  for p in "${pids[@]}" "${busy[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip link set lo up
ip addr add 127.0.0.2/8 dev lo 2>/dev/null || true
echo "nameserver 127.0.0.1" > "$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf
records=()
for n in $(seq 1 48); do
  [ $((n % 2)) = 1 ] && records+=("--ptr-record=$n.1.77.10.in-addr.arpa,tracker-$n.example.com")
done
dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --bogus-priv \
  --listen-address=127.0.0.1 --bind-interfaces --port=5353 --pid-file= --user=root \
  "${records[@]}" > /dev/null 2>&1 &
pids+=($!)
front=""
# (Re)starts the server in front on 127.0.0.1:53: "silent", or the upstream
# port and a delay (and a mode of host/tests/slow_dns.py).
serve() {
  [ -n "$front" ] && { kill "$front"; wait "$front" 2>/dev/null || true; }
  coproc SERVER { exec /usr/bin/python3 "$here/host/tests/slow_dns.py" 127.0.0.1 53 "$@"; }
  front=$SERVER_PID
  pids+=("$front")
  read -r _ <&"${SERVER[0]}"
}

mkdir -p "$work/bin"
printf '#!/bin/sh\ncat "%s/listing"\n' "$work" > "$work/bin/lsof"
chmod +x "$work/bin/lsof"
echo "example.com" > "$work/blocklist.txt"
export PATH="$work/bin:/usr/sbin:/usr/bin:/sbin:/bin"
export RAMPARO_BENCH_SCAN_DIR="$work"

listing() {
  echo "COMMAND     PID  USER   FD   TYPE             DEVICE SIZE/OFF NODE NAME"
  for n in $(seq 1 "$1"); do
    echo "firefox   1234 alice   45u  IPv4 0x1234abcd      0t0  TCP 10.0.0.2:$((50000 + n))->10.77.1.$n:443 (ESTABLISHED)"
  done
}

start_busy() { for _ in 1 2; do sh -c 'while :; do :; done' & busy+=($!); done; }
stop_busy() {
  for p in "${busy[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  busy=()
}

median() { sort -g | awk '{a[NR]=$1} END {m = NR % 2 ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2; printf "%.2f", m}'; }

printf '%-13s %-24s %8s %8s %8s %11s %7s %5s %9s %s\n' scene build median min max "one-at-a-t" ratio leaks "same recs" "(leaks found; lookups run again alone)"
for scene in $scenes; do
  case "$scene" in
    slow-1s) count=6; server=(5353 1.0) ;;
    slow-2.5s) count=48; server=(5353 2.5) ;;
    silent) count=48; server=(silent) ;;
    busy) count=48; server=(5353 0.2) ;;
    one-at-a-time) count=48; server=(5353 0.25 one-at-a-time) ;;
    shared) count=48; server=(5353 0.25 shared) ;;
    *) echo "unknown scene $scene" >&2; exit 2 ;;
  esac
  listing "$count" > "$work/listing"
  reference=""
  for b in "${builds[@]}"; do
    [ "$scene" = busy ] && start_busy
    one="-"
    if [ "$alone" = 1 ]; then
      serve "${server[@]}"
      line="$(RAMPARO_BENCH_SCAN_ONE_AT_A_TIME=1 "$b/bin/check_leaks_bench")"
      one="$(cut -d' ' -f1 <<< "$line")"
      reference="$(cut -d' ' -f2,5- <<< "$line")"
    fi
    times=()
    same=0
    reruns=()
    found=()
    for _ in $(seq 1 "$runs"); do
      serve "${server[@]}"  # a fresh server: none of the last scan's queries still queued
      line="$("$b/bin/check_leaks_bench")"
      times+=("$(cut -d' ' -f1 <<< "$line")")
      reruns+=("$(cut -d' ' -f4 <<< "$line")")
      found+=("$(cut -d' ' -f2 <<< "$line")")
      got="$(cut -d' ' -f2,5- <<< "$line")"
      [ -z "$reference" ] && reference="$got"
      [ "$got" = "$reference" ] && same=$((same + 1))
    done
    [ "$scene" = busy ] && stop_busy
    label="$b"
    [ ${#b} -gt 24 ] && label="${b: -24}"
    med="$(printf '%s\n' "${times[@]}" | median)"
    lo="$(printf '%s\n' "${times[@]}" | sort -g | head -1)"
    hi="$(printf '%s\n' "${times[@]}" | sort -g | tail -1)"
    ratio="-"
    [ "$one" != - ] && ratio="$(awk -v a="$med" -v b="$one" 'BEGIN {printf "%.3f", a / b}')"
    printf '%-13s %-24s %8s %8s %8s %11s %7s %5s %9s %s\n' "$scene" "$label" "$med" "$lo" "$hi" \
      "$one" "$ratio" "$(cut -d' ' -f1 <<< "$reference")" "$same/$runs" "(${found[*]}; ${reruns[*]})"
  done
done
