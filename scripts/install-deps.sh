#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent. What only a benchmark needs
# (nginx, wrk, ...) the benchmark script installs itself (bench/bench_deps.sh).
set -euo pipefail

packages=(
  build-essential g++-12 cmake ninja-build pkg-config ccache
  libboost1.81-dev libboost-json1.81-dev
  libssl-dev libre2-dev libyaml-cpp-dev zlib1g-dev libfmt-dev libc-ares-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev lld clang-16 libclang-rt-16-dev
  python3 util-linux mount iproute2 procps openssl ca-certificates dpkg-dev systemd strace rpm
  lintian jq init-system-helpers man-db python3-ruamel.yaml
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
