#!/usr/bin/env bash
# Builds the programs and runs whatever exists end to end, each run in its own mount, network, UTS
# and PID namespaces with stand-ins for Syft, Falco and the cloud, then prints what happened. Needs root.
# build/ is configured exactly as scripts/test.sh configures it. Exits non-zero when the build fails or
# a scan or an alert delivery did not succeed.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
source scripts/lib/build.sh

orv_configure_release
cmake --build build -j"$orv_jobs"

exec python3 tests/e2e/demo.py
