# Installation in the places Debian's tools use (the program, its manual page, its bash
# completion), the matching uninstall script, and the Debian package built by CPack.
include(GNUInstallDirs)

# Directories made by `make install` and in the package are 0755 whatever the builder's umask
# (under umask 000 they would be world-writable, the completions directory among them, which
# root's shell sources).
set(VEQLPKG_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${VEQLPKG_DIRECTORY_PERMISSIONS})
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${VEQLPKG_DIRECTORY_PERMISSIONS})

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

# Only in the Debian package: the copyright file and the changelog in /usr/share/doc/veqlpkg,
# as Debian's policy wants them (packaging/copyright in the machine-readable format,
# packaging/changelog in the format of debian/changelog, installed compressed), and lintian's
# overrides. Their component is left out of `make install`.
set(VEQLPKG_CHANGELOG_GZ ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog ${PROJECT_BINARY_DIR}/packaging/changelog
               COPYONLY)
add_custom_command(
  OUTPUT ${VEQLPKG_CHANGELOG_GZ}
  COMMAND ${GZIP_EXECUTABLE} -9 -n -k -f ${PROJECT_BINARY_DIR}/packaging/changelog
  DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog
  COMMENT "Compressing the package's changelog"
  VERBATIM)
add_custom_target(veqlpkg_package_docs ALL DEPENDS ${VEQLPKG_CHANGELOG_GZ})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${VEQLPKG_CHANGELOG_GZ}
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT package_only EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME veqlpkg
        COMPONENT package_only EXCLUDE_FROM_ALL)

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
# One package holding both components: what `make install` installs and the package's own files.
set(CPACK_COMPONENTS_ALL Unspecified package_only)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
include(CPack)
