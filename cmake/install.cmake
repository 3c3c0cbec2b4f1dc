# Installation in the places Debian's tools use (the program, its manual page, its bash
# completion), the matching uninstall script, and the Debian package built by CPack.
include(GNUInstallDirs)

set(VEQLPKG_COMPLETIONS_DIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(TARGETS veqlpkg RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_BINARY_DIR}/doc/veqlpkg.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_BINARY_DIR}/completion/veqlpkg DESTINATION ${VEQLPKG_COMPLETIONS_DIR})

# What the rules above install, relative to the prefix; `make uninstall` removes these.
set(VEQLPKG_INSTALLED_FILES
    ${CMAKE_INSTALL_BINDIR}/veqlpkg
    ${CMAKE_INSTALL_MANDIR}/man1/veqlpkg.1.gz
    ${VEQLPKG_COMPLETIONS_DIR}/veqlpkg)
configure_file(${CMAKE_CURRENT_LIST_DIR}/uninstall.cmake.in
               ${PROJECT_BINARY_DIR}/veqlpkg_uninstall.cmake @ONLY)

# The Debian package: veqlpkg_<version>_<arch>.deb, installed under /usr. Depends is computed
# by dpkg-shlibdeps from the libraries the program links.
set(VEQLPKG_PACKAGE_MAINTAINER "veqlpkg maintainers <veqlpkg@veq.example>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME veqlpkg)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VEQLPKG_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "builds installers of the VEQ agent for Linux hosts")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "veqlpkg lists the agent packages of the vendor's HTTPS package repository\n"
       "per Linux platform and architecture, downloads them with MD5 verification\n"
       "and builds self-contained installers. It also rebuilds an installer\n"
       "downloaded from a management server as managed installers, or extracts it.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
include(CPack)
