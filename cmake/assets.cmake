# The browser app and the asset archives. The app is bundled into assets/web (pages and script, each
# with its brotli and gzip forms NAME.br and NAME.gz).
# - The library carries the app's files: they are stored into webapp.zip, whose bytes become a source
#   of the library (src/serve/webapp.h).
# - The program's archive: the tree under assets/ is stored by cmake/archive.py (no compression, Unix
#   extra fields, large entries' data at page boundaries) into assets.zip, and the release executable
#   "zedorazed" is the linked program, padded to a page, followed by that archive, whose offsets count
#   from its own start.
set(ZZ_ASSETS ${PROJECT_SOURCE_DIR}/assets)
set(ZZ_WEB_BUILT web/1/zedorazed.js web/1/index.html web/index.html web/favicon.svg)
set(ZZ_WEB_BUILT_FILES)
foreach(f ${ZZ_WEB_BUILT})
  list(APPEND ZZ_WEB_BUILT_FILES ${f} ${f}.br ${f}.gz)
endforeach()
set(ZZ_WEBAPP_ENTRIES web/ web/1/ ${ZZ_WEB_BUILT_FILES})
set(ZZ_ARCHIVE_ENTRIES ${ZZ_WEBAPP_ENTRIES} example.json)
list(TRANSFORM ZZ_WEB_BUILT_FILES PREPEND ${ZZ_ASSETS}/ OUTPUT_VARIABLE ZZ_WEBAPP_FILES)
string(REPLACE ";" "," ZZ_ARCHIVE_ENTRY_TEXT "${ZZ_ARCHIVE_ENTRIES}")
string(REPLACE ";" "," ZZ_WEBAPP_ENTRY_TEXT "${ZZ_WEBAPP_ENTRIES}")

set(ZZ_ASSET_DEPS)
if(EXISTS ${ZZ_ASSETS}/example.json)
  list(APPEND ZZ_ASSET_DEPS ${ZZ_ASSETS}/example.json)
endif()
if(EXISTS ${PROJECT_SOURCE_DIR}/web/build.mjs)
  file(GLOB_RECURSE ZZ_WEB_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/web/src/*.js ${PROJECT_SOURCE_DIR}/web/page/*)
  # Without Node.js and the app's npm packages the bundling step would fail with a stack trace.
  find_program(NODE node)
  if(NOT NODE OR NOT EXISTS ${PROJECT_SOURCE_DIR}/web/node_modules/esbuild/package.json)
    message(FATAL_ERROR "The browser app's build tools are missing: run ./scripts/setup (or npm ci in ${PROJECT_SOURCE_DIR}/web)")
  endif()
  add_custom_command(
    OUTPUT ${ZZ_WEBAPP_FILES}
    COMMAND ${NODE} ${PROJECT_SOURCE_DIR}/web/build.mjs
    DEPENDS ${ZZ_WEB_SOURCES} ${PROJECT_SOURCE_DIR}/web/build.mjs
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/web
    COMMENT "Bundling the browser app")
  list(APPEND ZZ_ASSET_DEPS ${ZZ_WEBAPP_FILES})
endif()

add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/webapp.zip
  COMMAND ${CMAKE_COMMAND} -DASSETS=${ZZ_ASSETS} -DOUT=${PROJECT_BINARY_DIR}/webapp.zip
          -DENTRIES=${ZZ_WEBAPP_ENTRY_TEXT} -P ${PROJECT_SOURCE_DIR}/cmake/archive.cmake
  DEPENDS ${ZZ_WEBAPP_FILES} ${PROJECT_SOURCE_DIR}/cmake/archive.cmake ${PROJECT_SOURCE_DIR}/cmake/archive.py
  COMMENT "Storing the documentation app's archive")
add_custom_command(
  OUTPUT ${ZZ_GENERATED}/webapp_archive.cpp
  COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_BINARY_DIR}/webapp.zip -DOUT=${ZZ_GENERATED}/webapp_archive.cpp
          -DNAMESPACE=webapp -DNAME=kArchive -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
  DEPENDS ${PROJECT_BINARY_DIR}/webapp.zip ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
  COMMENT "Carrying the documentation app in the library")

if(ZZ_PROGRAM)
  add_custom_command(
    OUTPUT ${PROJECT_BINARY_DIR}/assets.zip
    COMMAND ${CMAKE_COMMAND} -DASSETS=${ZZ_ASSETS} -DOUT=${PROJECT_BINARY_DIR}/assets.zip
            -DENTRIES=${ZZ_ARCHIVE_ENTRY_TEXT} -P ${PROJECT_SOURCE_DIR}/cmake/archive.cmake
    DEPENDS ${ZZ_ASSET_DEPS} ${PROJECT_SOURCE_DIR}/cmake/archive.cmake ${PROJECT_SOURCE_DIR}/cmake/archive.py
    COMMENT "Storing the asset archive")

  add_custom_command(
    OUTPUT ${PROJECT_BINARY_DIR}/zedorazed
    COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/append.sh $<TARGET_FILE:zedorazed-bin> ${PROJECT_BINARY_DIR}/assets.zip
            ${PROJECT_BINARY_DIR}/zedorazed
    DEPENDS zedorazed-bin ${PROJECT_BINARY_DIR}/assets.zip ${PROJECT_SOURCE_DIR}/cmake/append.sh
    VERBATIM
    COMMENT "Appending the asset archive to the executable")
  add_custom_target(server ALL DEPENDS ${PROJECT_BINARY_DIR}/zedorazed)
endif()
