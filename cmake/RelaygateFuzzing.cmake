# libFuzzer harnesses, built only with RELAYGATE_FUZZ=ON (scripts/fuzz: clang
# with AddressSanitizer and UndefinedBehaviorSanitizer, in build/fuzz).  Any
# part of the tree adds a harness with
#   relaygate_fuzzer(<name> SOURCES <files...> [LIBS <targets...>]
#                    [CORPUS <seed folder>] [DICT <dictionary>])
# whose seeds are in fuzz/corpus/<name> unless CORPUS says otherwise.  The
# harnesses are listed in <build>/fuzzers.txt, one "name|binary|seeds|dict"
# a line, which scripts/fuzz reads; the target relaygate_fuzzers builds them
# all.
option(RELAYGATE_FUZZ "Build the libFuzzer harnesses (needs clang)" OFF)

if(RELAYGATE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "RELAYGATE_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  # Coverage for every object the harnesses link; libFuzzer's main comes
  # with the harnesses alone.
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_custom_target(relaygate_fuzzers)
endif()

function(relaygate_fuzzer name)
  if(NOT RELAYGATE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(FUZZER "" "CORPUS;DICT" "SOURCES;LIBS" ${ARGN})
  if(NOT FUZZER_CORPUS)
    set(FUZZER_CORPUS ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  endif()
  add_executable(${name} ${FUZZER_SOURCES})
  relaygate_warnings(${name})
  target_link_libraries(${name} PRIVATE ${FUZZER_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(relaygate_fuzzers ${name})
  set_property(GLOBAL APPEND PROPERTY RELAYGATE_FUZZERS "${name}|$<TARGET_FILE:${name}>|${FUZZER_CORPUS}|${FUZZER_DICT}")
endfunction()

function(_relaygate_write_fuzzer_list)
  get_property(fuzzers GLOBAL PROPERTY RELAYGATE_FUZZERS)
  string(REPLACE ";" "\n" lines "${fuzzers}")
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzzers.txt CONTENT "${lines}\n")
endfunction()

if(RELAYGATE_FUZZ)
  # After every part of the tree has had its say.
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _relaygate_write_fuzzer_list)
endif()
