# Writes a file's bytes into C++ source as one array with its size. Run with:
#   cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAMESPACE=<ns> -DNAME=<identifier> -P embed_bytes.cmake
# which defines `extern const unsigned char NAME[]` and `extern const unsigned long NAME_size`.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
set(content "// Generated from ${INPUT}; do not edit.\nnamespace ${NAMESPACE} {\n")
string(APPEND content "extern const unsigned char ${NAME}[];\nextern const unsigned long ${NAME}_size;\n")
string(APPEND content "const unsigned char ${NAME}[] = {\n${bytes}0};\nconst unsigned long ${NAME}_size = ${size};\n}\n")
file(WRITE "${OUTPUT}.tmp" "${content}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
