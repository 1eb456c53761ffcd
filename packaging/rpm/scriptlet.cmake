# Writes an RPM scriptlet (OUT) that runs a Debian maintainer script (DEB_SCRIPT, already configured) as
# a shell function, with the arguments dpkg would give it for what rpm is doing: the .rpm then does
# exactly what the .deb does. CALL is the scriptlet's body after the function, in terms of rpm's $1
# (how many versions of the package stay installed). Run with cmake -P at configure time.
file(READ "${DEB_SCRIPT}" _text)
string(REGEX REPLACE "^#![^\n]*\n" "" _text "${_text}")
file(WRITE "${OUT}" "# The Debian package's ${NAME}, unchanged.\norvane_${NAME}() {\n${_text}}\n${CALL}\n")
