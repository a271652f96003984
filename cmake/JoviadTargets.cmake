# Helpers that give every library the same shape:
#   <dir>/include/<name>/   public headers
#   <dir>/src/              sources (*.cpp, *.c)
#   <dir>/tests/            GoogleTest sources, one test program per library
#
# joviad_library(<target> [NAMESPACE_DIR <dir>] [DEPS <targets...>] [PRIVATE_DEPS <targets...>]
#                [PCH <headers...>])
function(joviad_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;PCH;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  if(_srcs)
    add_library(${target} STATIC ${_srcs})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    if(ARG_PCH)
      target_precompile_headers(${target} PRIVATE ${ARG_PCH})
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  if(JOVIAD_BUILD_TESTS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    joviad_tests(${target}_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests DEPS ${target} ${ARG_TEST_DEPS})
  endif()
endfunction()

# joviad_tests(<target> <folder> DEPS <targets...>): one GoogleTest program from
# every *.cpp in <folder>, registered with CTest test by test.
function(joviad_tests target folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _tsrcs CONFIGURE_DEPENDS ${folder}/*.cpp)
  if(NOT _tsrcs)
    return()
  endif()
  add_executable(${target} ${_tsrcs})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${target} PRIVATE ${folder})
  target_compile_definitions(${target} PRIVATE JOVIAD_TEST_DATA_DIR="${folder}/data"
                                               JOVIAD_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
endfunction()
