# Installation and the Debian package (CPack's DEB generator). The package
# version is the project's version and the commit, made by scripts/package.sh
# (ORVANE_PACKAGE_VERSION); the architecture follows the compiler.
install(TARGETS orvane_gui_backend orvane_probe RUNTIME DESTINATION bin)

# Manual pages, made by help2man from each program's --help (run through the
# cross build's emulator when there is one).
find_program(HELP2MAN help2man REQUIRED)
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " man_emulator)
set(manual_pages)
foreach(entry "orvane_gui_backend:sensor streams for the Orvane GUI over WebSocket"
              "orvane_probe:check the streams of a running Orvane GUI backend")
  string(FIND "${entry}" ":" colon)
  string(SUBSTRING "${entry}" 0 ${colon} program)
  math(EXPR colon "${colon} + 1")
  string(SUBSTRING "${entry}" ${colon} -1 description)
  # help2man names the program after the file it runs: a wrapper of that name.
  set(runner ${CMAKE_BINARY_DIR}/packaging/man/${program})
  file(GENERATE OUTPUT ${runner} CONTENT "#!/bin/sh\nexec ${man_emulator} $<TARGET_FILE:${program}> \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(page ${CMAKE_BINARY_DIR}/packaging/man/${program}.1)
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${HELP2MAN} --no-info --no-discard-stderr --version-string=${PROJECT_VERSION} "--name=${description}"
            --output=${page} ${runner}
    COMMAND gzip -9nf ${page}
    DEPENDS ${program} ${runner}
    COMMENT "Manual page of ${program}"
    VERBATIM)
  list(APPEND manual_pages ${page}.gz)
endforeach()
add_custom_target(manual_pages ALL DEPENDS ${manual_pages})
install(FILES ${manual_pages} DESTINATION share/man/man1)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/orvane.cfg DESTINATION /etc/orvane-gui-backend)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/orvane-gui-backend.service DESTINATION /lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_SOURCE_DIR}/packaging/README
        DESTINATION share/doc/orvane-gui-backend)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION share/doc/orvane-gui-backend OPTIONAL)

set(ORVANE_PACKAGE_VERSION "${PROJECT_VERSION}" CACHE STRING "The Debian package's version")
set(ORVANE_PACKAGE_DEPENDS "" CACHE STRING "The Debian package's Depends, when not computed by dpkg-shlibdeps")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvane-gui-backend)
set(CPACK_PACKAGE_VERSION "${ORVANE_PACKAGE_VERSION}")
set(CPACK_PACKAGE_CONTACT "Orvane GUI backend developers <gui-backend@orvane-vehicles.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "sensor streams for the Orvane GUI over WebSocket")
set(CPACK_PACKAGE_DESCRIPTION
  "The backend server of the Orvane sensor-visualisation GUI. It reads imaging\n radars, lidars, GNSS/INS units and cameras, live or from recordings, on one\n timeline, and sends every reading to up to 32 GUI clients over WebSocket.\n It serves a browser viewer and Prometheus health on the same port, and runs\n as a hardened systemd service.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://orvane.invalid/gui-backend")
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
if(ORVANE_PACKAGE_DEPENDS)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, ${ORVANE_PACKAGE_DEPENDS}")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/prerm ${PROJECT_SOURCE_DIR}/packaging/postrm
  ${PROJECT_SOURCE_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
