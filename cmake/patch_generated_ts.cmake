# flatc 2.0.8 writes a NaN default as the bare name `nan`, which is no
# JavaScript value (reading the field would throw). Rewrites it as NaN in every
# generated TypeScript file under DIR. Run with:
#   cmake -DDIR=<folder> -P patch_generated_ts.cmake
file(GLOB_RECURSE sources "${DIR}/*.ts")
foreach(source IN LISTS sources)
  file(READ "${source}" text)
  string(REGEX REPLACE "([^A-Za-z0-9_.'\"])nan([^A-Za-z0-9_'\"])" "\\1NaN\\2" patched "${text}")
  if(NOT patched STREQUAL text)
    file(WRITE "${source}" "${patched}")
  endif()
endforeach()
