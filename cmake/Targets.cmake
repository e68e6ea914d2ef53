# velmora_library(NAME SRCS ... DEPS ...): a static library whose headers are
# included from the repository root ("dnsProxy/dns/Message.h").
function(velmora_library NAME)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_library(${NAME} STATIC ${ARG_SRCS})
  target_include_directories(${NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${NAME} PUBLIC ${ARG_DEPS} PRIVATE velmora_warnings)
endfunction()

# velmora_executable(NAME SRCS ... DEPS ...): a program left in <build>/bin.
function(velmora_executable NAME)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${NAME} ${ARG_SRCS})
  target_include_directories(${NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${NAME} PRIVATE ${ARG_DEPS} velmora_warnings)
endfunction()

# velmora_test(NAME SRCS ... DEPS ... [LABELS ...]): a GoogleTest program whose
# cases are registered with CTest one by one. Labels: unit (default),
# concurrency (also run under ThreadSanitizer), e2e (drives the real programs).
function(velmora_test NAME)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_executable(${NAME} ${ARG_SRCS})
  target_include_directories(${NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${NAME} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main velmora_warnings)
  gtest_discover_tests(${NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}"
               ENVIRONMENT "VELMORA_SOURCE_DIR=${PROJECT_SOURCE_DIR};VELMORA_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
endfunction()

# velmora_fuzz_target(NAME SRCS ... DEPS ...): a libFuzzer target. Without
# VELMORA_BUILD_FUZZ it links the standalone runner instead, and CTest replays
# fuzz/corpus/NAME through it, so the corpus is an ordinary regression test.
function(velmora_fuzz_target NAME)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${NAME} ${ARG_SRCS})
  target_include_directories(${NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${NAME} PRIVATE ${ARG_DEPS} velmora_warnings)
  if(VELMORA_BUILD_FUZZ)
    target_link_options(${NAME} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${NAME} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/StandaloneFuzzRunner.cpp)
    if(VELMORA_BUILD_TESTS)
      add_test(NAME ${NAME}.corpus COMMAND ${NAME} ${PROJECT_SOURCE_DIR}/fuzz/corpus/${NAME})
      set_tests_properties(${NAME}.corpus PROPERTIES LABELS "unit;fuzz")
    endif()
  endif()
endfunction()

# velmora_benchmark(NAME SRCS ... DEPS ...): a Google Benchmark program.
function(velmora_benchmark NAME)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${NAME} ${ARG_SRCS})
  target_include_directories(${NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${NAME} PRIVATE ${ARG_DEPS} benchmark::benchmark_main velmora_warnings)
endfunction()
