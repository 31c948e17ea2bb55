# halvo_embed_text(<target> <input file> <C++ variable>): compiles the file's text into the
# target as `extern const std::string_view <variable>` (a namespace-qualified name is allowed),
# regenerated whenever the file changes. The declaration is the caller's to write.
function(halvo_embed_text target input variable)
  get_filename_component(stem ${input} NAME)
  string(MAKE_C_IDENTIFIER ${stem} stem)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${stem}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${out} -DVARIABLE=${variable}
            -P ${HALVO_CMAKE_DIR}/embed_text_run.cmake
    DEPENDS ${input} ${HALVO_CMAKE_DIR}/embed_text_run.cmake
    COMMENT "Embedding ${stem}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
