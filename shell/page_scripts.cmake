# shell_embed_page_scripts(<target> <namespace> <file.js>...): compiles page scripts into
# <target> as C++ constants, `extern const char <stem>[]` in <namespace>, NUL-terminated. The one
# way page scripts enter a binary: the bridge's halves (shell/js) in each backend, a service's
# own script in the module that owns it.
function(shell_embed_page_scripts target namespace)
  set(embed ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/js/embed.cmake)
  string(REPLACE "::" "_" stem "${namespace}")
  set(output ${CMAKE_BINARY_DIR}/generated/page_scripts/${target}/${stem}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated/page_scripts/${target}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} -DNAMESPACE=${namespace} "-DINPUTS=${ARGN}"
            -P ${embed}
    DEPENDS ${ARGN} ${embed}
    COMMENT "Embedding the page scripts of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
