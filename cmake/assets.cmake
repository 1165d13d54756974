# The asset archive: the browser app is bundled into assets/web (pages and script, each with its brotli and
# gzip forms NAME.br and NAME.gz), the tree under assets/ is stored (no compression, with Unix extra fields)
# into assets.zip, and the release executable "zedorazed" is the linked program followed by that archive,
# whose offsets count from its own start.
set(ZZ_ASSETS ${CMAKE_SOURCE_DIR}/assets)
set(ZZ_WEB_BUILT web/1/zedorazed.js web/1/index.html web/index.html)
set(ZZ_WEB_BUILT_FILES)
foreach(f ${ZZ_WEB_BUILT})
  list(APPEND ZZ_WEB_BUILT_FILES ${f} ${f}.br ${f}.gz)
endforeach()
set(ZZ_ARCHIVE_ENTRIES web/ web/1/ ${ZZ_WEB_BUILT_FILES} example.json)
string(REPLACE ";" "," ZZ_ARCHIVE_ENTRY_TEXT "${ZZ_ARCHIVE_ENTRIES}")

set(ZZ_ASSET_DEPS)
if(EXISTS ${ZZ_ASSETS}/example.json)
  list(APPEND ZZ_ASSET_DEPS ${ZZ_ASSETS}/example.json)
endif()
if(EXISTS ${CMAKE_SOURCE_DIR}/web/build.mjs)
  file(GLOB_RECURSE ZZ_WEB_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/src/*.js ${CMAKE_SOURCE_DIR}/web/page/*)
  # Without Node.js and the app's npm packages the bundling step would fail with a stack trace.
  find_program(NODE node)
  if(NOT NODE OR NOT EXISTS ${CMAKE_SOURCE_DIR}/web/node_modules/esbuild/package.json)
    message(FATAL_ERROR "The browser app's build tools are missing: run ./scripts/setup")
  endif()
  list(TRANSFORM ZZ_WEB_BUILT_FILES PREPEND ${ZZ_ASSETS}/ OUTPUT_VARIABLE ZZ_WEB_OUTPUTS)
  add_custom_command(
    OUTPUT ${ZZ_WEB_OUTPUTS}
    COMMAND ${NODE} ${CMAKE_SOURCE_DIR}/web/build.mjs
    DEPENDS ${ZZ_WEB_SOURCES} ${CMAKE_SOURCE_DIR}/web/build.mjs
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/web
    COMMENT "Bundling the browser app")
  list(APPEND ZZ_ASSET_DEPS ${ZZ_WEB_OUTPUTS})
endif()

add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/assets.zip
  COMMAND ${CMAKE_COMMAND} -DASSETS=${ZZ_ASSETS} -DOUT=${CMAKE_BINARY_DIR}/assets.zip
          -DENTRIES=${ZZ_ARCHIVE_ENTRY_TEXT} -P ${CMAKE_SOURCE_DIR}/cmake/archive.cmake
  DEPENDS ${ZZ_ASSET_DEPS} ${CMAKE_SOURCE_DIR}/cmake/archive.cmake
  COMMENT "Storing the asset archive")

add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/zedorazed
  COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/append.sh $<TARGET_FILE:zedorazed-bin> ${CMAKE_BINARY_DIR}/assets.zip
          ${CMAKE_BINARY_DIR}/zedorazed
  DEPENDS zedorazed-bin ${CMAKE_BINARY_DIR}/assets.zip ${CMAKE_SOURCE_DIR}/cmake/append.sh
  VERBATIM
  COMMENT "Appending the asset archive to the executable")
add_custom_target(server ALL DEPENDS ${CMAKE_BINARY_DIR}/zedorazed)
