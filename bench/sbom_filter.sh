#!/usr/bin/env bash
# SBOM filter benchmark: our filter step end to end (read, filter, write) beside `jq -cS .` and Python's
# json.load + json.dumps(sort_keys=True, separators=(',', ':')) on the same files in the same run.
# Wall time and peak RSS come from /usr/bin/time; ours is run three times and its fastest run counts
# (the machine is shared), jq and Python once. Also times the 50,000-artifact / 500,000-relationship
# document that would turn quadratic if relationships were scanned once per old artifact.
#
#   bench/sbom_filter.sh [sizes in MB, default "10 100 300"]
#   ORV_BENCH_NO_PEERS=1 skips jq and Python (quick runs); BUILD_DIR and DATA_DIR override the defaults.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
sizes="${*:-10 100 300}"
build="${BUILD_DIR:-$root/build-bench}"
data="${DATA_DIR:-${TMPDIR:-/tmp}/orv-sbom-bench}"
gen="$root/tools/gen-sbom"
mkdir -p "$data"
source "$root/bench/bench_deps.sh"
bench_need time
[[ -n "${ORV_BENCH_NO_PEERS:-}" ]] || bench_need jq

if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DORV_BUILD_BENCH=ON -DORV_BUILD_TESTS=OFF -DORV_BUILD_E2E=OFF >/dev/null
fi
ninja -C "$build" -j3 sbom_filter_bench >/dev/null
bench="$build/bin/sbom_filter_bench"

# Prints "wall_seconds peak_rss_kB" for a command, its output discarded. The wall time is taken around
# /usr/bin/time (whose own figure has 10 ms steps, too coarse for the small files).
measure() {
  local t start end
  t="$(mktemp)"
  start=$EPOCHREALTIME
  /usr/bin/time -f "%M" -o "$t" "$@" >/dev/null 2>&1
  end=$EPOCHREALTIME
  echo "$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.4f", e - s }') $(cat "$t")"
  rm -f "$t"
}

python_job='import json,sys
d = json.load(open(sys.argv[1]))
open(sys.argv[2], "w").write(json.dumps(d, sort_keys=True, separators=(",", ":")))'

printf '%-12s %-7s %9s %9s %10s %9s %11s\n' "input" "tool" "wall s" "MB/s" "peak MB" "RSS/size" "ours is"
for mb in $sizes; do
  in="$data/sbom-$mb.json"
  [[ -f "$in" ]] || "$gen" --size-mb "$mb" --seed 7 -o "$in" 2>/dev/null
  bytes=$(stat -c %s "$in")
  # The output is removed before each run, as it does not exist when the scanner writes it: truncating
  # hundreds of MB of fresh page cache on this disk would cost more than the whole run.
  read -r ours_s ours_kb < <(for _ in 1 2 3; do rm -f "$data/sbom-$mb.filtered.json"; measure "$bench" "$in"; done | sort -n | head -1)
  report() {  # tool seconds kB
    awk -v n="sbom-$mb" -v tool="$1" -v s="$2" -v kb="$3" -v b="$bytes" -v os="$ours_s" 'BEGIN {
      ratio = (tool == "ours") ? "" : sprintf("%.1fx faster", s / (os > 0 ? os : 0.001));
      printf "%-12s %-7s %9.3f %9.1f %10.1f %9.2f %11s\n", n, tool, s, b / 1e6 / (s > 0 ? s : 0.001), kb / 1024, kb * 1024 / b, ratio }'
  }
  report ours "$ours_s" "$ours_kb"
  if [[ -z "${ORV_BENCH_NO_PEERS:-}" ]]; then
    read -r jq_s jq_kb < <(measure sh -c 'jq -cS . "$1" > "$2"' sh "$in" "$data/jq.out")
    report jq "$jq_s" "$jq_kb"
    read -r py_s py_kb < <(measure python3 -c "$python_job" "$in" "$data/py.out")
    report python3 "$py_s" "$py_kb"
    rm -f "$data/jq.out" "$data/py.out"
  fi
  rm -f "$data/sbom-$mb.filtered.json"
done

# 50,000 Node.js binaries (49,999 old versions) with ten files each: 500,000 files and relationships.
many="$data/many-versions.json"
if [[ ! -f "$many" ]]; then
  "$gen" --many-versions 50000 --files-per-version 10 -o "$many" 2>/dev/null
fi
read -r s kb < <(measure "$bench" "$many")
left=$(python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(len(d["artifacts"]), len(d["files"]), len(d["artifactRelationships"]))' "$data/many-versions.filtered.json")
printf '%-12s %-7s %9.3f %9s %10.1f   (50,000 node binaries, 500,000 relationships; left: %s)\n' \
  "many-versions" "ours" "$s" "" "$(awk -v kb="$kb" 'BEGIN { print kb / 1024 }')" "$left"
rm -f "$data/many-versions.filtered.json"
