# Sourced by the benchmark scripts: installs the Debian packages only a benchmark needs (the build and
# the tests do without them, see scripts/install-deps.sh).
#   bench_need nginx-light wrk jq
# Installing nginx must not leave a web server on port 80 of a booted machine, so no package's service
# may start during the installation (a policy-rc.d that refuses every start, removed afterwards), and
# nginx's service is left disabled. The benchmarks start their own nginx on a loopback port.

bench_need() {  # packages...
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing for the benchmark: ${missing[*]}" >&2
  local policy=/usr/sbin/policy-rc.d had_policy=""
  [ -e "$policy" ] && had_policy=1
  if [ -z "$had_policy" ]; then
    printf '#!/bin/sh\n# Written by a benchmark install; refuses every service start.\nexit 101\n' |
      $sudo tee "$policy" >/dev/null
    $sudo chmod 755 "$policy"
  fi
  local status=0
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" ||
    status=$?
  [ -n "$had_policy" ] || $sudo rm -f "$policy"
  # Only a service this installation brought is disabled; one set up on purpose before is left alone.
  if [[ " ${missing[*]} " == *" nginx"* ]] && [ -d /run/systemd/system ]; then
    $sudo systemctl disable --now nginx.service >/dev/null 2>&1 || true
  fi
  return "$status"
}
