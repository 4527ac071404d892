# Turns page scripts into C++ constant data; shell_embed_page_scripts (page_scripts.cmake) runs it:
#   cmake -DOUTPUT=file.cpp -DNAMESPACE=ns -DINPUTS="a.js;b.js" -P embed.cmake
# Each input becomes `extern const char <stem>[]`, NUL-terminated.
set(body "// Generated from the page scripts by embed.cmake. Do not edit.\nnamespace ${NAMESPACE} {\n")
foreach(input IN LISTS INPUTS)
  get_filename_component(stem ${input} NAME_WE)
  file(READ ${input} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(REGEX REPLACE "(([^,]*,){16})" "\\1\n    " bytes "${bytes}")
  string(APPEND body "extern const char ${stem}[];\nconst char ${stem}[] = {\n    ${bytes}'\\0'};\n")
endforeach()
string(APPEND body "}  // namespace ${NAMESPACE}\n")
file(WRITE ${OUTPUT}.tmp "${body}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
