# Where `cmake --install` and the package put each part, by the GNU layout:
# programs in bin, the help page where the window looks for it
# (bin/../share/densora), the desktop entry, AppStream data, icons, manual
# pages, shell completion and the file-manager actions in their standard
# places, and the copyright and changelog where Debian keeps them.
include(GNUInstallDirs)

set(DENSORA_APP_ID com.voxsoftware.Densora)
set(DENSORA_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/densora)
set(DENSORA_DATA_DIR ${CMAKE_INSTALL_DATADIR}/densora)

# The maker's address and home page as the about box shows them, read from
# the one place they are written.
function(_densora_about_value name out)
  file(STRINGS ${PROJECT_SOURCE_DIR}/forms/AboutBox.h _line REGEX "${name}\\[\\] = \"[^\"]+\"")
  if(NOT _line MATCHES "\"([^\"]+)\"")
    message(FATAL_ERROR "forms/AboutBox.h: ${name} not found")
  endif()
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()
_densora_about_value(kMakerEMail DENSORA_MAKER_EMAIL)
_densora_about_value(kMakerHomePage DENSORA_HOME_PAGE)

# Whom the package names as its maintainer; by default the maker as the
# about box shows it.
set(DENSORA_MAINTAINER "${DENSORA_COMPANY_NAME} <${DENSORA_MAKER_EMAIL}>" CACHE STRING
    "The package's maintainer, as \"Name <address>\" with an address that reaches someone")
if(NOT DENSORA_MAINTAINER MATCHES "^[^<>]+ <[^@<> ]+@[^@<> ]+\\.[^@<> ]+>$")
  message(FATAL_ERROR "DENSORA_MAINTAINER must read \"Name <user@host.domain>\", not '${DENSORA_MAINTAINER}'")
endif()
# The package's own revision of one upstream version: a change to the
# packaging alone counts it up.
set(DENSORA_PACKAGE_REVISION 1 CACHE STRING "The Debian revision of the package")
set(DENSORA_PACKAGE_VERSION "${PROJECT_VERSION}-${DENSORA_PACKAGE_REVISION}")

find_program(DENSORA_GZIP gzip REQUIRED)

# Debian's copyright file (machine-readable) and changelog, the changelog
# dated by the release, not by the build.
execute_process(COMMAND date -u -R -d "${DENSORA_RELEASE_DATE} 00:00:00"
  OUTPUT_VARIABLE DENSORA_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _date_status)
if(NOT _date_status EQUAL 0)
  message(FATAL_ERROR "date cannot read the release date '${DENSORA_RELEASE_DATE}'")
endif()
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${PROJECT_BINARY_DIR}/packaging/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz
  COMMAND ${DENSORA_GZIP} -9nkf ${PROJECT_BINARY_DIR}/packaging/changelog.Debian
  DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.Debian
  VERBATIM)
add_custom_target(densora_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz)
install(FILES ${PROJECT_BINARY_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz
        DESTINATION ${DENSORA_DOC_DIR})
install(FILES ${PROJECT_BINARY_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/densora-dbgsym COMPONENT debug)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME densora)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME densora-dbgsym COMPONENT debug)

