# The library's install rules and its CMake package "zedorazed": installed (cmake --install), or, inside another project
# (add_subdirectory, FetchContent), offered to its find_package(zedorazed) as the targets built here.
# Install components: "dev" for the library, its headers, the app's files and the package; "server"
# for the zedorazed program alone.
include(CMakePackageConfigHelpers)
include(${PROJECT_SOURCE_DIR}/cmake/zedorazed-embed.cmake)

set(ZZ_INSTALL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zedorazed)
set(ZZ_INSTALL_WEBAPP_DIR ${CMAKE_INSTALL_DATADIR}/zedorazed/web)

if(ZZ_INSTALL)
  install(TARGETS zzcore EXPORT zedorazed-targets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/zedorazed DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
  install(FILES ${ZZ_ASSETS}/web/index.html ${ZZ_ASSETS}/web/favicon.svg DESTINATION ${ZZ_INSTALL_WEBAPP_DIR} COMPONENT dev)
  install(FILES ${ZZ_ASSETS}/web/1/index.html ${ZZ_ASSETS}/web/1/zedorazed.js DESTINATION ${ZZ_INSTALL_WEBAPP_DIR}/1
          COMPONENT dev)
  install(EXPORT zedorazed-targets NAMESPACE zedorazed:: DESTINATION ${ZZ_INSTALL_CMAKE_DIR} COMPONENT dev)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zedorazed-config.cmake.in
                                ${PROJECT_BINARY_DIR}/package/zedorazed-config.cmake
                                INSTALL_DESTINATION ${ZZ_INSTALL_CMAKE_DIR} PATH_VARS ZZ_INSTALL_WEBAPP_DIR)
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/zedorazed-config-version.cmake
                                   COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/package/zedorazed-config.cmake
                ${PROJECT_BINARY_DIR}/package/zedorazed-config-version.cmake ${PROJECT_SOURCE_DIR}/cmake/FindProfiler.cmake
                ${PROJECT_SOURCE_DIR}/cmake/zedorazed-embed.cmake ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
          DESTINATION ${ZZ_INSTALL_CMAKE_DIR} COMPONENT dev)
  if(ZZ_PROGRAM)
    install(PROGRAMS ${PROJECT_BINARY_DIR}/zedorazed DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
  endif()
endif()

if(NOT PROJECT_IS_TOP_LEVEL)
  # find_package(zedorazed) in the enclosing project finds these targets.
  file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/zedorazed-config.cmake
       "# zedorazed built within this project: its targets are already defined.\n"
       "set(zedorazed_WEBAPP_DIR \"${ZZ_ASSETS}/web\")\n")
  write_basic_package_version_file(${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/zedorazed-config-version.cmake
                                   COMPATIBILITY SameMajorVersion)
endif()
