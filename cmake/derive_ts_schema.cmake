# Writes a copy of the message schema that flatc can turn into TypeScript:
# each fixed-size array of N scalars becomes N consecutive fields
# (`name_0` ... `name_<N-1>`), which lays the struct out exactly as the array
# did. Run with:
#   cmake -DSCHEMA=<orvane.fbs> -DOUTPUT=<file.fbs> -P derive_ts_schema.cmake
file(READ "${SCHEMA}" text)
string(REGEX MATCHALL "[A-Za-z0-9_]+:\\[[A-Za-z0-9_]+:[0-9]+\\]" arrays "${text}")
foreach(array IN LISTS arrays)
  string(REGEX REPLACE "^([A-Za-z0-9_]+):\\[([A-Za-z0-9_]+):([0-9]+)\\]$" "\\1;\\2;\\3" parts "${array}")
  list(GET parts 0 name)
  list(GET parts 1 type)
  list(GET parts 2 count)
  set(fields "")
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(APPEND fields "${name}_${i}:${type}; ")
  endforeach()
  string(STRIP "${fields}" fields)
  string(REPLACE "${array};" "${fields}" text "${text}")
endforeach()
set(text "// Derived from ${SCHEMA} for the TypeScript generator; do not edit.\n${text}")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE "${OUTPUT}" "${text}")
endif()
