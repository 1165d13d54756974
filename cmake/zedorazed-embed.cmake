# zedorazed_embed(target name file): a header "name.h" for target's sources that holds the bytes of
# file (relative to the calling directory) as `inline constexpr std::string_view name`; rebuilt when
# the file changes. For a documentation document: `.Docs = name` in zedorazed::ServeOpts.
function(zedorazed_embed target name file)
  get_filename_component(in "${file}" ABSOLUTE)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/zedorazed_embed/${target}")
  add_custom_command(
    OUTPUT "${dir}/${name}.h"
    COMMAND "${CMAKE_COMMAND}" "-DIN=${in}" "-DOUT=${dir}/${name}.h" "-DNAME=${name}"
            -P "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed.cmake"
    DEPENDS "${in}" "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed.cmake"
    COMMENT "Embedding ${file}")
  target_sources(${target} PRIVATE "${dir}/${name}.h")
  target_include_directories(${target} PRIVATE "${dir}")
endfunction()
