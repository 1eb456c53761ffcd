# cmake -DINPUT=file -DOUTPUT=header -DNAME=symbol -P embed.cmake
# Writes a header that defines `inline constexpr char NAME[]` holding the file's bytes (no terminator).
file(READ ${INPUT} _hex HEX)
string(LENGTH "${_hex}" _len)
math(EXPR _bytes "${_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _body "${_hex}")
string(REGEX REPLACE "(([^,]*,){16})" "\\1\n" _body "${_body}")
file(WRITE ${OUTPUT} "#pragma once\n// Generated from ${INPUT}; do not edit.\nnamespace orv::falco {\n"
  "inline constexpr char ${NAME}[${_bytes}] = {\n${_body}\n};\n}  // namespace orv::falco\n")
