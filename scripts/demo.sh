#!/usr/bin/env bash
# Builds the programs and runs whatever exists end to end, each run in its own mount, network, UTS
# and PID namespaces with stand-ins for Syft, Falco and the cloud, then prints what happened. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build build -j"${ORV_JOBS:-$(nproc)}"

exec python3 tests/e2e/demo.py
