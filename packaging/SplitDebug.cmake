# Run while installing, once per program, in either of two parts:
#   PART=program  strips the installed copy (symbols, debug information and
#                 the compiler's notes, as Debian's own tools do) and links it
#                 to its debug file by name and checksum (.gnu_debuglink);
#   PART=debug    installs the debug file under lib/debug/.build-id/, where
#                 gdb, eu-addr2line and debuginfod clients look for it.
# Both cut the debug file out of the built program (BUILT) the same way, so
# the checksum in the stripped copy matches the file of the debug package.
# Also set: INSTALLED (the program's installed path, for PART=program),
# OBJCOPY, READELF, WORK (a scratch folder of the build).
foreach(_v PART BUILT OBJCOPY READELF WORK)
  if(NOT DEFINED ${_v})
    message(FATAL_ERROR "SplitDebug.cmake: ${_v} is not set")
  endif()
endforeach()

execute_process(COMMAND ${READELF} -n "${BUILT}" OUTPUT_VARIABLE _notes RESULT_VARIABLE _status)
if(NOT _status EQUAL 0 OR NOT _notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
  message(FATAL_ERROR "${BUILT} has no build id: its debug information could not be found again")
endif()
set(_dir "${CMAKE_MATCH_1}")
set(_name "${CMAKE_MATCH_2}.debug")
file(MAKE_DIRECTORY "${WORK}/${_dir}")
set(_debug "${WORK}/${_dir}/${_name}")
execute_process(COMMAND ${OBJCOPY} --only-keep-debug --compress-debug-sections "${BUILT}" "${_debug}"
  RESULT_VARIABLE _status ERROR_VARIABLE _error)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "objcopy could not take the debug information out of ${BUILT}: ${_error}")
endif()

if(PART STREQUAL "program")
  execute_process(COMMAND ${OBJCOPY} --strip-unneeded --remove-section=.comment --remove-section=.note
                          --add-gnu-debuglink=${_debug} "${INSTALLED}"
    RESULT_VARIABLE _status ERROR_VARIABLE _error)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "objcopy could not strip ${INSTALLED}: ${_error}")
  endif()
elseif(PART STREQUAL "debug")
  # file(INSTALL) puts DESTDIR in front by itself.
  set(_to "${CMAKE_INSTALL_PREFIX}/lib/debug/.build-id/${_dir}")
  file(INSTALL "${_debug}" DESTINATION "${_to}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
else()
  message(FATAL_ERROR "SplitDebug.cmake: PART must be program or debug, not '${PART}'")
endif()
