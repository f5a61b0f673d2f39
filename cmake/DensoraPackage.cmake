# `cpack -G DEB` (or `cmake --build build --target package`) makes
# densora_<version>-<revision>_<arch>.deb and, beside it, the debug
# information of its programs as densora-dbgsym_<version>-<revision>_<arch>.deb
# (install it to have a crash report's addresses named by gdb or
# eu-addr2line: the stripped programs find it by their build id).
# Its dependencies come from the shared libraries the programs link
# (dpkg-shlibdeps), plus setcap for the post-install step, which gives the
# btrfs size probe its one capability when the probe is part of the package.
include(GNUInstallDirs)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME densora)
set(CPACK_PACKAGE_VENDOR "${DENSORA_COMPANY_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_DEBIAN_PACKAGE_RELEASE "${DENSORA_PACKAGE_REVISION}")
# Each package's description, summary line first. CPack is left without a
# summary of its own, which it would put above every package's description.
set(_summary "see how much space file-system compression saves")
set(_description "Densora lists every direct subfolder and file of a folder with its logical
size, its size on disk and the space saved, and switches btrfs and ntfs-3g
compression on or off. densora-cli gives the same report as text, TSV or
JSON for scripts.")
set(CPACK_PACKAGE_CONTACT "${DENSORA_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${DENSORA_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${DENSORA_HOME_PAGE}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# Installed with DESTDIR, so that the install rules see the prefix the files
# will have on the machine (the file-manager actions name the helper by it).
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcap2-bin")
# Nothing in the package runs btrfs-progs or ntfs-3g: they only make the
# volumes that Densora measures, so the package merely points at them.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "btrfs-progs, ntfs-3g")

# Two packages: the programs, stripped, and their debug information.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL densora debug)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_DEBIAN_DENSORA_PACKAGE_NAME densora)
set(CPACK_DEBIAN_DENSORA_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DEBUG_PACKAGE_NAME densora-dbgsym)
set(CPACK_DEBIAN_DEBUG_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEBUG_PACKAGE_SECTION debug)
set(CPACK_DEBIAN_DEBUG_PACKAGE_DEPENDS "densora (= ${DENSORA_PACKAGE_VERSION})")
set(CPACK_DEBIAN_DEBUG_PACKAGE_SUGGESTS "")
set(CPACK_COMPONENT_DEBUG_DESCRIPTION "debug symbols for densora
The debug information of densora, densora-cli and the btrfs size helper,
found by gdb and eu-addr2line through the programs' build ids, so that the
addresses in a crash report can be named.")
set(CPACK_COMPONENT_DENSORA_DESCRIPTION "${_summary}\n${_description}")
# The programs are stripped while they are installed (cmake/DensoraInstall.cmake).
set(CPACK_STRIP_FILES OFF)

set(CPACK_SOURCE_IGNORE_FILES "/build.*/;/\\\\.git/")

set(DENSORA_PROBE_PATH "${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}/densora/densora-btrfs-probe")
configure_file(${PROJECT_SOURCE_DIR}/packaging/postinst.in ${PROJECT_BINARY_DIR}/packaging/postinst @ONLY)
file(CHMOD ${PROJECT_BINARY_DIR}/packaging/postinst
     PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_DENSORA_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
