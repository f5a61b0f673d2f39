# `cpack -G DEB` (or `cmake --build build --target package`) makes densora_<version>_<arch>.deb.
# Its dependencies come from the shared libraries the programs link
# (dpkg-shlibdeps), plus setcap for the post-install step, which gives the
# btrfs size probe its one capability when the probe is part of the package.
include(GNUInstallDirs)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME densora)
set(CPACK_PACKAGE_VENDOR "${DENSORA_COMPANY_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "see how much space file-system compression saves")
# The long description; CPack puts the summary above it.
set(CPACK_PACKAGE_DESCRIPTION "Densora lists every direct subfolder and file of a folder with its logical
size, its size on disk and the space saved, and switches btrfs and ntfs-3g
compression on or off. densora-cli gives the same report as text, TSV or
JSON for scripts.")
set(CPACK_PACKAGE_CONTACT "${DENSORA_COMPANY_NAME} <densora@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcap2-bin")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "btrfs-progs, ntfs-3g")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/build.*/;/\\\\.git/")

set(DENSORA_PROBE_PATH "${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}/densora/densora-btrfs-probe")
configure_file(${PROJECT_SOURCE_DIR}/packaging/postinst.in ${PROJECT_BINARY_DIR}/packaging/postinst @ONLY)
file(CHMOD ${PROJECT_BINARY_DIR}/packaging/postinst
     PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
