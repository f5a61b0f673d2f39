# Fuzz targets: tests/fuzz/<name>_fuzz.cpp, with <name>_fuzz.sources beside it
# listing (one per line, relative to the source root) the core .cpp files the
# target needs. They are compiled by clang with libFuzzer and AddressSanitizer,
# outside the main g++ build, and each runs briefly as a test. An optional
# folder <name>_corpus/ holds seed inputs.
find_program(DENSORA_CLANGXX NAMES clang++-14 clang++)
if(NOT DENSORA_CLANGXX)
  message(STATUS "clang++ not found: fuzz targets are not built")
  return()
endif()
set(DENSORA_FUZZ_SECONDS 20 CACHE STRING "How long each fuzz target runs as a test")

file(GLOB _fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_fuzz.cpp)
foreach(_f IN LISTS _fuzzers)
  get_filename_component(_name ${_f} NAME_WE)
  get_filename_component(_dir ${_f} DIRECTORY)
  set(_srcs ${_f})
  if(EXISTS ${_dir}/${_name}.sources)
    file(STRINGS ${_dir}/${_name}.sources _listed)
    foreach(_s IN LISTS _listed)
      string(STRIP "${_s}" _s)
      if(_s AND NOT _s MATCHES "^#")
        list(APPEND _srcs ${PROJECT_SOURCE_DIR}/${_s})
      endif()
    endforeach()
  endif()
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/${_name})
  add_custom_command(OUTPUT ${_out}
    COMMAND ${DENSORA_CLANGXX} -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined
            -I${PROJECT_SOURCE_DIR} -D_FILE_OFFSET_BITS=64 ${_srcs} -o ${_out}
    DEPENDS ${_srcs} ${_dir}/${_name}.sources
    COMMENT "Building fuzz target ${_name} with clang"
    VERBATIM)
  add_custom_target(${_name}_build ALL DEPENDS ${_out})
  set(_corpus ${CMAKE_CURRENT_BINARY_DIR}/${_name}_work)
  set(_seeds)
  if(IS_DIRECTORY ${_dir}/${_name}_corpus)
    set(_seeds ${_dir}/${_name}_corpus)
  endif()
  add_test(NAME fuzz_${_name}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
            sh -c "mkdir -p '${_corpus}' && exec '${_out}' -max_total_time=${DENSORA_FUZZ_SECONDS} -timeout=5 -rss_limit_mb=2048 -print_final_stats=1 '${_corpus}' ${_seeds}")
  set_tests_properties(fuzz_${_name} PROPERTIES LABELS fuzz TIMEOUT 300)
endforeach()
