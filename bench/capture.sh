#!/usr/bin/env bash
# Throughput and peak memory of the scanner's output capture chain against grep on the same bytes.
#   bench/capture.sh [runs per measurement, default 3]
# Generates 1 GB of Syft-like trace output (per-file "parsing file contents" lines, "task completed"
# lines, collector lines) and its first 100 MB, then feeds each through the chain a scan attempt builds,
# in 64 KiB chunks, without and with diagnostics, beside `LC_ALL=C grep -c 'task completed'`. Reports
# the best of the runs. Targets: without diagnostics at least 1/2 of grep, with diagnostics at least 1/4.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_BUILD_BENCH=ON \
  -DORV_BUILD_TESTS=OFF -DORV_BUILD_E2E=OFF >/dev/null
cmake --build build-bench -j3 --target capture_bench >/dev/null
bench=$PWD/build-bench/bin/capture_bench

base=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && base=/dev/shm  # page-cache reads for both sides
work=$(mktemp -d "$base/capture-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$bench" generate 1000000000 "$work/1g.log" 2>/dev/null
head -c 100000000 "$work/1g.log" >"$work/100m.log"

best_grep() {  # file -> best wall seconds
  local best=""
  for _ in $(seq "$runs"); do
    local s e t
    s=$(date +%s.%N)
    # Not to /dev/null: grep then stops at the first match.
    LC_ALL=C grep -c 'task completed' "$1" >"$work/count"
    e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
  done
  echo "$best"
}

best_chain() {  # file [--diagnostics] -> "seconds maxrss_kb"
  local best="" rss=""
  for _ in $(seq "$runs"); do
    local out t r
    out=$("$bench" run "$@")
    t=$(sed -E 's/.* seconds=([0-9.]+).*/\1/' <<<"$out")
    r=$(sed -E 's/.* maxrss_kb=([0-9]+).*/\1/' <<<"$out")
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
    if [ -z "$rss" ] || [ "$r" -gt "$rss" ]; then rss=$r; fi
  done
  echo "$best $rss"
}

printf '%-6s %-16s %10s %10s %12s %10s\n' size what seconds MB/s "vs grep" "RSS MB"
for f in 100m 1g; do
  bytes=$(stat -c %s "$work/$f.log")
  g=$(best_grep "$work/$f.log")
  read -r plain plain_rss < <(best_chain "$work/$f.log")
  read -r diag diag_rss < <(best_chain "$work/$f.log" --diagnostics)
  mbps() { echo "scale=1; $bytes / 1000000 / $1" | bc -l; }
  printf '%-6s %-16s %10.3f %10.1f %12s %10s\n' "$f" "grep -c" "$g" "$(mbps "$g")" "1" "-"
  printf '%-6s %-16s %10.3f %10.1f %12.2f %10.1f\n' "$f" "chain" "$plain" "$(mbps "$plain")" \
    "$(echo "$g / $plain" | bc -l)" "$(echo "$plain_rss / 1024" | bc -l)"
  printf '%-6s %-16s %10.3f %10.1f %12.2f %10.1f\n' "$f" "chain+diag" "$diag" "$(mbps "$diag")" \
    "$(echo "$g / $diag" | bc -l)" "$(echo "$diag_rss / 1024" | bc -l)"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"
