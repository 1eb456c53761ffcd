#!/usr/bin/env bash
# Builds everything and runs every test: the normal build with its unit and end-to-end tests, then the
# unit tests under AddressSanitizer + UndefinedBehaviorSanitizer, then the concurrency tests under
# ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

jobs=$(nproc)
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

configure() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_WERROR=ON "${launcher[@]}" "$@" >/dev/null
}

echo "== build and test (release)"
configure build
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 600

echo "== unit tests under address,undefined sanitizers"
configure build-asan -DORV_SANITIZE="address;undefined" -DORV_BUILD_E2E=OFF
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 600 -LE e2e

echo "== concurrency tests under thread sanitizer"
configure build-tsan -DORV_SANITIZE=thread -DORV_BUILD_E2E=OFF
cmake --build build-tsan -j"$jobs"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure -j"$jobs" --timeout 600 -L concurrency
