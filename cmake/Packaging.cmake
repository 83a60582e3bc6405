# What `cmake --install` lays out and what CPack packs: on Linux a Debian
# package with a systemd unit, on Windows a zip of quelvane.exe; both with
# the block-list converter.

set(QUELVANE_MAINTAINER "quelvane maintainers <maintainers@users.noreply.c-seed-79726275.example>"
    CACHE STRING "Maintainer named in the packages")

set(CPACK_PACKAGE_NAME quelvane)
set(CPACK_PACKAGE_VENDOR "quelvane")
set(CPACK_PACKAGE_CONTACT "${QUELVANE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "guard agent for ICMP traffic and DNS queries")
set(CPACK_PACKAGE_DESCRIPTION "\
quelvane watches the host's ICMP traffic and DNS queries through a
packet-divert layer, judges every packet against a rule policy that a
client installs over a local JSON-over-HTTP API, keeps recent events with
block counters, and in block mode drops what the policy blocks.")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)

if(WIN32)
  # Everything in one folder: the agent loads WinDivert.dll from its own.
  install(TARGETS quelvane quelvane-blocklist RUNTIME DESTINATION .)
  install(FILES README.md packaging/windows/INSTALL.txt DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "quelvane-${PROJECT_VERSION}-windows")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  # The agent and its divert layer side by side in a private folder (it
  # loads the layer from its own folder only), with a link on PATH.
  set(QUELVANE_LIB_SUBDIR lib/quelvane)
  set(QUELVANE_DOC_SUBDIR share/doc/quelvane)
  install(TARGETS quelvane RUNTIME DESTINATION ${QUELVANE_LIB_SUBDIR})
  install(TARGETS quelvane_nfdivert LIBRARY DESTINATION ${QUELVANE_LIB_SUBDIR})
  # The block-list converter loads nothing from its folder: on PATH itself.
  install(TARGETS quelvane-blocklist RUNTIME DESTINATION bin)
  install(FILES README.md packaging/debian/copyright DESTINATION ${QUELVANE_DOC_SUBDIR})
  # Readable by root only (systemd reads it as root): it is where the
  # service's API token goes.
  install(FILES packaging/linux/default DESTINATION /etc/default RENAME quelvane
          PERMISSIONS OWNER_READ OWNER_WRITE)
  install(FILES packaging/debian/lintian-overrides DESTINATION share/lintian/overrides RENAME quelvane)

  # The unit names the installed agent, so it is written at install time,
  # when the prefix is final (`cmake --install --prefix` may change it).
  set(_unit_in "${CMAKE_SOURCE_DIR}/packaging/linux/quelvane.service.in")
  set(_unit_out "${CMAKE_BINARY_DIR}/packaging/quelvane.service")
  set(_changelog "${CMAKE_BINARY_DIR}/packaging/changelog.gz")
  install(CODE "
    set(QUELVANE_LIB_DIR \"\${CMAKE_INSTALL_PREFIX}/${QUELVANE_LIB_SUBDIR}\")
    set(QUELVANE_DOC_DIR \"\${CMAKE_INSTALL_PREFIX}/${QUELVANE_DOC_SUBDIR}\")
    configure_file(\"${_unit_in}\" \"${_unit_out}\" @ONLY)
    file(INSTALL \"${_unit_out}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
    message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/quelvane\")
    file(CREATE_LINK ../${QUELVANE_LIB_SUBDIR}/quelvane \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/quelvane\" SYMBOLIC)
  ")

  # Debian wants a compressed change log in every package's doc folder,
  # compressed reproducibly (no name, no time stamp).
  configure_file(packaging/debian/changelog.in "${CMAKE_BINARY_DIR}/packaging/changelog" @ONLY)
  add_custom_command(
    OUTPUT "${_changelog}"
    COMMAND gzip -9nc "${CMAKE_BINARY_DIR}/packaging/changelog" > "${_changelog}"
    DEPENDS "${CMAKE_BINARY_DIR}/packaging/changelog"
    VERBATIM)
  add_custom_target(quelvane_changelog ALL DEPENDS "${_changelog}")
  install(FILES "${_changelog}" DESTINATION ${QUELVANE_DOC_SUBDIR})

  set(CPACK_GENERATOR DEB)
  # Staged with DESTDIR, so that /etc/default lands in the package, never
  # on the building machine.
  set(CPACK_SET_DESTDIR ON)
  set(CPACK_INSTALL_PREFIX /usr)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      "${CMAKE_SOURCE_DIR}/packaging/debian/conffiles"
      "${CMAKE_SOURCE_DIR}/packaging/debian/postinst"
      "${CMAKE_SOURCE_DIR}/packaging/debian/prerm"
      "${CMAKE_SOURCE_DIR}/packaging/debian/postrm")
endif()

include(CPack)
