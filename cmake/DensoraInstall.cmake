# Where `cmake --install` and the package put each part, by the GNU layout:
# programs in bin, the help page where the window looks for it
# (bin/../share/densora), the desktop entry, AppStream data, icon, manual
# pages, shell completion and the file-manager action in their standard places.
include(GNUInstallDirs)

set(DENSORA_APP_ID com.voxsoftware.Densora)
set(DENSORA_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/densora)

# Manual pages go compressed, as Debian's man expects; -n keeps the bytes
# free of the build's time.
find_program(DENSORA_GZIP gzip REQUIRED)
set(_man_gz)
foreach(_page densora densora-cli)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/${_page}.1.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/docs/${_page}.1 ${PROJECT_BINARY_DIR}/man/${_page}.1
    COMMAND ${DENSORA_GZIP} -9nf ${PROJECT_BINARY_DIR}/man/${_page}.1
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/${_page}.1
    VERBATIM)
  list(APPEND _man_gz ${PROJECT_BINARY_DIR}/man/${_page}.1.gz)
endforeach()
add_custom_target(densora_man ALL DEPENDS ${_man_gz})

install(TARGETS densora-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_BINARY_DIR}/man/densora-cli.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/data/_densora-cli DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${PROJECT_SOURCE_DIR}/data/densora-cli.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES ${PROJECT_SOURCE_DIR}/data/densora-cli.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME densora-cli)
install(FILES ${PROJECT_SOURCE_DIR}/docs/densora-cli.schema.json DESTINATION ${DENSORA_DOC_DIR})

if(DENSORA_GUI)
  install(TARGETS densora RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/docs/Densora.html DESTINATION ${CMAKE_INSTALL_DATADIR}/densora)
  install(FILES ${PROJECT_BINARY_DIR}/man/densora.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/data/${DENSORA_APP_ID}.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  configure_file(${PROJECT_SOURCE_DIR}/data/${DENSORA_APP_ID}.metainfo.xml.in
                 ${PROJECT_BINARY_DIR}/data/${DENSORA_APP_ID}.metainfo.xml @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/data/${DENSORA_APP_ID}.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  install(FILES ${PROJECT_SOURCE_DIR}/data/densora.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  # Dolphin's context menu on a folder: "Show Compression with Densora".
  install(FILES ${PROJECT_SOURCE_DIR}/data/densora-servicemenu.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/kio/servicemenus)
endif()
