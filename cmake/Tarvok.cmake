# Build conventions shared by every directory.
#
# tarvok_module(DEPS <targets...> LIBS <external libs...> TEST_DEPS <targets...>
#               FUZZ_INSTRUMENT <files...>)
#   Builds one library (static, or shared with TARVOK_LIBRARY_TYPE=SHARED) from the directory's *.cpp (tests, fuzzers,
#   benchmarks and macOS files excluded), named after the path with '_'
#   (common/net -> common_net). *_test.cpp become one unit-test binary,
#   *_peer_test.cpp one binary labelled "peer" (tests against real programs).
#   Each foo_fuzz.cpp (a libFuzzer-style LLVMFuzzerTestOneInput) becomes the
#   program <module>_foo_fuzz on cmake/fuzz_driver.cpp, seeded from the
#   directory's corpus/foo/ and run by CTest for TARVOK_FUZZ_SECONDS (label "fuzz"). The
#   directory's sources are compiled into it with coverage instrumentation,
#   which guides the mutations; FUZZ_INSTRUMENT narrows that to the files
#   named (the rest then comes from the module's library), for modules whose
#   other files are heavy to compile twice.

set(TARVOK_WARNINGS -Wall -Wextra -Wpedantic)

# The sanitizer build links the modules as shared libraries: statically, every
# test binary would carry its own copy of most of the engine, many gigabytes
# on disk in all.
set(TARVOK_LIBRARY_TYPE STATIC CACHE STRING "STATIC or SHARED module libraries")

