# Helpers shared by every CMakeLists.txt of the tree.
#
#   vl_library(<name> [SHARED] SOURCES ... [APART ...] [DEPS ...] [PUBLIC_DEPS ...])
#   vl_program(<name> [ROAD_ONLY] SOURCES ... [APART ...] [DEPS ...])
#   vl_units_apart(<target> <source>...)
#   vl_test(<name> SOURCES ... [APART ...] [DEPS ...] [LABELS ...])
#   vl_test_library(<name> SOURCES ... [DEPS ...])
#   vl_bench(<name> SOURCES ... [DEPS ...])
#   vl_add_resource(<target> TYPE <type> NAME <name> FILE <file>)
#   vl_version_resource(<target> VERSION <a.b.c.d> [LANGUAGE <block>] [STRINGS <Name=Value>...])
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
  # Line tables are what a fuzzer's crash report reads. Undefined behaviour
  # ends the run, as in the sanitizer build: a report that only scrolls by
  # would leave the fuzz test green.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer -gline-tables-only)
  add_link_options(-fsanitize=address,undefined)
endif()

if(VORELTA_SANITIZE)
  # GCC's "undefined" leaves out float-cast-overflow: a double too large for
  # the integer it is cast to is caught as well.
  set(VORELTA_SANITIZER_FLAGS -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all
      -fno-omit-frame-pointer)
  # The sanitizers' reports name functions, files and lines, which is what
  # -g1 keeps (no types or local variables, which take a fifth or more of
  # the compile time of an instrumented unit).
  add_compile_options(${VORELTA_SANITIZER_FLAGS} -g1)
  add_link_options(${VORELTA_SANITIZER_FLAGS})
  add_compile_definitions(VORELTA_SANITIZE=1)
endif()

# The release build (RelWithDebInfo, the default) keeps the same debug
# information: line tables and function names, what a backtrace or a crash
# report reads. Types and local variables, which a debugger session needs,
# take a third of an optimized unit's compile time and change no instruction;
# a Debug tree has them.
add_compile_options($<$<CONFIG:RelWithDebInfo>:-g1>)

# The build trees keep small on disk (a test run builds three of them):
# - static libraries are thin archives, naming their objects instead of
#   holding copies of them (no library of the tree is installed);
# - programs and shared libraries pack their relative relocations (the
#   sanitizers' tables of source places make millions of them);
# - debug sections are compressed: zstd where only debuggers read them, zlib
#   in the sanitizer build, whose reports read them through GCC's own
#   symbolizer, which knows zlib but not zstd.
if(NOT VORELTA_FUZZ)
  foreach(lang C CXX)
    set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
  endforeach()
  include(CheckLinkerFlag)
  # Test programs, and every program of the sanitizer build, are linked as
  # position-dependent executables (VL_TEST_LINK, set by _vl_test_link): they
  # have no relocations to apply at each start, and the suite starts a test
  # program for every test. Shipped programs and every shared library stay
  # position-independent.
  set(vl_test_link "$<BOOL:$<TARGET_PROPERTY:VL_TEST_LINK>>")
  add_link_options("$<${vl_test_link}:-no-pie>")
  check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" VL_LINKER_PACKS_RELOCATIONS)
  if(VL_LINKER_PACKS_RELOCATIONS)
    add_link_options("$<$<NOT:${vl_test_link}>:-Wl,-z,pack-relative-relocs>")
  endif()
  if(VORELTA_SANITIZE)
    set(vl_debug_compression zlib)
  else()
    set(vl_debug_compression zstd)
  endif()
  check_linker_flag(CXX "-Wl,--compress-debug-sections=${vl_debug_compression}" VL_LINKER_COMPRESSES_DEBUG_${vl_debug_compression})
  if(VL_LINKER_COMPRESSES_DEBUG_${vl_debug_compression})
    add_link_options("-Wl,--compress-debug-sections=${vl_debug_compression}")
  endif()
endif()

function(_vl_test_link target)
  set_target_properties(${target} PROPERTIES VL_TEST_LINK ON)
endfunction()

function(_vl_common target)
  target_compile_options(${target} PRIVATE ${VORELTA_WARNINGS})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
endfunction()

