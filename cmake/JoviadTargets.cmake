# Helpers that give every library the same shape:
#   <dir>/include/<name>/   public headers
#   <dir>/src/              sources (*.cpp, *.c)
#   <dir>/tests/            GoogleTest sources, one test program per library
#
# joviad_library(<target> [DEPS <targets...>] [PRIVATE_DEPS <targets...>]
#                [PCH <headers...>] [TEST_DEPS <targets...>] [TEST_PCH <headers...>]
#                [TEST_RESOURCE_LOCK <name>])
# PCH and TEST_PCH name headers to precompile for the library and for its
# test program beside the common ones (see joviad_precompile_headers).
function(joviad_library target)
  cmake_parse_arguments(ARG "" "TEST_RESOURCE_LOCK" "DEPS;PRIVATE_DEPS;PCH;TEST_DEPS;TEST_PCH" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  if(_srcs)
    add_library(${target} STATIC ${_srcs})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    joviad_precompile_headers(${target} ${ARG_PCH})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  if(JOVIAD_BUILD_TESTS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    joviad_tests(${target}_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests DEPS ${target} ${ARG_TEST_DEPS}
                 PCH ${ARG_TEST_PCH} RESOURCE_LOCK ${ARG_TEST_RESOURCE_LOCK})
  endif()
endfunction()

# joviad_tests(<target> <folder> DEPS <targets...> [PCH <headers...>] [RESOURCE_LOCK <name>]):
# one GoogleTest program from every *.cpp in <folder>, registered with CTest
# test by test. Tests that take a fixed port (or any other thing only one test
# may hold at a time) name it as a resource lock, so `ctest -j` runs the
# holders one after another. GoogleTest's headers are precompiled with the
# common ones and PCH's.
function(joviad_tests target folder)
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK" "DEPS;PCH" ${ARGN})
  file(GLOB _tsrcs CONFIGURE_DEPENDS ${folder}/*.cpp)
  if(NOT _tsrcs)
    return()
  endif()
  add_executable(${target} ${_tsrcs})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${target} PRIVATE ${folder})
  target_compile_definitions(${target} PRIVATE JOVIAD_TEST_DATA_DIR="${folder}/data"
                                               JOVIAD_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  joviad_precompile_headers(${target} <gtest/gtest.h> ${ARG_PCH})
  # Test sources are compiled at -O1 (the libraries they test keep the
  # build's own level): a typical test source compiles about 30% faster than
  # at -O2, and a test's own code is not what its speed depends on. (-O0 is
  # slower still: it emits more code for the assertion macros.)
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${target} PRIVATE -O1)
  endif()
  set(_properties TIMEOUT 300)
  if(ARG_RESOURCE_LOCK)
    list(APPEND _properties RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ${_properties})
endfunction()

# The standard library's and fmt's headers that most sources include: parsing
# them is a third to a half of compiling a typical source. Precompiled once
# per target, they are read back instead of parsed in each of its sources.
set(JOVIAD_PCH_COMMON <algorithm> <array> <chrono> <cstddef> <cstdint> <cstring> <expected> <filesystem>
    <functional> <map> <memory> <mutex> <optional> <set> <span> <sstream> <string> <string_view> <tuple>
    <unordered_map> <utility> <variant> <vector> <fmt/core.h> <fmt/format.h>)
# The Asio headers of coroutine code (for PCH arguments).
set(JOVIAD_PCH_ASIO <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp>
    <boost/asio/ip/tcp.hpp> <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp>
    <boost/asio/use_awaitable.hpp>)

# joviad_asio_coroutine_frames(<target>): GCC 12 takes Asio's coroutine frame
# allocator for a mismatched pair of new and delete in a target's coroutine
# frames; it is not, so that warning is off for targets built of coroutines.
function(joviad_asio_coroutine_frames target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
  endif()
endfunction()

# joviad_precompile_headers(<target> <headers...>): precompiles the common
# headers and the given ones for the target's C++ sources (each target its
# own, as each has its own flags and definitions). Building the precompiled
# header costs about what five small sources save, so a target of fewer than
# six sources is left as it is.
function(joviad_precompile_headers target)
  get_target_property(_sources ${target} SOURCES)
  list(FILTER _sources INCLUDE REGEX "\\.cpp$")
  list(LENGTH _sources _count)
  if(_count LESS 6)
    return()
  endif()
  set(_headers)
  foreach(_header ${JOVIAD_PCH_COMMON} ${ARGN})
    list(APPEND _headers "$<$<COMPILE_LANGUAGE:CXX>:${_header}>")
  endforeach()
  target_precompile_headers(${target} PRIVATE ${_headers})
endfunction()

# joviad_fuzz_target(<target> <sources...> DEPS <targets...>): a libFuzzer
# program, built only in fuzz builds (JOVIAD_BUILD_FUZZ, with the address and
# undefined-behaviour checks), seeded from <folder>/corpus/<target> or else
# <folder>/corpus. Its smoke test is
# added by joviad_add_fuzz_smokes once every program is known.
function(joviad_fuzz_target target)
  if(NOT JOVIAD_BUILD_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${target} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  # The test helpers' headers (the fuzz program's working folder).
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/include)
  add_dependencies(fuzz_all ${target})
  # Seeds in corpus/<target> when the folder holds several programs, else corpus.
  set(_seeds "")
  if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${target})
    set(_seeds ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${target})
  elseif(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
    set(_seeds ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
  endif()
  set_property(GLOBAL APPEND PROPERTY JOVIAD_FUZZ_PROGRAMS "${target}")
  set_property(GLOBAL PROPERTY JOVIAD_FUZZ_SEEDS_${target} "${_seeds}")
  set_property(GLOBAL PROPERTY JOVIAD_FUZZ_WORK_${target} "${CMAKE_CURRENT_BINARY_DIR}/${target}_corpus")
endfunction()

# A <target>_smoke CTest test per fuzz program: the programs share
# JOVIAD_FUZZ_SECONDS equally (at least one second each), so adding a program
# does not lengthen the smoke. Each runs from its seeds; any report fails it.
function(joviad_add_fuzz_smokes)
  get_property(_programs GLOBAL PROPERTY JOVIAD_FUZZ_PROGRAMS)
  list(LENGTH _programs _count)
  if(_count EQUAL 0)
    return()
  endif()
  math(EXPR _each "${JOVIAD_FUZZ_SECONDS} / ${_count}")
  if(_each LESS 1)
    set(_each 1)
  endif()
  foreach(target ${_programs})
    get_property(_seeds GLOBAL PROPERTY JOVIAD_FUZZ_SEEDS_${target})
    get_property(_work GLOBAL PROPERTY JOVIAD_FUZZ_WORK_${target})
    add_test(NAME ${target}_smoke
             COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
                     $<TARGET_FILE:${target}> -max_total_time=${_each}
                     -rss_limit_mb=2048 -print_final_stats=1 ${_work} ${_seeds})
    set_tests_properties(${target}_smoke PROPERTIES LABELS fuzz TIMEOUT 600
                         FIXTURES_REQUIRED ${target}_corpus_dir)
    add_test(NAME ${target}_corpus_dir COMMAND ${CMAKE_COMMAND} -E make_directory ${_work})
    set_tests_properties(${target}_corpus_dir PROPERTIES FIXTURES_SETUP ${target}_corpus_dir)
  endforeach()
endfunction()

# Adds every sub-folder of `parent` that has a CMakeLists.txt, in name order,
# so a new library, test or benchmark folder needs no edit elsewhere.
function(joviad_add_subfolders parent)
  file(GLOB _dirs LIST_DIRECTORIES true ${parent}/*)
  list(SORT _dirs)
  foreach(_dir ${_dirs})
    if(EXISTS ${_dir}/CMakeLists.txt)
      add_subdirectory(${_dir})
    endif()
  endforeach()
endfunction()