add_library(tarvok_options INTERFACE)
target_include_directories(tarvok_options INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_options(tarvok_options INTERFACE ${TARVOK_WARNINGS})
target_compile_definitions(tarvok_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_STD_ALIGNED_ALLOC
  TARVOK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
target_link_libraries(tarvok_options INTERFACE Threads::Threads fmt::fmt Boost::headers)
if(TARVOK_LIBRARY_TYPE STREQUAL "SHARED")
  # Programs too, so that one precompiled header serves every target.
  target_compile_options(tarvok_options INTERFACE -fPIC)
endif()

if(TARVOK_PCH)
  add_library(tarvok_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(tarvok_pch PUBLIC tarvok_options)
  target_precompile_headers(tarvok_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch.h)
endif()

function(tarvok_use_pch target)
  if(TARVOK_PCH)
    target_precompile_headers(${target} REUSE_FROM tarvok_pch)
  endif()
endfunction()

if(BUILD_TESTING)
  # Never instrumented itself: it receives the coverage callbacks.
  add_library(tarvok_fuzz_driver OBJECT ${PROJECT_SOURCE_DIR}/cmake/fuzz_driver.cpp)
  target_link_libraries(tarvok_fuzz_driver PUBLIC tarvok_options)
endif()
# All targets together should cost CI a few minutes of test time at most:
# 17 targets at 12 s are about 3.5 minutes, spread over CTest's jobs.
set(TARVOK_FUZZ_SECONDS 12 CACHE STRING "How long CTest runs each fuzz target")

function(tarvok_module)
  cmake_parse_arguments(M "" "" "DEPS;LIBS;TEST_DEPS;FUZZ_INSTRUMENT" ${ARGN})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name "${rel}")
  string(REPLACE "-" "_" name "${name}")

  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "(_test|_fuzz|_bench|_darwin)\\.cpp$")
  file(GLOB all_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(peer_tests ${all_tests})
  list(FILTER peer_tests INCLUDE REGEX "_peer_test\\.cpp$")
  set(unit_tests ${all_tests})
  list(FILTER unit_tests EXCLUDE REGEX "_peer_test\\.cpp$")

  if(srcs)
    add_library(${name} ${TARVOK_LIBRARY_TYPE} ${srcs})
    if(TARVOK_LIBRARY_TYPE STREQUAL "SHARED")
      # A few modules use each other; shared libraries may not form such a
      # cycle, so a module's own library leaves the symbols of the modules it
      # uses to be resolved in the program, which links them all.
      target_link_libraries(${name} PUBLIC tarvok_options ${M_LIBS} INTERFACE ${M_DEPS})
    else()
      target_link_libraries(${name} PUBLIC tarvok_options ${M_DEPS} ${M_LIBS})
    endif()
    tarvok_use_pch(${name})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE tarvok_options ${M_DEPS} ${M_LIBS})
  endif()

  if(BUILD_TESTING AND unit_tests)
    add_executable(${name}_test ${unit_tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
    tarvok_use_pch(${name}_test)
    add_test(NAME ${name} COMMAND ${name}_test)
    set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 300)
  endif()
  if(BUILD_TESTING AND peer_tests)
    add_executable(${name}_peer_test ${peer_tests})
    target_link_libraries(${name}_peer_test PRIVATE ${name} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
    tarvok_use_pch(${name}_peer_test)
    add_test(NAME ${name}_peer COMMAND ${name}_peer_test)
    set_tests_properties(${name}_peer PROPERTIES LABELS peer TIMEOUT 600)
  endif()
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  if(BUILD_TESTING AND fuzzers)
    if(M_FUZZ_INSTRUMENT)
      list(TRANSFORM M_FUZZ_INSTRUMENT PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE instrumented)
      set(own ${name})
    else()
      set(instrumented ${srcs})
      set(own "")
    endif()
    foreach(fuzzer IN LISTS fuzzers)
      get_filename_component(stem ${fuzzer} NAME_WE)
      string(REGEX REPLACE "_fuzz$" "" short ${stem})
      set(exe ${name}_${stem})
      add_executable(${exe} ${fuzzer} ${instrumented} $<TARGET_OBJECTS:tarvok_fuzz_driver>)
      target_compile_options(${exe} PRIVATE -fsanitize-coverage=trace-pc)
      target_link_libraries(${exe} PRIVATE tarvok_options ${own} ${M_DEPS} ${M_LIBS})
      tarvok_use_pch(${exe})
      add_test(NAME ${exe} COMMAND ${exe} -max_total_time=${TARVOK_FUZZ_SECONDS}
               ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${short})
      set_tests_properties(${exe} PROPERTIES LABELS fuzz TIMEOUT 300)
    endforeach()
  endif()
endfunction()

# Sources generated while configuring (the geo data messages) live here.
set(TARVOK_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)

# tarvok_geodata_messages(<module>)
#   Lets the module, its tests and its fuzz targets include the generated geo
#   data messages ("component/geodata/router/config.pb.h"). Only the modules
#   that use the messages themselves ask for it, so no other target's flags
#   change.
function(tarvok_geodata_messages name)
  foreach(t ${name} ${name}_test ${name}_peer_test)
    if(TARGET ${t})
      get_target_property(kind ${t} TYPE)
      if(NOT kind STREQUAL "INTERFACE_LIBRARY")
        target_include_directories(${t} PRIVATE ${TARVOK_GENERATED_DIR})
      endif()
    endif()
  endforeach()
  file(GLOB fuzzers ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  foreach(fuzzer IN LISTS fuzzers)
    get_filename_component(stem ${fuzzer} NAME_WE)
    if(TARGET ${name}_${stem})
      target_include_directories(${name}_${stem} PRIVATE ${TARVOK_GENERATED_DIR})
    endif()
  endforeach()
endfunction()

# tarvok_benchmark(NAME <name> SOURCES <files...> DEPS <targets...>)
function(tarvok_benchmark)
  cmake_parse_arguments(B "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT benchmark_FOUND)
    return()
  endif()
  add_executable(bench_${B_NAME} ${B_SOURCES})
  target_link_libraries(bench_${B_NAME} PRIVATE tarvok_options ${B_DEPS} benchmark::benchmark)
  tarvok_use_pch(bench_${B_NAME})
endfunction()
