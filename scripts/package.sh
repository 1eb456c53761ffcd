#!/usr/bin/env bash
# Builds every release artifact into dist/: the .deb, the .rpm and a tarball (programs, installer, units,
# INSTALL) for x86_64 and arm64, and SHA256SUMS. The programs are the static release builds: x86_64 in
# build-release, arm64 cross-built by scripts/arm64.sh in build-arm64. Needs root for the packages it
# may install (the cross toolchain).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${ORV_JOBS:-$(nproc)}
version=$(sed -n 's/^project(orvane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
release=1
dist=$PWD/dist

./scripts/install-deps.sh  # rpm (for rpmbuild) among them
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
fi

echo "== x86_64 release build"
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" \
  -DORV_WERROR=ON -DORV_STATIC=ON -DORV_BUILD_TESTS=OFF -DORV_BUILD_E2E=OFF "${launcher[@]}" >/dev/null
cmake --build build-release -j"$jobs" --target orvane-scanner orvane-agent orv_manpages
echo "== arm64 cross build"
./scripts/arm64.sh --no-tests

rm -rf "$dist"
mkdir -p "$dist"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# package BUILD_DIR DEB_ARCH RPM_ARCH TAR_ARCH
package() {
  local dir=$1 deb_arch=$2 rpm_arch=$3 tar_arch=$4
  for p in orvane-scanner orvane-agent; do
    if readelf -d "$dir/bin/$p" | grep -q NEEDED; then
      echo "!! $dir/bin/$p needs a shared library"; exit 1
    fi
  done
  (cd "$dir" && cpack -G DEB -B "$work/$deb_arch" -D CPACK_DEBIAN_PACKAGE_ARCHITECTURE="$deb_arch" \
     -D CPACK_DEBIAN_PACKAGE_RELEASE=$release >/dev/null)
  # RPM-based systems keep units in /usr/lib/systemd/system (SUSE has no /lib link to it).
  cmake -S . -B "$dir" -DORV_UNIT_DIR=/usr/lib/systemd/system >/dev/null
  (cd "$dir" && cpack -G RPM -B "$work/$rpm_arch" -D CPACK_RPM_PACKAGE_ARCHITECTURE="$rpm_arch" \
     -D CPACK_RPM_PACKAGE_RELEASE=$release >/dev/null)
  cmake -S . -B "$dir" -DORV_UNIT_DIR=/lib/systemd/system >/dev/null
  cp "$work/$deb_arch/orvane_${version}-${release}_${deb_arch}.deb" "$dist/"
  cp "$work/$rpm_arch/orvane-${version}-${release}.${rpm_arch}.rpm" "$dist/"

  local name=orvane-${version}-linux-${tar_arch} stage=$work/stage-$tar_arch
  DESTDIR=$stage cmake --install "$dir" --strip >/dev/null
  local top=$work/$name
  mkdir -p "$top/systemd"
  cp "$stage"/opt/orvane-scanner-"$version"/{orvane-scanner,orvane-agent,orvane-install} "$top/"
  cp "$stage"/lib/systemd/system/* "$top/systemd/"
  sed -e "s|@ORV_VERSION@|$version|g" -e "s|@ORV_ARCH@|$tar_arch|g" \
      -e "s|@ORV_INSTALL_DIR@|/opt/orvane-scanner-$version|g" -e "s|@ORV_LOG_DIR@|/var/log/orvane-scanner-$version|g" \
      packaging/tarball/INSTALL.in >"$top/INSTALL"
  tar -C "$work" --owner=0 --group=0 --numeric-owner -czf "$dist/$name.tar.gz" "$name"
}

echo "== packages"
package build-release amd64 x86_64 x86_64
package build-arm64 arm64 aarch64 aarch64
(cd "$dist" && sha256sum -- *.deb *.rpm *.tar.gz >SHA256SUMS)
ls -l "$dist"