# Compiles the units of a library or program together, up to eight at a
# time, in the builds nothing is shipped from (the sanitizer and fuzz
# builds): most of an unoptimized unit's time goes to reading the headers it
# shares with its neighbours. The release build compiles each unit on its
# own, as it ships. Units listed under APART are compiled on their own in
# every build, as they define helpers under the same names as their
# neighbours (or include a header that clashes with theirs).
function(_vl_batched_units target)
  cmake_parse_arguments(A "" "" "APART" ${ARGN})
  vl_units_apart(${target} ${A_APART})
  if(VORELTA_SANITIZE OR VORELTA_FUZZ)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    # See _vl_test_units.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# Marks units of <target> (added with target_sources from this folder, for
# example) to be compiled on their own; see _vl_batched_units.
function(vl_units_apart target)
  if(ARGN)
    set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()

function(vl_library name)
  cmake_parse_arguments(A "SHARED;INTERFACE" "OUTPUT_NAME" "SOURCES;APART;DEPS;PUBLIC_DEPS" ${ARGN})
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
  _vl_batched_units(${name} APART ${A_APART})
  if(A_SHARED)
    _vl_default_version(${name})
  endif()
  target_link_libraries(${name} PRIVATE ${A_DEPS} PUBLIC ${A_PUBLIC_DEPS})
endfunction()

