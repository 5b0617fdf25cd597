# Helpers shared by every CMakeLists.txt of the tree.
#
#   vl_library(<name> [SHARED] SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
#   vl_program(<name> SOURCES ... [DEPS ...])
#   vl_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
#   vl_bench(<name> SOURCES ... [DEPS ...])
#
# Every target compiles with the project's warnings (errors), sees `src/` as
# its include root and, with VORELTA_SANITIZE, is instrumented.

set(VORELTA_WARNINGS
  -Wall -Wextra -Wpedantic -Werror
  -Wshadow=local -Wnon-virtual-dtor -Wcast-align -Wunused -Woverloaded-virtual
  -Wnull-dereference -Wformat=2 -Wimplicit-fallthrough)

if(VORELTA_FUZZ)
  # The fuzz build uses clang; its warnings differ from GCC's, which gate the
  # code base, so they are shown but not fatal here.
  set(VORELTA_WARNINGS -Wall -Wextra)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
endif()

if(VORELTA_SANITIZE)
  set(VORELTA_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${VORELTA_SANITIZER_FLAGS})
  add_link_options(${VORELTA_SANITIZER_FLAGS})
  add_compile_definitions(VORELTA_SANITIZE=1)
endif()

function(_vl_common target)
  target_compile_options(${target} PRIVATE ${VORELTA_WARNINGS})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
endfunction()

function(vl_library name)
  cmake_parse_arguments(A "SHARED;INTERFACE" "OUTPUT_NAME" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  if(A_SHARED)
    add_library(${name} SHARED ${A_SOURCES})
    # Exports are chosen explicitly (VL_EXPORT); nothing else leaks.
    set_target_properties(${name} PROPERTIES C_VISIBILITY_PRESET hidden
      CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  else()
    add_library(${name} STATIC ${A_SOURCES})
  endif()
  if(A_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${A_OUTPUT_NAME})
  endif()
  _vl_common(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} PUBLIC ${A_PUBLIC_DEPS})
endfunction()

function(vl_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  _vl_common(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  # Deployed programs find their sibling libraries in their own folder.
  set_target_properties(${name} PROPERTIES BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN")
endfunction()

# A GoogleTest program; each test case becomes one CTest test, run in its own
# process with its own drive and runtime folders (see tests/support).
function(vl_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  _vl_common(${name})
  target_link_libraries(${name} PRIVATE vl_test_support ${A_DEPS} GTest::gtest GTest::gmock)
  set_target_properties(${name} PROPERTIES BUILD_RPATH "$ORIGIN")
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()

function(vl_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  _vl_common(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# Adds every immediate subfolder of the current folder that has a
# CMakeLists.txt, in name order.
function(vl_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# A fuzz target: a source file defining LLVMFuzzerTestOneInput (and
# optionally LLVMFuzzerInitialize).
#   vl_fuzz(<name> SOURCES ... [DEPS ...] [CORPUS <folder>])
# With VORELTA_FUZZ it is a libFuzzer program run for VORELTA_FUZZ_SECONDS as
# a test; in the other builds it is linked with a replay driver that runs the
# corpus and a fixed, bounded series of mutations of it (under the
# sanitizers in the sanitizer build).
function(vl_fuzz name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  _vl_common(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  set(corpus)
  if(A_CORPUS)
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/${A_CORPUS})
  endif()
  if(VORELTA_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(vl_fuzz_all ${name})
    # libFuzzer writes new inputs into the first folder it is given: give it
    # a scratch copy so the checked-in corpus stays as it is.
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
    add_test(NAME fuzz.${name}
      COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
              $<TARGET_FILE:${name}> -max_total_time=${VORELTA_FUZZ_SECONDS} -seed=1
              -rss_limit_mb=2048 -timeout=10 -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/
              ${work} ${corpus})
    set_tests_properties(fuzz.${name} PROPERTIES
      FIXTURES_REQUIRED ${name}-corpus TIMEOUT 600)
    add_test(NAME fuzz.${name}.corpus COMMAND ${CMAKE_COMMAND} -E make_directory ${work})
    set_tests_properties(fuzz.${name}.corpus PROPERTIES FIXTURES_SETUP ${name}-corpus)
  else()
    target_link_libraries(${name} PRIVATE vl_fuzz_replay)
    add_test(NAME fuzz-replay.${name} COMMAND ${name} ${corpus})
    set_tests_properties(fuzz-replay.${name} PROPERTIES TIMEOUT 600)
  endif()
endfunction()
