#!/usr/bin/env bash
# Throughput and peak memory of the scanner's output capture chain against grep on the same bytes.
#   bench/capture.sh [runs per measurement, default 3]
# Generates 1 GB of Syft-like trace output (per-file "parsing file contents" lines, "task completed"
# lines, collector lines) and its first 100 MB, then feeds each through the chain a scan attempt builds,
# in 64 KiB chunks, without and with diagnostics, beside `LC_ALL=C grep -c 'task completed'`. Reports
# the best of the runs. Targets: without diagnostics at least 1/2 of grep, with diagnostics at least 1/4.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_deps.sh
bench_need bc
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

min() { if [ -z "$1" ] || [ "$(echo "$2 < $1" | bc -l)" = 1 ]; then echo "$2"; else echo "$1"; fi; }

best_grep() {  # file -> "best wall seconds, best CPU seconds"
  local best="" cpu=""
  for _ in $(seq "$runs"); do
    local s e t c
    s=$(date +%s.%N)
    # Not to /dev/null: grep then stops at the first match.
    c=$( { LC_ALL=C /usr/bin/time -f '%U %S' grep -c 'task completed' "$1" >"$work/count"; } 2>&1 |
      awk '{print $1 + $2}')
    e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc -l)
    best=$(min "$best" "$t")
    cpu=$(min "$cpu" "$c")
  done
  echo "$best $cpu"
}

best_chain() {  # file [--diagnostics] -> "best wall seconds, best CPU seconds, peak RSS in KiB"
  local best="" cpu="" rss=""
  for _ in $(seq "$runs"); do
    local out t c r
    out=$("$bench" run "$@")
    t=$(sed -E 's/.* seconds=([0-9.]+).*/\1/' <<<"$out")
    c=$(sed -E 's/.* cpu_seconds=([0-9.]+).*/\1/' <<<"$out")
    r=$(sed -E 's/.* maxrss_kb=([0-9]+).*/\1/' <<<"$out")
    best=$(min "$best" "$t")
    cpu=$(min "$cpu" "$c")
    if [ -z "$rss" ] || [ "$r" -gt "$rss" ]; then rss=$r; fi
  done
  echo "$best $cpu $rss"
}

# Wall-clock figures, and the same from CPU time (user + system), which a busy machine disturbs less.
printf '%-6s %-11s %8s %8s %8s %8s %8s %8s %7s\n' size what wall MB/s "vs grep" cpu MB/s "vs grep" "RSS MB"
for f in 100m 1g; do
  bytes=$(stat -c %s "$work/$f.log")
  read -r g gc < <(best_grep "$work/$f.log")
  read -r plain plainc plain_rss < <(best_chain "$work/$f.log")
  read -r diag diagc diag_rss < <(best_chain "$work/$f.log" --diagnostics)
  mbps() { echo "scale=1; $bytes / 1000000 / $1" | bc -l; }
  row() {  # name wall cpu rss
    printf '%-6s %-11s %8.3f %8.1f %8.2f %8.3f %8.1f %8.2f %7s\n' "$f" "$1" "$2" "$(mbps "$2")" \
      "$(echo "$g / $2" | bc -l)" "$3" "$(mbps "$3")" "$(echo "$gc / $3" | bc -l)" "$4"
  }
  row "grep -c" "$g" "$gc" "-"
  row "chain" "$plain" "$plainc" "$(echo "scale=1; $plain_rss / 1024" | bc -l)"
  row "chain+diag" "$diag" "$diagc" "$(echo "scale=1; $diag_rss / 1024" | bc -l)"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"
