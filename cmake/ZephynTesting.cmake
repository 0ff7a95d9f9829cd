find_package(GTest REQUIRED)
include(GoogleTest)

# zephyn_add_test(<name> SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS l1 l2] [RESOURCE_LOCK name])
# One GoogleTest executable; each TEST becomes one CTest test.
function(zephyn_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  if(NOT T_LABELS)
    set(T_LABELS ${name})
  endif()
  # Tests that share something fixed (a port) name it, so that CTest runs them one at a time.
  set(lock)
  if(T_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
  # Tests are listed when CTest runs, not at link time: a listing slowed by a loaded machine
  # must not fail the build.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 300
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300 ${lock}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
