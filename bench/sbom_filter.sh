#!/usr/bin/env bash
# SBOM filter benchmark: our filter step end to end (read, filter, write) beside `jq -cS .` and Python's
# json.load + json.dumps(sort_keys=True, separators=(',', ':')) on the same files in the same run, and
# beside the floor of reading and parsing the file with our own parser.
#
# Ratios only hold when both sides run in the same minutes on the same machine (memory the system has
# just freed, another engineer's build, the page cache all move both), so each reference is run in pairs
# with ours: after one warm-up run of each tool, ROUNDS rounds of "ours, reference" for every reference
# in turn; each pair gives a ratio, and the medians of the ratios and of the times are reported. Wall
# time and peak RSS (reported as a multiple of the file's size) come from bench/measure.cpp, which spawns
# each command itself: no shell or /usr/bin/time start-up is counted for either side.
#
#   bench/sbom_filter.sh [sizes in MB, default "10 100 300"]
# Environment: ROUNDS (default 5); ORV_BENCH_NO_PEERS=1 skips jq and Python; BUILD_DIR, DATA_DIR;
# BENCH_BIN runs another build's sbom_filter_bench (same arguments) as "ours", to compare builds;
# REAL_SBOMS: further SBOM files to time as they are (default: the real nginx image SBOM in tests/data/sboms);
# GEN_SBOM: the generator (default tools/gen-sbom).
# The last line is the 100 MB summary: "sbom-filter 100MB: python=NN.Nx jq=NN.Nx rss=N.NNx".
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
sizes="${*:-10 100 300}"
rounds="${ROUNDS:-5}"
build="${BUILD_DIR:-$root/build-bench}"
data="${DATA_DIR:-${TMPDIR:-/tmp}/orv-sbom-bench}"
gen="${GEN_SBOM:-$root/tools/gen-sbom}"
mkdir -p "$data"
source "$root/bench/bench_deps.sh"
[[ -n "${ORV_BENCH_NO_PEERS:-}" ]] || bench_need jq

