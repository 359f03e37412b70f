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
# Discovered tests carry the label "unit" and the prefix "<folder>.", which is how a
# run selects them (a list of labels does not survive test discovery).
function(orvalcast_unit_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/${name}/*_test.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(unit_${name} ${sources})
  target_link_libraries(unit_${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(unit_${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  gtest_discover_tests(unit_${name}
    TEST_PREFIX "${name}."
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 120 LABELS unit)
endfunction()
