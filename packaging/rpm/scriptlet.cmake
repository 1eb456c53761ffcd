# Writes an RPM scriptlet (OUT) that runs a Debian maintainer script (DEB_SCRIPT, already configured) as
# a shell function, with the arguments dpkg would give it for what rpm is doing: the .rpm then does
# exactly what the .deb does. CALL is the scriptlet's body after the function, in terms of rpm's $1
# (how many versions of the package stay installed). Run with cmake -P at configure time.
#
# The rpm families have no deb-systemd-helper or deb-systemd-invoke, so the script calls them through two
# functions that use them where they exist and otherwise make the same decisions with systemctl: a unit
# is enabled on its first installation only (a state file records that it was), a unit the administrator
# disabled or masked stays so, and nothing is started that is not enabled.
file(READ "${DEB_SCRIPT}" _text)
string(REGEX REPLACE "^#![^\n]*\n" "" _text "${_text}")
string(REPLACE "deb-systemd-helper" "orvane_dsh" _text "${_text}")
string(REPLACE "deb-systemd-invoke" "orvane_dsi" _text "${_text}")
set(_helpers [=[
orvane_state=/var/lib/orvane/units
orvane_dsh() {
  if command -v deb-systemd-helper >/dev/null 2>&1; then deb-systemd-helper "$@"; return; fi
  [ "$1" = --quiet ] && shift
  verb=$1; shift
  case "$verb" in
    debian-installed) [ -e "$orvane_state/$1" ] ;;
    was-enabled) [ ! -e "$orvane_state/$1" ] || systemctl --quiet is-enabled "$1" 2>/dev/null ;;
    enable|reenable)
      mkdir -p "$orvane_state"
      for u in "$@"; do touch "$orvane_state/$u"; systemctl "$verb" "$u" >/dev/null 2>&1 || true; done ;;
    update-state) mkdir -p "$orvane_state"; for u in "$@"; do touch "$orvane_state/$u"; done ;;
    purge)
      for u in "$@"; do systemctl disable "$u" >/dev/null 2>&1 || true; rm -f "$orvane_state/$u"; done
      rmdir "$orvane_state" /var/lib/orvane 2>/dev/null || true ;;
    *) : ;;
  esac
}
orvane_dsi() {
  if command -v deb-systemd-invoke >/dev/null 2>&1; then deb-systemd-invoke "$@"; return; fi
  action=$1; shift
  for u in "$@"; do
    case "$action" in
      stop) systemctl stop "$u" || true ;;
      *) if systemctl --quiet is-enabled "$u" 2>/dev/null; then systemctl "$action" "$u" || true; fi ;;
    esac
  done
}
]=])
file(WRITE "${OUT}" "${_helpers}# The Debian package's ${NAME}, unchanged but for the two helpers above.\norvane_${NAME}() {\n${_text}}\n${CALL}\n")
