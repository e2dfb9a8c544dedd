# The Debian package (make deb): the service binary, its systemd unit, the API description and
# sample settings under /etc/quarn/ (conffiles). Only the install component "service" goes in,
# so nothing of the build or test tree can.
include(GNUInstallDirs)

# `cpack` installs the package's files only; it does not build every test program first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(_pkg ${PROJECT_SOURCE_DIR}/packaging)
install(TARGETS importer RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT service)
install(FILES ${PROJECT_SOURCE_DIR}/api/openapi.json DESTINATION ${CMAKE_INSTALL_DATADIR}/importer
        COMPONENT service)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT service)
install(FILES ${_pkg}/importer.service DESTINATION /lib/systemd/system COMPONENT service)
install(FILES ${_pkg}/tessal-service.yaml ${_pkg}/ds.yaml DESTINATION /etc/quarn
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ COMPONENT service)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME importer)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};importer;service;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_CONTACT "SMS platform team <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SMS platform import service")
set(CPACK_PACKAGE_DESCRIPTION
    "HTTP service beside the platform's PostgreSQL database that validates, normalises and\nmerges imported rows (pasted text, CSV, XLSX, XLS). Runs under systemd as the user\nimporter; settings in /etc/quarn/.")
# Library packages from the binary's own links (dpkg-shlibdeps), plus what the maintainer
# scripts use.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${_pkg}/debian/conffiles ${_pkg}/debian/postinst ${_pkg}/debian/prerm ${_pkg}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
