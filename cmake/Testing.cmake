# Test support: GoogleTest built from Debian's sources (so the same tree serves
# the native and the 32-bit build), a staged install for whole-program tests,
# and one function to declare a test program.

if(EXISTS /usr/src/googletest/CMakeLists.txt)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set(VELLORA_GTEST GTest::gtest_main)
  set(VELLORA_GMOCK GTest::gmock)
else()
  find_package(GTest REQUIRED)
  set(VELLORA_GTEST GTest::gtest_main)
  set(VELLORA_GMOCK GTest::gmock)
endif()
include(GoogleTest)

# Whole-program tests run the installed tree: the first test stages it.
set(VELLORA_STAGE "${CMAKE_BINARY_DIR}/stage")
set(VELLORA_STAGED_APP "${VELLORA_STAGE}${CMAKE_INSTALL_PREFIX}")
add_test(NAME stage_install
  COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${VELLORA_STAGE}
          ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR})
set_tests_properties(stage_install PROPERTIES FIXTURES_SETUP staged)

# vellora_test(NAME SOURCES ... LIBS ... [STAGED])
# STAGED tests run against the staged install and wait for it.
function(vellora_test name)
  cmake_parse_arguments(T "STAGED" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} ${VELLORA_GTEST})
  target_compile_definitions(${name} PRIVATE
    VELLORA_STAGED_APP="${VELLORA_STAGED_APP}"
    VELLORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(T_STAGED)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
      PROPERTIES FIXTURES_REQUIRED staged TIMEOUT 300)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()
