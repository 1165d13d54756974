# Writes the bytes of the file IN as a C++ string view into OUT. With NAMESPACE and NAME set, OUT is a
# source file defining `const std::string_view NAMESPACE::NAME` (declared elsewhere); with only NAME,
# a header defining `inline constexpr std::string_view NAME`.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
# Every byte as an escape: \xHH followed by a backslash never reads as a longer escape. Lines of 64
# bytes keep the file readable by tools.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
string(REGEX REPLACE "((\\\\x[0-9a-f][0-9a-f]){64})" "\\1\"\n    \"" escaped "${escaped}")
get_filename_component(from "${IN}" NAME)
if(NAMESPACE)
  set(text "// Generated from ${from}: its ${size} bytes.\n#include <string_view>\n\nnamespace ${NAMESPACE} {\nextern const std::string_view ${NAME};\nconst std::string_view ${NAME}{\n    \"${escaped}\",\n    ${size}};\n}  // namespace ${NAMESPACE}\n")
else()
  set(text "// Generated from ${from}: its ${size} bytes.\n#pragma once\n#include <string_view>\n\ninline constexpr std::string_view ${NAME}{\n    \"${escaped}\",\n    ${size}};\n")
endif()
# Rewritten only when it changes, so that an unchanged file causes no rebuild.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
