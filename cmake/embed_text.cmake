# Writes OUT: a C++ source whose function NAME (in namespace NS) returns the text of IN.
# Run as: cmake -DIN=<file> -DOUT=<file.cc> -DNS=<namespace> -DNAME=<function> -P embed_text.cmake
file(READ ${IN} text)
string(FIND "${text}" ")kova_text\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw string's closing delimiter")
endif()
file(WRITE ${OUT}.tmp "// Generated at build time from ${IN}; do not edit.\nnamespace ${NS} {\nconst char* ${NAME}() {\n  return R\"kova_text(${text})kova_text\";\n}\n}  // namespace ${NS}\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