# ROAD_ONLY marks a tool that only the main road and developers run, never
# a test: the sanitizer build leaves it out of its default build (its target
# still builds it there).
function(vl_program name)
  cmake_parse_arguments(A "ROAD_ONLY" "" "SOURCES;APART;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  _vl_common(${name})
  _vl_batched_units(${name} APART ${A_APART})
  _vl_default_version(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  # Deployed programs find their sibling libraries in their own folder.
  set_target_properties(${name} PROPERTIES BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN")
  if(A_ROAD_ONLY AND VORELTA_SANITIZE)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  if(VORELTA_SANITIZE OR CMAKE_CURRENT_SOURCE_DIR MATCHES "^${CMAKE_SOURCE_DIR}/tests(/|$)")
    _vl_test_link(${name})
  endif()
endfunction()

# A GoogleTest program; each test case becomes one CTest test, run in its own
# process with its own drive and runtime folders (see tests/support).
#
# A test program compiles without optimization in every build type: its
# units are large and their time goes to code generation, while what it
# tests, the libraries and programs of src/, keeps the build type's flags.
# Its debug information is line tables and function names (-g1), enough
# for a backtrace of a failing test.
# Its units are compiled together, up to eight at a time, so the headers they
# share are read once per batch; units listed under APART (also listed or
# globbed in SOURCES) are compiled on their own, as they define helpers under
# the same names as their neighbours.
function(_vl_test_units target)
  cmake_parse_arguments(A "" "" "APART" ${ARGN})
  target_compile_options(${target} PRIVATE -O0 -g1
    # In a batch each unit is an included file, where GCC warns of a type of
    # the unit's anonymous namespace used by a named one, as it would in a
    # header; each unit keeps its own anonymous namespace all the same.
    -Wno-subobject-linkage)
  # In the sanitizer build a test's own code leaves out two checks of
  # undefined behaviour that guard every pointer it uses, null and alignment,
  # which take a third of a test unit's compile time: a null read is still
  # AddressSanitizer's report, and the units of src/, where the bytes of
  # files and messages are read, keep every check.
  if(VORELTA_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=null,alignment)
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  if(A_APART)
    set_source_files_properties(${A_APART} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()

function(vl_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;APART;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  _vl_common(${name})
  _vl_test_units(${name} APART ${A_APART})
  target_link_libraries(${name} PRIVATE vl_test_support ${A_DEPS} GTest::gtest GTest::gmock)
  set_target_properties(${name} PROPERTIES BUILD_RPATH "$ORIGIN")
  _vl_test_link(${name})
  # TIMEOUT (seconds) is at least twice what the program's slowest test
  # takes in the sanitizer build when the suite runs twice as many tests as
  # there are cores. The time limit only bounds a hang, so it is twice that
  # again and at least five minutes: a loaded machine (other builds and
  # browsers beside the suite) makes a CPU-bound test ten to twenty times
  # slower than a quiet one, and such a test must not be cut off.
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  math(EXPR limit "${A_TIMEOUT} * 2")
  if(limit LESS 300)
    set(limit 300)
  endif()
  # A new build tree has no record of how long tests take, so CTest starts
  # them in the order they are listed, and a long test listed late runs on
  # alone at the end. Its program's time limit stands in for its cost: the
  # programs with long tests start first (CTest's own record takes over
  # after the first run).
  set(props TIMEOUT ${limit} COST ${A_TIMEOUT})
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()

# Support code that several test programs share (fake servers, oracles,
# fakes): compiled once, as the test programs' own units are, and linked by
# each program that uses it. Its folder is on its users' include path.
#   vl_test_library(<name> SOURCES ... [DEPS ...])
function(vl_test_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  _vl_common(${name})
  _vl_test_units(${name})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC vl_test_support ${A_DEPS})
endfunction()

# The tree's default build holds the benchmarks the test suite checks
# (vl_bench_pair_programs, bench/CMakeLists.txt); vl_bench_all builds them
# all (`./dev bench`).
function(vl_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  _vl_common(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  if(NOT name IN_LIST vl_bench_pair_programs)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  add_dependencies(vl_bench_all ${name})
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
    _vl_test_link(${name})
    add_test(NAME fuzz-replay.${name} COMMAND ${name} ${corpus})
    set_tests_properties(fuzz-replay.${name} PROPERTIES TIMEOUT 600 COST 600)
  endif()
endfunction()

# ---- Module resources -------------------------------------------------------
#
# A resource is a blob in the section `.vlres.<TYPE>.<NAME>` of a module file
# (platform/ModuleResource.h reads it). Each one is a generated source file
# whose top-level assembly puts the bytes into that section; the section is
# not loaded into memory and survives --gc-sections and strip. GCC and clang
# both assemble it.

# Text for a C++ string literal that holds an assembler string literal.
function(_vl_asm_string out text)
  string(REPLACE "\\" "\\\\\\\\" text "${text}")
  string(REPLACE "\"" "\\\\\\\"" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(_vl_check_resource_id type name)
  if(NOT type MATCHES "^[A-Za-z0-9_-]+$" OR NOT name MATCHES "^[A-Za-z0-9_.-]+$")
    message(FATAL_ERROR "resource type/name '${type}'/'${name}': letters, digits, '_', '-' (and '.' in the name)")
  endif()
endfunction()

# Writes the generated source of one resource and adds it to the target.
function(_vl_resource_source target type name body)
  _vl_check_resource_id("${type}" "${name}")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/vlres/${target}/${type}.${name}.cpp)
  set(content "// Generated by cmake/Vorelta.cmake: resource ${type}/${name} of ${target}.\n")
  string(APPEND content "__asm__(\".pushsection .vlres.${type}.${name},\\\"\\\"\\n\"\n${body}        \".popsection\\n\");\n")
  file(GENERATE OUTPUT ${out} CONTENT "${content}")
  target_sources(${target} PRIVATE ${out})
endfunction()

# Adds the bytes of <file> to <target> as resource <TYPE>/<NAME>.
function(vl_add_resource target)
  cmake_parse_arguments(A "" "TYPE;NAME;FILE" "" ${ARGN})
  get_filename_component(file "${A_FILE}" ABSOLUTE)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "vl_add_resource: ${file} does not exist")
  endif()
  _vl_asm_string(quoted "${file}")
  _vl_resource_source(${target} ${A_TYPE} ${A_NAME} "        \".incbin \\\"${quoted}\\\"\\n\"\n")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/vlres/${target}/${A_TYPE}.${A_NAME}.cpp)
  set_source_files_properties(${out} PROPERTIES OBJECT_DEPENDS "${file}")
endfunction()

# Four little-endian bytes of a 32-bit number as ".byte" operands.
function(_vl_le_bytes out value)
  set(bytes)
  foreach(shift 0 8 16 24)
    math(EXPR b "(${value} >> ${shift}) & 255" OUTPUT_FORMAT HEXADECIMAL)
    list(APPEND bytes ${b})
  endforeach()
  list(JOIN bytes "," joined)
  set(${out} "${joined}" PARENT_SCOPE)
endfunction()

# Gives <target> the version resource VERSION/1 (platform/FileVersion.h):
# the fixed block with the version words and the string table of block
# 080403A8 with FileVersion, ProductVersion, ProductName, InternalName and
# OriginalFileName, plus the given STRINGS (a name given again replaces the
# default). LANGUAGE writes the strings under another block (a test peer
# whose strings the system's readers must not find). Called again for the
# same target, the last call wins.
function(vl_version_resource target)
  cmake_parse_arguments(A "" "VERSION;LANGUAGE" "STRINGS" ${ARGN})
  get_property(written TARGET ${target} PROPERTY VL_VERSION_WRITTEN)
  if(written)
    message(FATAL_ERROR "vl_version_resource(${target}): call it in the folder that defines the target")
  endif()
  if(NOT A_LANGUAGE)
    set(A_LANGUAGE 080403A8)
  elseif(NOT A_LANGUAGE MATCHES "^[0-9A-Fa-f]+$")
    message(FATAL_ERROR "version language block '${A_LANGUAGE}' of ${target}: 8 hex digits")
  endif()
  string(LENGTH "${A_LANGUAGE}" length)
  if(NOT length EQUAL 8)
    message(FATAL_ERROR "version language block '${A_LANGUAGE}' of ${target}: 8 hex digits")
  endif()
  set_property(TARGET ${target} PROPERTY VL_VERSION_LANGUAGE "${A_LANGUAGE}")
  set_property(TARGET ${target} PROPERTY VL_VERSION "${A_VERSION}")
  set_property(TARGET ${target} PROPERTY VL_VERSION_STRINGS "${A_STRINGS}")
  get_property(scheduled TARGET ${target} PROPERTY VL_VERSION_SCHEDULED)
  if(NOT scheduled)
    set_property(TARGET ${target} PROPERTY VL_VERSION_SCHEDULED ON)
    # Written at the end of the folder, so a later call replaces the default.
    # (The target's name is put in now: a deferred call expands its
    # arguments only when it runs.)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _vl_write_version_resource [[${target}]])")
  endif()
endfunction()

function(_vl_default_version target)
  set(version ${PROJECT_VERSION})
  string(REPLACE "." ";" parts "${version}")
  list(LENGTH parts n)
  while(n LESS 4)
    list(APPEND parts 0)
    math(EXPR n "${n} + 1")
  endwhile()
  list(JOIN parts "." version)
  vl_version_resource(${target} VERSION ${version})
endfunction()

function(_vl_write_version_resource target)
  get_property(version TARGET ${target} PROPERTY VL_VERSION)
  get_property(extra TARGET ${target} PROPERTY VL_VERSION_STRINGS)
  get_property(language TARGET ${target} PROPERTY VL_VERSION_LANGUAGE)
  if(NOT version MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
    message(FATAL_ERROR "version '${version}' of ${target}: four numbers a.b.c.d")
  endif()
  foreach(i 1 2 3 4)
    if(CMAKE_MATCH_${i} GREATER 65535)
      message(FATAL_ERROR "version '${version}' of ${target}: each number at most 65535")
    endif()
  endforeach()
  math(EXPR ms "(${CMAKE_MATCH_1} << 16) | ${CMAKE_MATCH_2}")
  math(EXPR ls "(${CMAKE_MATCH_3} << 16) | ${CMAKE_MATCH_4}")
  _vl_le_bytes(sig 0xFEEF04BD)
  _vl_le_bytes(struct 0x00010000)
  _vl_le_bytes(msb ${ms})
  _vl_le_bytes(lsb ${ls})
  set(body "        \".byte ${sig},${struct},${msb},${lsb}\\n\"\n")
  string(APPEND body "        \".ascii \\\"[${language}]\\\\n\\\"\\n\"\n")
  set(names FileVersion ProductVersion ProductName InternalName OriginalFileName)
  set(values "${version}" "${version}" "Vorelta" "$<TARGET_FILE_BASE_NAME:${target}>" "$<TARGET_FILE_NAME:${target}>")
  foreach(item IN LISTS extra)
    if(NOT item MATCHES "^([^=\n]+)=([^\n]*)$")
      message(FATAL_ERROR "version string '${item}' of ${target}: Name=Value on one line")
    endif()
    list(FIND names "${CMAKE_MATCH_1}" at)
    if(at GREATER -1)
      list(REMOVE_AT names ${at})
      list(REMOVE_AT values ${at})
    endif()
    list(APPEND names "${CMAKE_MATCH_1}")
    list(APPEND values "${CMAKE_MATCH_2}")
  endforeach()
  foreach(name value IN ZIP_LISTS names values)
    _vl_asm_string(line "${name}=${value}")
    string(APPEND body "        \".ascii \\\"${line}\\\\n\\\"\\n\"\n")
  endforeach()
  _vl_resource_source(${target} VERSION 1 "${body}")
  set_property(TARGET ${target} PROPERTY VL_VERSION_WRITTEN ON)
endfunction()
