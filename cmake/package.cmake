# The installation root as the programs expect it, and its Debian package.
#
# `cmake --install BUILD --prefix ROOT` lays out ROOT: bin/ with the programs,
# libhyadmin.so, the performance extension, the syslog library and xrmkfs
# (each folder installs its own); help/ with the pages the Help buttons open;
# and the folders the programs keep their files in: config/ (configuration
# files, fsmlist, fsnameservers), debug/ (logs) and data/ (per file system).
# `cpack -G DEB` packages the same tree under the root the programs find
# without XRFSROOT or a registry setting: "C:\Program Files\Halcyra" of the
# default host folder; and links on PATH to the deliverables.
foreach(_dir config debug data help)
  install(DIRECTORY DESTINATION ${_dir})
endforeach()

set(CPACK_PACKAGE_NAME "xrfs-tools")
set(CPACK_PACKAGE_VENDOR "Orvell")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "XRFS administration and client tools: disk labeler, configuration wizard, FSM list editor, client configuration, administration console")
set(CPACK_PACKAGE_CONTACT "Orvell <support@orvell.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX "/var/lib/xrfs-host/drives/c/Program Files/Halcyra")
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# Library dependencies (Qt, SQLite, the C++ runtime) found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The deliverables on PATH: the package adds /usr/bin/<program>, a link to
# the program in the root's bin folder (package_links.cmake.in).
set(XRFS_PATH_PROGRAMS xrntlabel XrNtFsmList xrntclnt2 xrntadmin xrntversions)
configure_file(${CMAKE_CURRENT_LIST_DIR}/package_links.cmake.in
               ${PROJECT_BINARY_DIR}/package_links.cmake @ONLY)
set(CPACK_INSTALL_SCRIPTS ${PROJECT_BINARY_DIR}/package_links.cmake)
include(CPack)
