# The Debian package (`make deb`, CPack): the binary, its systemd unit and the
# example settings file, nothing the unit does not need.
set(STOWLY_PACKAGING ${CMAKE_SOURCE_DIR}/packaging)

install(TARGETS stowly RUNTIME DESTINATION bin)
# Debian 12 keeps packaged units in /lib (merged with /usr/lib on disk).
install(FILES ${STOWLY_PACKAGING}/stowly.service DESTINATION /lib/systemd/system)
# It may hold the first administrator password: root only (systemd reads it
# before the service drops to its user).
install(FILES ${STOWLY_PACKAGING}/stowly.default DESTINATION /etc/default RENAME stowly
        PERMISSIONS OWNER_READ OWNER_WRITE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME stowly)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Stowly maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "hand over a text or a file by a short pickup code")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
       "A self-hosted web service: a sender posts a text or uploads a file and gets\n"
       "a five-character pickup code; a recipient types the code to get it back.\n"
       "It runs as the stowly system user and keeps everything in /var/lib/stowly.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# stowly_<version>_<arch>.deb
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries' packages come from dpkg-shlibdeps; adduser serves
# postinst.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${STOWLY_PACKAGING}/debian/conffiles ${STOWLY_PACKAGING}/debian/postinst ${STOWLY_PACKAGING}/debian/prerm
    ${STOWLY_PACKAGING}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
