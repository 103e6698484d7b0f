# Writes a C++ source that carries every *.blob file of a folder in read-only
# data (with the assembler's .incbin, back to back) and defines a function
# returning the bundle. Run with:
#   cmake -DDIR=<folder> -DOUTPUT=<file.cpp> -DFUNCTION=<name> -P embed_resources.cmake
file(GLOB files LIST_DIRECTORIES false "${DIR}/*.blob")
list(SORT files)
set(symbol "orvane_resource_bytes_${FUNCTION}")
set(incbins "")
set(entries "")
set(offset 0)
foreach(file IN LISTS files)
  if(file MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "Cannot embed ${file}: quotes, backslashes and line breaks are not allowed in its path")
  endif()
  get_filename_component(name "${file}" NAME)
  file(SIZE "${file}" size)
  string(APPEND incbins "    \".incbin \\\"${file}\\\"\\n\"\n")
  string(APPEND entries "    {\"${name}\", ${size}u, ${offset}u},\n")
  math(EXPR offset "${offset} + ${size}")
endforeach()
list(LENGTH files count)
if(count EQUAL 0)
  set(table "constexpr std::span<const embedded_resource> entries{};\n")
else()
  set(table "constexpr embedded_resource entries[] = {\n${entries}};\n")
endif()

set(content "// Generated from the files in ${DIR}; do not edit.
#include \"resource_store/resource_store.hpp\"

// The contents, back to back, followed by one byte so the symbol exists even
// when the folder holds no file.
__asm__(\".pushsection .rodata.${symbol}, \\\"a\\\"\\n\"
        \".global ${symbol}\\n\"
        \".hidden ${symbol}\\n\"
        \"${symbol}:\\n\"
${incbins}        \".byte 0\\n\"
        \".popsection\\n\");

extern \"C\" const unsigned char ${symbol}[];

namespace orvane::gui::backend {
namespace {
${table}}  // namespace

resource_bundle ${FUNCTION}() { return {entries, ${symbol}}; }

}  // namespace orvane::gui::backend
")
file(WRITE "${OUTPUT}.tmp" "${content}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
