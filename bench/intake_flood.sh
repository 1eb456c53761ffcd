#!/usr/bin/env bash
# The alert intake flooded with 6,000 held posts while the cloud hangs, the clients leaving, and the
# recovery (bench/intake_flood.py says what is measured). Runs in a network namespace of its own with only
# loopback up, so nothing leaves the machine. Needs root.
# Usage: bench/intake_flood.sh [BUILD_DIR] [POSTS] [CLIENTS]
#   BUILD_DIR is a build configured with -DORV_BUILD_BENCH=ON (default: build-bench).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build-bench}" && pwd)
exec unshare -n -- bash -c 'ip link set lo up && exec timeout 300 python3 "$0" "$1" "$2" "$3"' \
  "$here/intake_flood.py" "$build/bin/event_bench" "${2:-6000}" "${3:-12}"
