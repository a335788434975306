# cmake -DIN=<module.spv> -DOUT=<source.cpp> -DNAME=<data name> -P embed_spirv.cmake
# Writes the module's 32-bit words (little-endian file) as a constant array `NAME` and its word
# count as `NAME_words`, in namespace qor::vulkan::spirv.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" len)
math(EXPR rem "${len} % 8")
if(len EQUAL 0 OR NOT rem EQUAL 0)
  message(FATAL_ERROR "${IN}: not a whole number of 32-bit words")
endif()
math(EXPR words "${len} / 8")
string(REGEX REPLACE "(..)(..)(..)(..)" "0x\\4\\3\\2\\1u," body "${hex}")
set(_w "0x[0-9a-f]+u,")
string(REGEX REPLACE "(${_w}${_w}${_w}${_w}${_w}${_w}${_w}${_w})" "\\1\n    " body "${body}")
file(WRITE ${OUT} "// Generated from ${IN}; do not edit.\n"
  "#include <cstddef>\n#include <cstdint>\n\n"
  "namespace qor::vulkan::spirv {\n"
  "extern const uint32_t ${NAME}[];\nextern const size_t ${NAME}_words;\n"
  "const uint32_t ${NAME}[] = {\n    ${body}\n};\n"
  "const size_t ${NAME}_words = ${words};\n"
  "}  // namespace qor::vulkan::spirv\n")
