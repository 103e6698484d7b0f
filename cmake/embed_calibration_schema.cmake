# Derives, from the message schema, the IDL text of the types needed to read a
# calibration, and writes it as C++ source. Run with:
#   cmake -DSCHEMA=<orvane.fbs> -DOUTPUT=<file.cpp> -P embed_calibration_schema.cmake
#
# Two texts are produced:
#  - the exact declarations, in the order the calibration reader expects them;
#  - a relaxed form in which every struct is a table and every fixed-size
#    array a vector, so that JSON omitting some struct fields can be read
#    before the omitted fields are filled with their schema default (0).

file(READ "${SCHEMA}" text)
string(REGEX REPLACE "//[^\n]*" "" text "${text}")

string(REGEX MATCH "namespace [A-Za-z0-9_.]+;" namespace_line "${text}")
if(NOT namespace_line)
  message(FATAL_ERROR "no namespace in ${SCHEMA}")
endif()

set(types
  Position Orientation RadarRange RadarPoint RadarPointCloud Extrinsics
  CameraIntrinsicsPreciseModel CameraIntrinsicsPerspective
  CameraIntrinsicsOrthographic CameraIntrinsics RadarConfig CameraConfig
  LidarConfig LocalizationConfig Calibration Config)

set(idl "${namespace_line}\n")
foreach(type IN LISTS types)
  string(REGEX MATCH "(struct|table|enum) ${type}[ :][^{]*{[^}]*}" block "${text}")
  if(NOT block)
    message(FATAL_ERROR "type ${type} not found in ${SCHEMA}")
  endif()
  string(APPEND idl "\n${block}\n")
endforeach()

# The stream kinds' attributes are declared in the whole schema only.
string(REGEX REPLACE "(table|struct) ([A-Za-z0-9_]+) \\([^)]*\\) {" "\\1 \\2 {" idl "${idl}")
string(REGEX REPLACE "struct ([A-Za-z0-9_]+) {" "table \\1 {" relaxed "${idl}")
string(REGEX REPLACE "\\[([A-Za-z0-9_]+):[0-9]+\\]" "[\\1]" relaxed "${relaxed}")

set(content "// Generated from ${SCHEMA}; do not edit.\n")
string(APPEND content "namespace orvane::fbs {\n")
string(APPEND content "extern const char* const calibration_schema_idl;\n")
string(APPEND content "extern const char* const relaxed_calibration_schema_idl;\n")
string(APPEND content "const char* const calibration_schema_idl = R\"orvane_idl(${idl})orvane_idl\";\n")
string(APPEND content "const char* const relaxed_calibration_schema_idl = R\"orvane_idl(${relaxed})orvane_idl\";\n")
string(APPEND content "}  // namespace orvane::fbs\n")

if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT "${old}" STREQUAL "${content}")
  file(WRITE "${OUTPUT}" "${content}")
endif()
