# Writes a file's text into C++ source as one constant. Run with:
#   cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAMESPACE=<ns> -DNAME=<identifier> -P embed_text.cmake
file(READ "${INPUT}" text)
set(content "// Generated from ${INPUT}; do not edit.\nnamespace ${NAMESPACE} {\n")
string(APPEND content "extern const char* const ${NAME};\n")
string(APPEND content "const char* const ${NAME} = R\"embedded_text(${text})embedded_text\";\n}\n")
file(WRITE "${OUTPUT}.tmp" "${content}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
