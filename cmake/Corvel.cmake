# Shared build settings: warnings, sanitizers, dependencies and a helper for tests.
set(CORVEL_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(tl-expected REQUIRED)
if(CORVEL_TESTS)
  find_package(GTest REQUIRED)
endif()

add_library(corvel_warnings INTERFACE)
target_compile_options(corvel_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
  -Wno-sign-conversion -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual)

if(CORVEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(CORVEL_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(CORVEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "CORVEL_FUZZ needs clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Which tests a build holds (a sanitizer build compiles only the tests it runs):
#   CORVEL_TEST_LABELS       only the tests with one of these labels (empty: every test)
#   CORVEL_TEST_SKIP_LABELS  never the tests with one of these labels
# A test left out is still defined, outside `all`, so its folder's settings still apply to it.
set(CORVEL_TEST_LABELS "" CACHE STRING "Build and register only the tests with one of these labels (empty: all)")
set(CORVEL_TEST_SKIP_LABELS "" CACHE STRING "Build and register no test with one of these labels")

# Every test source includes GoogleTest and most include nlohmann-json: the test programs share one
# precompiled header of both, made once per build by corvel_test_pch.
if(CORVEL_TESTS)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/corvel_test_pch.cpp CONTENT "// The precompiled header's own translation unit.\n")
  add_library(corvel_test_pch OBJECT ${CMAKE_BINARY_DIR}/corvel_test_pch.cpp)
  target_link_libraries(corvel_test_pch PRIVATE corvel_warnings GTest::gtest GTest::gmock nlohmann_json::nlohmann_json)
  target_precompile_headers(corvel_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>)
  # -pthread (which defines _REENTRANT) on every test program, as the window libraries' flags bring
  # it to some: the header is used only where the macros it saw are the same.
  target_compile_options(corvel_test_pch PRIVATE -pthread)
endif()

# The programs and fuzzers the stages of scripts/test.sh run: `cmake --build <dir> --target corvel_check`
# builds them and what they need, and nothing else.
add_custom_target(corvel_check)

# corvel_test(<name> SOURCES ... LIBS ... [LABELS ...])
# One GoogleTest program, registered with CTest test by test (listed when ctest starts). Labels:
# "gui" for tests that need a display (run under Xvfb, skipped in sanitizer builds), "concurrency"
# for the ThreadSanitizer run. The sources of one program share labels, and are compiled together
# (a unity build), so helpers in their unnamed namespaces need distinct names. Every source must
# define a test (TEST, TEST_F, TEST_P, TYPED_TEST or TYPED_TEST_P): the build fails otherwise.
# Its main (corvel_test_main, platform/runtime/testing) fails a test that ends without waiting for
# the work it started on the runtime's pools.
function(corvel_test name)
  if(NOT CORVEL_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  set(wanted ON)
  if(CORVEL_TEST_LABELS)
    set(wanted OFF)
    foreach(label IN LISTS T_LABELS)
      if(label IN_LIST CORVEL_TEST_LABELS)
        set(wanted ON)
      endif()
    endforeach()
  endif()
  foreach(label IN LISTS T_LABELS)
    if(label IN_LIST CORVEL_TEST_SKIP_LABELS)
      set(wanted OFF)
    endif()
  endforeach()

  set(sources)
  foreach(src IN LISTS T_SOURCES)
    get_filename_component(path ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND sources ${path})
  endforeach()
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${name}.tests-listed)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DSTAMP=${stamp} "-DSOURCES=${sources}" -P ${CORVEL_CMAKE_DIR}/check_test_sources.cmake
    DEPENDS ${sources} ${CORVEL_CMAKE_DIR}/check_test_sources.cmake
    COMMENT "Checking that every source of ${name} defines a test"
    VERBATIM)

  if(wanted)
    add_executable(${name} ${T_SOURCES} ${stamp})
    add_dependencies(corvel_check ${name})
  else()
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES} ${stamp})
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} corvel_warnings corvel_test_main GTest::gtest GTest::gmock)
  target_precompile_headers(${name} REUSE_FROM corvel_test_pch)
  target_compile_options(${name} PRIVATE -pthread)
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  if(wanted)
    include(GoogleTest)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# corvel_fuzzer(<name> SOURCES ... LIBS ... CORPUS <dir>)
# A libFuzzer target; CTest replays its corpus for a bounded time.
function(corvel_fuzzer name)
  if(NOT CORVEL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  add_dependencies(corvel_check ${name})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  # New inputs go to a folder in the build tree (the first folder given), never into the sources.
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  file(MAKE_DIRECTORY ${work})
  add_test(NAME ${name} COMMAND ${name} -max_total_time=30 -timeout=10 ${work} ${F_CORPUS})
  set_tests_properties(${name} PROPERTIES LABELS fuzz)
endfunction()
