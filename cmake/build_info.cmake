# Writes the short commit id of the source tree into a C++ source file, run at
# every build so the binary always names the commit it was built from.
#   cmake -DSOURCE_DIR=<dir> -DOUTPUT=<file.cpp> -P build_info.cmake
execute_process(
  COMMAND git -C "${SOURCE_DIR}" rev-parse --short HEAD
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE result ERROR_QUIET)
if(NOT result EQUAL 0 OR commit STREQUAL "")
  set(commit "unknown")
endif()
set(content "namespace orvane::app {\nextern const char* const build_commit;\nconst char* const build_commit = \"${commit}\";\n}\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT "${old}" STREQUAL "${content}")
  file(WRITE "${OUTPUT}" "${content}")
endif()
