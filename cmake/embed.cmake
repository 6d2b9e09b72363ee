# kt_embed(TARGET NAME FILES f1 f2 ...): compiles the files into TARGET as the bundle
#   `const kt::embed::bundle& NAME()` declared in the generated header "NAME.hpp" (on the target's
#   include path).
function(kt_embed target name)
  cmake_parse_arguments(A "" "" "FILES" ${ARGN})
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/embed_${target}")
  set(out_cpp "${dir}/${name}.cpp")
  set(out_hpp "${dir}/${name}.hpp")
  add_custom_command(
    OUTPUT "${out_cpp}" "${out_hpp}"
    COMMAND ${CMAKE_COMMAND} -DNAME=${name} -DOUT_CPP=${out_cpp} -DOUT_HPP=${out_hpp}
            "-DFILES=${A_FILES}" -P "${CMAKE_SOURCE_DIR}/cmake/embed_gen.cmake"
    DEPENDS ${A_FILES} "${CMAKE_SOURCE_DIR}/cmake/embed_gen.cmake"
    COMMENT "Embedding files into ${name}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out_cpp}")
  set_source_files_properties("${out_cpp}" PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  target_include_directories(${target} PRIVATE "${dir}")
endfunction()
