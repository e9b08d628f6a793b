# Writes OUTPUT, a C++ file defining the text of INPUT as the constant NAME.
file(READ "${INPUT}" text)
set(delimiter "ruvasto_embed")
string(FIND "${text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw string delimiter")
endif()
file(WRITE "${OUTPUT}.new"
  "// Generated from ${INPUT}.\n#include \"${HEADER}\"\n\nconst char* const ${NAME} = R\"${delimiter}(${text})${delimiter}\";\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
