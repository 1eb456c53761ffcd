#!/usr/bin/env bash
# Cross-builds both programs and the unit tests for arm64, runs the unit tests under qemu-aarch64-static
# (called directly: no binfmt needed), checks that the programs need no shared library, and runs the
# empty-root end-to-end test (scanner scan and upload, agent heartbeat and alert, all over HTTPS) with the
# arm64 programs under the emulator. Needs root (apt, namespaces). Build directory: build-arm64.
#   scripts/arm64.sh [--no-tests]
# The :arm64 development packages are unpacked into build-arm64/sysroot rather than installed through
# multiarch: bookworm's libyaml-cpp-dev is not co-installable across architectures (installing the arm64
# one removes the amd64 one), and unpacking leaves the machine's own packages as they are.
set -euo pipefail
cd "$(dirname "$0")/.."
run_tests=1
[ "${1:-}" = "--no-tests" ] && run_tests=0
jobs=${ORV_JOBS:-$(nproc)}
started=$SECONDS
dir=build-arm64
sysroot=$PWD/$dir/sysroot
packages=(libssl-dev libre2-dev libyaml-cpp-dev zlib1g-dev libc-ares-dev libfmt-dev
          libboost1.81-dev libboost-json1.81-dev libboost-json1.81.0 libboost-container1.81-dev
          libboost-container1.81.0 libgtest-dev libgmock-dev)

export DEBIAN_FRONTEND=noninteractive
need=()
command -v aarch64-linux-gnu-g++ >/dev/null || need+=(crossbuild-essential-arm64)
command -v qemu-aarch64-static >/dev/null || need+=(qemu-user-static)
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

if [ ! -f "$sysroot/.complete" ]; then
  echo "== unpacking the arm64 development packages into $sysroot"
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    dpkg --add-architecture arm64
    apt-get update -qq
  fi
  rm -rf "$sysroot" "$dir/debs"
  mkdir -p "$sysroot" "$dir/debs"
  (cd "$dir/debs" && apt-get download -q "${packages[@]/%/:arm64}")
  for deb in "$dir"/debs/*.deb; do dpkg-deb -x "$deb" "$sysroot"; done
  touch "$sysroot/.complete"
fi

echo "== cross build"
mkdir -p "$dir"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  -DORV_ARM64_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" \
  -DORV_WERROR=ON -DORV_BUILD_E2E=OFF "${launcher[@]}" >"$dir/configure.log" 2>&1 ||
  { cat "$dir/configure.log"; exit 1; }
if [ $run_tests -eq 1 ]; then
  cmake --build "$dir" -j"$jobs"
else
  cmake --build "$dir" -j"$jobs" --target orvane-scanner orvane-agent orv_manpages
fi
echo "-- built in $((SECONDS - started))s"

echo "== the programs need no shared library"
status=0
for p in orvane-scanner orvane-agent; do
  f=$dir/bin/$p
  file "$f"
  if readelf -d "$f" | grep -q NEEDED || readelf -l "$f" | grep -q INTERP || readelf -V "$f" | grep -q GLIBC_; then
    echo "!! $p needs shared libraries or versioned symbols"; status=1
  fi
  qemu-aarch64-static "$f" --help >/dev/null 2>&1 || true  # starts at all under emulation
done
[ $run_tests -eq 1 ] || exit $status

echo "== unit tests under qemu-aarch64-static"
# Left out: tests of a child that cannot be started. glibc's posix_spawn learns of a failed exec through
# memory it shares with the child (clone with CLONE_VM|CLONE_VFORK); qemu-user runs that clone as a plain
# fork, so under the emulator the start "succeeds" and the child exits 127. On arm64 hardware they pass
# like on x86_64, where they run in every build.
exclude='^(Process\.StartFailuresNameTheProgram|ManagerTest\.MissingExecutableDuringBackOffDoublesToTheCeilingThenRecovers|ManagerTest\.RestartStartsTheNewFalcoBeforeStoppingTheOld|ManagerTest\.FailedStartsLeaveTheManagerIdle)$'
ctest --test-dir "$dir" -j"$jobs" --timeout 900 --output-on-failure -L 'unit|concurrency' \
  -E "${ORV_ARM64_EXCLUDE:-$exclude}" || status=1

echo "== empty-root end-to-end test with the arm64 programs"
ORV_BUILD_DIR=$PWD/$dir ORV_E2E_ORVANE_SCANNER=$PWD/$dir/bin/orvane-scanner \
  ORV_E2E_ORVANE_AGENT=$PWD/$dir/bin/orvane-agent ORV_E2E_EMULATOR=$(command -v qemu-aarch64-static) \
  python3 tests/e2e/test_portable.py EmptyRootTest || status=1
echo "== arm64 done in $((SECONDS - started))s"
exit $status
