# movra_library(<target> <dir> [DEPS ...]): a library from <dir>/src/**/*.cpp with public
# headers in <dir>/include. New sources are picked up without touching CMake files.
function(movra_library target dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/src/*.cpp)
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${dir}/include PRIVATE ${dir}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

# movra_tests(<target> <dir> [DEPS ...]): one GoogleTest program from <dir>/*.cpp (recursive),
# each test registered with CTest when the tests run, not at build time.
function(movra_tests target dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${dir})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE MOVRA_TEST_DATA_DIR="${dir}/data")
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120)
endfunction()
