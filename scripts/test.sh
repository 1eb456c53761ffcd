#!/usr/bin/env bash
# Builds everything and runs every test, in three stages, each building only what it runs:
#   1. release build (warnings as errors): all programs, unit, concurrency and end-to-end tests;
#   2. AddressSanitizer + UndefinedBehaviorSanitizer: the unit and concurrency test binaries;
#   3. ThreadSanitizer: the test binaries labelled `concurrency`.
# Every stage runs even when an earlier one failed. The last line is the total over all stages, in
# ctest's own words ("N% tests passed, F tests failed out of T"); the exit status is 0 only when all
# passed. Compiles go through ccache when it is installed.
set -uo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh || exit 1

source scripts/lib/build.sh
jobs=$orv_jobs

total=0
failed=0
failures=()

# Test binaries whose gtest_discover_tests call carries the given label (unit or concurrency).
test_targets() {  # label
  python3 - "$1" <<'EOF'
import pathlib, re, sys
label = sys.argv[1]
for f in sorted(pathlib.Path(".").glob("src/**/CMakeLists.txt")):
    for m in re.finditer(r"gtest_discover_tests\(\s*([A-Za-z0-9_]+)([^)]*)\)", f.read_text()):
        if re.search(rf"\bLABELS\b[^)]*\b{label}\b", m.group(2)):
            print(m.group(1))
EOF
}

run_ctest() {  # stage name, build dir, ctest args...
  local stage=$1 dir=$2; shift 2
  echo "-- $stage: built in $((SECONDS - stage_started))s"
  local log="$dir/ctest.log"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 900 "$@" 2>&1 | tee "$log"
  local line
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if [[ $line =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
    failed=$((failed + BASH_REMATCH[1]))
    total=$((total + BASH_REMATCH[2]))
    [ "${BASH_REMATCH[1]}" -eq 0 ] || failures+=("$stage: ${BASH_REMATCH[1]} test(s)")
  else
    failed=$((failed + 1)); total=$((total + 1)); failures+=("$stage: ctest gave no summary")
  fi
}

stage_failed() {  # stage name, what
  echo "!! $1: $2 failed"
  failed=$((failed + 1)); total=$((total + 1)); failures+=("$1: $2")
}

started=$SECONDS
stage_started=$SECONDS

echo "== 1/3 release build, all tests"
if orv_configure_release && cmake --build build -j"$jobs"; then
  run_ctest release build
else
  stage_failed release build
fi
echo "-- release stage took $((SECONDS - stage_started))s"

# -O1 with line tables only: about half the compile time of -O2 with debug information, readable
# sanitizer reports. (At -O0 the frames grow so much that the deep-nesting JSON test overflows the stack.)
# GCC 12 gives false maybe-uninitialized warnings inside <regex> and <functional> under the sanitizers,
# so that one warning is off here (the release stage keeps it).
san_flags=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1"
           -DCMAKE_CXX_FLAGS=-Wno-maybe-uninitialized
           -DORV_BUILD_E2E=OFF -DORV_BUILD_BENCH=OFF -DORV_BUILD_FUZZ=OFF)

# Configures a sanitizer build, builds the test binaries that carry the labels, runs ctest on them.
sanitizer_stage() {  # stage, dir, sanitizers, ctest label regex, labels...
  local stage=$1 dir=$2 sanitize=$3 regex=$4; shift 4
  local wanted=() known=() targets=()
  mapfile -t wanted < <(for l in "$@"; do test_targets "$l"; done | sort -u)
  orv_configure "$dir" "${san_flags[@]}" "-DORV_SANITIZE=$sanitize" || { stage_failed "$stage" configure; return; }
  mapfile -t known < <(ninja -C "$dir" -t targets all | sed -n 's/^\([A-Za-z0-9_]*\): .*/\1/p')
  for t in "${wanted[@]}"; do
    printf '%s\n' "${known[@]}" | grep -qx "$t" && targets+=("$t")
  done
  if [ ${#targets[@]} -eq 0 ]; then
    echo "(no test binaries for $stage yet)"
    return
  fi
  cmake --build "$dir" -j"$jobs" --target "${targets[@]}" || { stage_failed "$stage" build; return; }
  run_ctest "$stage" "$dir" -L "$regex"
}

stage_started=$SECONDS
echo "== 2/3 unit and concurrency tests under AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  sanitizer_stage asan build-asan "address;undefined" 'unit|concurrency' unit concurrency

echo "-- asan stage took $((SECONDS - stage_started))s"

stage_started=$SECONDS
echo "== 3/3 concurrency tests under ThreadSanitizer"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  sanitizer_stage tsan build-tsan thread concurrency concurrency

echo "-- tsan stage took $((SECONDS - stage_started))s"

echo "== all stages done in $((SECONDS - started))s"
for f in "${failures[@]}"; do echo "FAILED $f"; done
passed=$((total - failed))
percent=$(( total > 0 ? passed * 100 / total : 0 ))
echo "${percent}% tests passed, ${failed} tests failed out of ${total}"
[ "$failed" -eq 0 ] && [ "$total" -gt 0 ]
