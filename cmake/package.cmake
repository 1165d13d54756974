# The Debian package of the server, made by `cpack` in a release build folder (the target
# "deb" does both): zedorazed_VERSION_amd64.deb with the executable in /usr/bin, the systemd unit
# in /lib/systemd/system, the manual page zedorazed(1) and the copyright file, its Depends
# found by dpkg-shlibdeps. Its install rules belong to the component "deb", left out of a plain
# `cmake --install`, so that they never mix with the project's other install rules. The package
# does not take the component "server" of cmake/install.cmake: that installs the executable with
# its debug information, and stripping an installed copy would cut off the archive appended to it.

# The packaged executable: the program without its debug information (the dynamic symbol table
# stays, for profiles and the symbol endpoint), then the asset archive appended, as for the
# build's own executable; stripping after appending would cut the archive off.
set(ZZ_PKG_DIR ${CMAKE_BINARY_DIR}/deb-files)
add_custom_command(
  OUTPUT ${ZZ_PKG_DIR}/zedorazed
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZZ_PKG_DIR}
  COMMAND ${CMAKE_STRIP} --strip-unneeded --remove-section=.comment --remove-section=.note
          -o ${ZZ_PKG_DIR}/zedorazed-bin $<TARGET_FILE:zedorazed-bin>
  COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/append.sh ${ZZ_PKG_DIR}/zedorazed-bin ${CMAKE_BINARY_DIR}/assets.zip
          ${ZZ_PKG_DIR}/zedorazed
  DEPENDS zedorazed-bin ${CMAKE_BINARY_DIR}/assets.zip ${CMAKE_SOURCE_DIR}/cmake/append.sh
  COMMENT "Stripping the packaged executable"
  VERBATIM)
# Debian keeps manual pages and changelogs compressed, without a time stamp in the gzip header.
add_custom_command(
  OUTPUT ${ZZ_PKG_DIR}/zedorazed.1.gz ${ZZ_PKG_DIR}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZZ_PKG_DIR}
  COMMAND sh -c "gzip -9n -c '${CMAKE_SOURCE_DIR}/doc/zedorazed.1' >'${ZZ_PKG_DIR}/zedorazed.1.gz'"
  COMMAND sh -c "gzip -9n -c '${CMAKE_SOURCE_DIR}/deploy/debian/changelog' >'${ZZ_PKG_DIR}/changelog.gz'"
  DEPENDS ${CMAKE_SOURCE_DIR}/doc/zedorazed.1 ${CMAKE_SOURCE_DIR}/deploy/debian/changelog
  VERBATIM)
add_custom_target(package-files ALL DEPENDS ${ZZ_PKG_DIR}/zedorazed ${ZZ_PKG_DIR}/zedorazed.1.gz ${ZZ_PKG_DIR}/changelog.gz)

install(PROGRAMS ${ZZ_PKG_DIR}/zedorazed DESTINATION bin COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_SOURCE_DIR}/deploy/systemd/zedorazed.service DESTINATION /lib/systemd/system
        COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${ZZ_PKG_DIR}/zedorazed.1.gz DESTINATION share/man/man1 COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_SOURCE_DIR}/deploy/debian/copyright ${ZZ_PKG_DIR}/changelog.gz
        DESTINATION share/doc/zedorazed COMPONENT deb EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zedorazed)
set(CPACK_PACKAGE_VERSION ${ZZ_VERSION})
set(CPACK_PACKAGE_VENDOR "zedorazed developers")
set(CPACK_PACKAGE_CONTACT "zedorazed developers <zedorazed@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP server for dazevo APIs, with a documentation app")
# The extended description; cpack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "zedorazed serves the dazevo protocol (JSON function calls over HTTP), a
browser documentation app that opens any dazevo API and an example API,
with Prometheus metrics, build information and profiling on a second,
admin listener. Its pages are appended to the executable.")
set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Only the component "deb": the project's other install rules stay out of this package.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};zedorazed;deb;/")
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR})
include(CPack)

# The package in one step, after the files it holds are built.
add_custom_target(
  deb
  COMMAND ${CMAKE_CPACK_COMMAND} --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake
  DEPENDS package-files
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  COMMENT "Making the Debian package"
  VERBATIM)
