# cmake -DSPV=module.spv -DHEADER=out.h -DNAME=symbol -P embed_spirv.cmake
# Writes a header defining `inline constexpr std::uint32_t NAME[]` with the module's words
# (SPIR-V files hold little-endian words).
file(READ "${SPV}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR remainder "${hex_length} % 8")
if(hex_length EQUAL 0 OR NOT remainder EQUAL 0)
  message(FATAL_ERROR "${SPV} is not a whole number of 32-bit words")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])([0-9a-f][0-9a-f])([0-9a-f][0-9a-f])([0-9a-f][0-9a-f])"
       "0x\\4\\3\\2\\1u,\n" words "${hex}")
file(WRITE "${HEADER}.tmp"
     "// Generated from ${SPV}; do not edit.\n#pragma once\n\n#include <cstdint>\n\n"
     "inline constexpr std::uint32_t ${NAME}[] = {\n${words}};\n")
file(RENAME "${HEADER}.tmp" "${HEADER}")
