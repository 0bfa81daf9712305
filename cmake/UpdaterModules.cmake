# One module = one .h/.cpp pair = one test file with the same stem.
#
# updater_library(NAME target TESTDIR dir-under-tests [SHARED] MODULES m1 m2 ... [LINKS ...] [PUBLIC_LINKS ...])
#   builds a static library (SHARED: a shared one and its static twin <target>_internal) from
#   <module>.cpp of the current folder and records, for the test tree, which modules it holds.
#   Each folder is one library target; PRIVATE links keep edges the design does not draw out of
#   reach.
function(updater_library)
  cmake_parse_arguments(A "SHARED" "NAME;TESTDIR" "MODULES;LINKS;PUBLIC_LINKS" ${ARGN})
  set(sources)
  foreach(m IN LISTS A_MODULES)
    list(APPEND sources ${CMAKE_CURRENT_SOURCE_DIR}/${m}.cpp)
  endforeach()
  if(A_SHARED)
    # One compilation, two libraries. The shared one exports only the declarations its public
    # headers mark (everything is compiled hidden otherwise), so programs cannot come to rely on
    # its internals; <target>_internal, static, gives this project's tool, tests and fuzz targets
    # the internals as well.
    add_library(${A_NAME}_objects OBJECT ${sources})
    set_target_properties(${A_NAME}_objects PROPERTIES POSITION_INDEPENDENT_CODE ON
      CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    add_library(${A_NAME}_internal STATIC $<TARGET_OBJECTS:${A_NAME}_objects>)
    add_library(${A_NAME} SHARED $<TARGET_OBJECTS:${A_NAME}_objects>)
    set(targets ${A_NAME}_objects ${A_NAME}_internal ${A_NAME})
  else()
    add_library(${A_NAME} STATIC ${sources})
    set(targets ${A_NAME})
  endif()
  foreach(target IN LISTS targets)
    target_include_directories(${target} PUBLIC
      $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}> $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
    target_link_libraries(${target} PUBLIC ${A_PUBLIC_LINKS} PRIVATE ${A_LINKS})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY UPDATER_TEST_GROUPS ${A_NAME})
  set_property(GLOBAL PROPERTY UPDATER_MODULES_${A_NAME} ${A_MODULES})
  set_property(GLOBAL PROPERTY UPDATER_TESTDIR_${A_NAME} ${A_TESTDIR})
endfunction()

# updater_test_code(target)
#   test code is compiled unoptimised with line tables only (except in a Debug build, which keeps
#   its full debug information): what the tests check is the code they link, which keeps its own
#   flags, and the test programs, most of the build, then compile in about half the time. The
#   sanitizers instrument test code as before; their reports still name file and line. The C
#   library fortifies only optimised code, so test code goes without.
function(updater_test_code target)
  target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O0 -g1 -U_FORTIFY_SOURCE>)
endfunction()

# updater_test_program(target)
#   the settings every GoogleTest program shares: its code compiled as test code, and the
#   GoogleTest headers precompiled once per program when UPDATER_PCH is on.
function(updater_test_program target)
  updater_test_code(${target})
  if(UPDATER_PCH)
    target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endfunction()

# updater_unit_tests(LIBRARY target [THREADED] [EXTRA sources...] [LINKS ...])
#   builds one test executable test_<target> from tests/<dir>/<module>_test.cpp for every module of
#   the library, noting a module without a test file. THREADED labels the tests "threaded": the
#   ThreadSanitizer run (./run test tsan) builds (target threaded_tests) and runs exactly those.
function(updater_unit_tests)
  cmake_parse_arguments(A "THREADED" "LIBRARY" "EXTRA;LINKS" ${ARGN})
  get_property(modules GLOBAL PROPERTY UPDATER_MODULES_${A_LIBRARY})
  get_property(testdir GLOBAL PROPERTY UPDATER_TESTDIR_${A_LIBRARY})
  set(sources ${A_EXTRA})
  foreach(m IN LISTS modules)
    set(f ${PROJECT_SOURCE_DIR}/tests/${testdir}/${m}_test.cpp)
    if(EXISTS ${f})
      list(APPEND sources ${f})
    else()
      message(STATUS "module ${testdir}/${m} has no test file")
    endif()
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_executable(test_${A_LIBRARY} ${sources})
  set(library ${A_LIBRARY})
  if(TARGET ${A_LIBRARY}_internal)
    set(library ${A_LIBRARY}_internal)  # the unit tests reach the internals too
  endif()
  target_link_libraries(test_${A_LIBRARY} PRIVATE ${library} ${A_LINKS} test_support GTest::gtest GTest::gmock GTest::gtest_main)
  updater_test_program(test_${A_LIBRARY})
  set(labels)
  if(A_THREADED)
    set(labels threaded)
    add_dependencies(threaded_tests test_${A_LIBRARY})
  endif()
  gtest_discover_tests(test_${A_LIBRARY} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS "${labels}")
endfunction()