if [[ -z "${BENCH_BIN:-}" ]]; then
  if [[ ! -f "$build/build.ninja" ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" \
      -DORV_BUILD_BENCH=ON -DORV_BUILD_TESTS=OFF -DORV_BUILD_E2E=OFF >/dev/null
  fi
  ninja -C "$build" -j3 sbom_filter_bench measure >/dev/null
fi
[[ -x "$build/bin/measure" ]] || ninja -C "$build" -j3 measure >/dev/null
bench="${BENCH_BIN:-$build/bin/sbom_filter_bench}"
floor="$build/bin/sbom_filter_bench"  # --parse: read and parse only, with our parser
[[ -x "$floor" ]] || floor="$bench"

echo "load: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors; rounds: $rounds"

# Prints "wall_seconds peak_rss_kB" for a command ([--stdout FILE] -- COMMAND...), its output discarded
# unless sent to FILE.
measure() { "$build/bin/measure" "$@"; }

python_job='import json,sys
d = json.load(open(sys.argv[1]))
open(sys.argv[2], "w").write(json.dumps(d, sort_keys=True, separators=(",", ":")))'

# One run of a tool on file $1; prints "seconds kB". A tool's output is removed before its run, as the
# scanner's output does not exist when it writes it.
run_tool() {  # tool input
  local in="$2" out
  out="${in%.json}.filtered.json"
  case "$1" in
    ours) rm -f "$out"; measure -- "$bench" "$in" ;;
    parse) measure -- "$floor" "$in" --parse ;;
    jq) rm -f "$data/ref.out"; measure --stdout "$data/ref.out" -- jq -cS . "$in" ;;
    python) rm -f "$data/ref.out"; measure -- python3 -c "$python_job" "$in" "$data/ref.out" ;;
  esac
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) { print 0; exit } print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Times ours against each reference on one file; prints a table and sets summary_<ref> and summary_rss.
compare() {  # name input references...
  local name="$1" in="$2"
  shift 2
  local bytes refs=("$@") ref r s kb os okb
  bytes=$(stat -c %s "$in")
  for ref in ours "${refs[@]}"; do run_tool "$ref" "$in" >/dev/null; done  # warm-up
  local ours_times="" ours_rss="" 
  declare -A ratios=() ref_times=() ref_rss=()
  for ((r = 0; r < rounds; r++)); do
    if ((${#refs[@]} == 0)); then  # ours alone
      read -r os okb < <(run_tool ours "$in")
      ours_times+="$os"$'\n'
      ours_rss+="$okb"$'\n'
    fi
    for ref in "${refs[@]}"; do
      read -r os okb < <(run_tool ours "$in")
      read -r s kb < <(run_tool "$ref" "$in")
      ours_times+="$os"$'\n'
      ours_rss+="$okb"$'\n'
      ref_times[$ref]+="$s"$'\n'
      ref_rss[$ref]+="$kb"$'\n'
      # ratio: how many times the reference's time ours is; for the floor, ours over the floor
      if [[ "$ref" == parse ]]; then
        ratios[$ref]+="$(awk -v a="$os" -v b="$s" 'BEGIN { printf "%.3f", a / b }')"$'\n'
      else
        ratios[$ref]+="$(awk -v a="$s" -v b="$os" 'BEGIN { printf "%.3f", a / b }')"$'\n'
      fi
    done
  done
  local om orss
  om=$(printf '%s' "$ours_times" | median)
  orss=$(printf '%s' "$ours_rss" | median)
  printf '%-14s %-7s %8.3f s %8.1f MB/s  peak %7.1f MB = %5.2fx file\n' "$name" ours "$om" \
    "$(awk -v b="$bytes" -v s="$om" 'BEGIN { print b / 1e6 / s }')" "$(awk -v k="$orss" 'BEGIN { print k / 1024 }')" \
    "$(awk -v k="$orss" -v b="$bytes" 'BEGIN { print k * 1024 / b }')"
  summary_rss=$(awk -v k="$orss" -v b="$bytes" 'BEGIN { printf "%.2f", k * 1024 / b }')
  for ref in "${refs[@]}"; do
    local rm rr ratio pairs
    rm=$(printf '%s' "${ref_times[$ref]}" | median)
    rr=$(printf '%s' "${ref_rss[$ref]}" | median)
    ratio=$(printf '%s' "${ratios[$ref]}" | median)
    pairs=$(printf '%s' "${ratios[$ref]}" | tr '\n' ' ')
    if [[ "$ref" == parse ]]; then
      printf '%-14s %-7s %8.3f s  ours/floor %.2fx (pairs: %s)\n' "" "floor" "$rm" "$ratio" "$pairs"
    else
      printf '%-14s %-7s %8.3f s  peak %7.1f MB  ours %.1fx faster (pairs: %s)\n' "" "$ref" "$rm" \
        "$(awk -v k="$rr" 'BEGIN { print k / 1024 }')" "$ratio" "$pairs"
    fi
    printf -v "summary_$ref" '%.1f' "$ratio"
  done
}

peers=(python jq)
[[ -n "${ORV_BENCH_NO_PEERS:-}" ]] && peers=()
summary=""
for mb in $sizes; do
  in="$data/sbom-$mb.json"
  [[ -f "$in" ]] || "$gen" --size-mb "$mb" --seed 7 -o "$in" >/dev/null
  summary_python=0 summary_jq=0
  compare "sbom-${mb}MB" "$in" "${peers[@]}" parse
  [[ "$mb" == 100 ]] && summary="sbom-filter 100MB: python=${summary_python}x jq=${summary_jq}x rss=${summary_rss}x"
done

shopt -s nullglob
real=(${REAL_SBOMS:-"$root"/tests/data/sboms/syft0.85.0_nginx-latest_debian12.syft.json})
for f in "${real[@]}"; do
  [[ -f "$f" ]] || continue
  cp "$f" "$data/real-$(basename "$f")"
  compare "$(basename "$f" .json | cut -c1-14)" "$data/real-$(basename "$f")" "${peers[@]}"
done

# 50,000 Node.js binaries (49,999 old versions) with ten files each: 500,000 files and relationships, which
# would turn quadratic if relationships were scanned once per old artifact, and 100,000 log lines.
many="$data/many-versions.json"
if [[ ! -f "$many" ]]; then
  "$gen" --many-versions 50000 --files-per-version 10 -o "$many" >/dev/null
fi
manypeers=()
[[ -z "${ORV_BENCH_NO_PEERS:-}" ]] && manypeers=(python)
compare "many-versions" "$many" "${manypeers[@]}"
left=$(python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(len(d["artifacts"]), len(d["files"]), len(d["artifactRelationships"]))' "$data/many-versions.filtered.json")
echo "many-versions: left after filtering (artifacts, files, relationships): $left"
rm -f "$data"/*.filtered.json "$data/ref.out"

[[ -n "$summary" ]] && echo "$summary"
exit 0
