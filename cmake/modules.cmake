# One static library per folder under src/, named orvalcast_<folder>.
# Sources are collected from the folder so that adding a file needs no edit here.
function(orvalcast_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/${name}/*.cpp")
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "/${ex}$")
  endforeach()
  add_library(orvalcast_${name} STATIC ${sources} "${PROJECT_SOURCE_DIR}/cmake/empty.cpp")
  target_include_directories(orvalcast_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(orvalcast_${name} PUBLIC ${ARG_DEPS})
endfunction()

# One GoogleTest executable per folder under tests/, registered test by test.
# Discovered tests carry the prefix "<folder>." and the labels "unit", "<folder>" and
# any given with LABELS ("threads": also built and run under ThreadSanitizer).
function(orvalcast_unit_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/${name}/*_test.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(unit_${name} ${sources})
  target_link_libraries(unit_${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(unit_${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  orvalcast_discover_unit_tests(unit_${name} "${name}." unit ${name} ${ARG_LABELS})
  if("threads" IN_LIST ARG_LABELS AND TARGET threads_tests)
    add_dependencies(threads_tests unit_${name})
  endif()
endfunction()

# Registers the GoogleTest cases of target under prefix, each with the labels given.
# The labels are not passed through gtest_discover_tests' PROPERTIES: it flattens a
# list there, so "unit;recv" arrives as LABELS unit plus a stray argument and only
# "unit" sticks. Instead a file that ctest reads after the discovered tests sets
# them on the names discovery listed.
function(orvalcast_discover_unit_tests target prefix)
  set(labels ${ARGN})
  gtest_discover_tests(${target}
    TEST_PREFIX "${prefix}"
    TEST_LIST ${target}_TESTS
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 120)
  set(label_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
  file(CONFIGURE OUTPUT "${label_file}" CONTENT
    "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n"
    @ONLY)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${label_file}")
endfunction()
