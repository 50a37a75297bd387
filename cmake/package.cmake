# package.cmake: the Debian packages, made by `cpack -G DEB` in the build
# folder: kestrune-server (the server, its systemd unit and man page) and
# kestrune (the Linux client, its unit and man page). Maintainer scripts and
# units are in packaging/.
set(KESTRUNE_PKG_DIR ${PROJECT_SOURCE_DIR}/packaging)

# Man pages are installed compressed, as Debian's tools expect.
set(KESTRUNE_MAN_PAGES kestrune-server.8 kestrune.1)
set(KESTRUNE_MAN_GZ)
foreach(page ${KESTRUNE_MAN_PAGES})
  set(gz ${CMAKE_BINARY_DIR}/man/${page}.gz)
  add_custom_command(
    OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND gzip -9n -c ${KESTRUNE_PKG_DIR}/${page} > ${gz}
    DEPENDS ${KESTRUNE_PKG_DIR}/${page}
    VERBATIM)
  list(APPEND KESTRUNE_MAN_GZ ${gz})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${KESTRUNE_MAN_GZ})

install(TARGETS kestrune-server RUNTIME DESTINATION bin COMPONENT server)
install(FILES ${KESTRUNE_PKG_DIR}/kestrune-server.service DESTINATION lib/systemd/system
        COMPONENT server)
install(FILES ${CMAKE_BINARY_DIR}/man/kestrune-server.8.gz DESTINATION share/man/man8
        COMPONENT server)
install(TARGETS kestrune RUNTIME DESTINATION bin COMPONENT client)
install(FILES ${KESTRUNE_PKG_DIR}/kestrune.service DESTINATION lib/systemd/system
        COMPONENT client)
install(FILES ${CMAKE_BINARY_DIR}/man/kestrune.1.gz DESTINATION share/man/man1 COMPONENT client)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrune)
set(CPACK_PACKAGE_VENDOR "Kestrune")
set(CPACK_PACKAGE_CONTACT "Kestrune developers <dev@kestrune.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL server client)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME kestrune-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_RECOMMENDS nftables)
set(CPACK_COMPONENT_SERVER_DESCRIPTION
    "bonding server for Kestrune tunnels\nThe peer at the far end of every device's tunnel: answers the\ndevices' handshakes and forwards their traffic through a TUN device.")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${KESTRUNE_PKG_DIR}/server/postinst ${KESTRUNE_PKG_DIR}/server/prerm
    ${KESTRUNE_PKG_DIR}/server/postrm)
set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME kestrune)
set(CPACK_COMPONENT_CLIENT_DESCRIPTION
    "multi-network bonding client\nBonds every network connection of the computer into one encrypted\ntunnel to a Kestrune bonding server.")
set(CPACK_DEBIAN_CLIENT_PACKAGE_CONTROL_EXTRA
    ${KESTRUNE_PKG_DIR}/client/postinst ${KESTRUNE_PKG_DIR}/client/prerm
    ${KESTRUNE_PKG_DIR}/client/postrm)
include(CPack)
