# Where `cmake --install` and the package put each part, by the GNU layout:
# programs in bin, the help page where the window looks for it
# (bin/../share/densora), the desktop entry, AppStream data, icon, manual
# pages, shell completion and the file-manager action in their standard places.
include(GNUInstallDirs)

set(DENSORA_APP_ID com.voxsoftware.Densora)

install(TARGETS densora-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/densora-cli.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/data/densora-cli.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME densora-cli)
install(FILES ${PROJECT_SOURCE_DIR}/docs/densora-cli.schema.json DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(DENSORA_GUI)
  install(TARGETS densora RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/docs/Densora.html DESTINATION ${CMAKE_INSTALL_DATADIR}/densora)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/densora.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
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