# Manual pages go compressed, as Debian's man expects; -n keeps the bytes
# free of the build's time.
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
# The schema is data that scripts validate against, so it lives where minimal
# images keep it (they drop /usr/share/doc); the doc folder points at it.
install(FILES ${PROJECT_SOURCE_DIR}/docs/densora-cli.schema.json DESTINATION ${DENSORA_DATA_DIR})
install(CODE "file(CREATE_LINK ../../densora/densora-cli.schema.json
  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${DENSORA_DOC_DIR}/densora-cli.schema.json\" SYMBOLIC)")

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
  # The fixed sizes that docks, menus and older desktops ask for, drawn from
  # the same SVG at build time.
  find_program(DENSORA_RSVG_CONVERT rsvg-convert REQUIRED)
  set(_pngs)
  foreach(_size 16 22 24 32 48 64 128 256)
    set(_png ${PROJECT_BINARY_DIR}/icons/${_size}x${_size}/densora.png)
    add_custom_command(OUTPUT ${_png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/icons/${_size}x${_size}
      COMMAND ${DENSORA_RSVG_CONVERT} --width ${_size} --height ${_size} --keep-aspect-ratio
              --output ${_png} ${PROJECT_SOURCE_DIR}/data/densora.svg
      DEPENDS ${PROJECT_SOURCE_DIR}/data/densora.svg
      VERBATIM)
    list(APPEND _pngs ${_png})
    install(FILES ${_png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}x${_size}/apps)
  endforeach()
  add_custom_target(densora_icons ALL DEPENDS ${_pngs})

  # Densora is offered on folders where file-manager users look for it, never
  # as the folders' application (the desktop entry claims no type): Dolphin's
  # service menu, the FileManager-Actions form that Caja and Nautilus's
  # actions extension read, and a Nemo action. Each shows the folder's
  # compression or compresses the selection in a terminal.
  # The actions name the helper by its installed place, which is known only
  # when installing (the package's prefix is not the build's).
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/packaging/densora-compress-selection
          DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/densora)
  foreach(_action
      "densora-servicemenu.desktop.in|${CMAKE_INSTALL_DATADIR}/kio/servicemenus/densora-servicemenu.desktop"
      "densora-compress-servicemenu.desktop.in|${CMAKE_INSTALL_DATADIR}/kio/servicemenus/densora-compress-servicemenu.desktop"
      "densora-open.fma.desktop.in|${CMAKE_INSTALL_DATADIR}/file-manager/actions/densora-open.desktop"
      "densora-compress.fma.desktop.in|${CMAKE_INSTALL_DATADIR}/file-manager/actions/densora-compress.desktop"
      "densora-open.nemo_action.in|${CMAKE_INSTALL_DATADIR}/nemo/actions/densora-open.nemo_action"
      "densora-compress.nemo_action.in|${CMAKE_INSTALL_DATADIR}/nemo/actions/densora-compress.nemo_action")
    string(REPLACE "|" ";" _action "${_action}")
    list(GET _action 0 _from)
    list(GET _action 1 _to)
    install(CODE "
      set(DENSORA_COMPRESS_SELECTION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}/densora/densora-compress-selection\")
      message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${_to}\")
      configure_file(\"${PROJECT_SOURCE_DIR}/data/${_from}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${_to}\" @ONLY)")
  endforeach()
endif()

# Every program is installed stripped, and its debug information goes to the
# part "debug" (the package densora-dbgsym), found again by build id, so that
# a crash report's bare addresses can be named. This runs after the programs'
# own install rules, the size helper's among them (probe/).
find_program(DENSORA_OBJCOPY objcopy REQUIRED)
find_program(DENSORA_READELF readelf REQUIRED)
set(_programs "densora-cli|${CMAKE_INSTALL_BINDIR}" "densora-btrfs-probe|${CMAKE_INSTALL_LIBEXECDIR}/densora")
if(DENSORA_GUI)
  list(APPEND _programs "densora|${CMAKE_INSTALL_BINDIR}")
endif()
foreach(_program IN LISTS _programs)
  string(REPLACE "|" ";" _program "${_program}")
  list(GET _program 0 _target)
  list(GET _program 1 _dir)
  set(_common "set(BUILT \"$<TARGET_FILE:${_target}>\")
    set(OBJCOPY \"${DENSORA_OBJCOPY}\")
    set(READELF \"${DENSORA_READELF}\")
    set(WORK \"${PROJECT_BINARY_DIR}/debuginfo\")")
  install(CODE "${_common}
    set(PART program)
    set(INSTALLED \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${_dir}/$<TARGET_FILE_NAME:${_target}>\")
    include(\"${PROJECT_SOURCE_DIR}/packaging/SplitDebug.cmake\")")
  install(CODE "${_common}
    set(PART debug)
    include(\"${PROJECT_SOURCE_DIR}/packaging/SplitDebug.cmake\")" COMPONENT debug)
endforeach()
