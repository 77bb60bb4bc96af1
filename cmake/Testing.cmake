# Test support: GoogleTest built from Debian's sources (so the same tree serves
# the native and the 32-bit build), a staged install for whole-program tests,
# and one function to declare a test program.

if(EXISTS /usr/src/googletest/CMakeLists.txt)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set(VELLORA_GTEST GTest::gtest_main)
else()
  find_package(GTest REQUIRED)
  set(VELLORA_GTEST GTest::gtest_main)
endif()
include(GoogleTest)

# The test programs' own code (the cases, the sandbox, GoogleTest) is built
# without optimization, whatever the build type: it starts programs and
# compares texts, and optimizing it took most of a build's time. The code
# under test (the app's libraries and programs, the stand-ins) keeps the
# build type's options. Appended last, so this -O wins.
set(VELLORA_HARNESS_OPTIONS -O0)
foreach(t gtest gtest_main)
  if(TARGET ${t})
    target_compile_options(${t} PRIVATE ${VELLORA_HARNESS_OPTIONS})
  endif()
endforeach()

# GoogleTest's header is parsed once a build, not once a test source: every
# test program takes it precompiled from this target (vellora_test). The
# sources still include it themselves and are compiled with every warning.
# A program itself (with no cases), so that the header is made with the
# test programs' own flags (-fPIE, not a library's -fPIC).
add_executable(vellora_gtest_pch ${PROJECT_SOURCE_DIR}/cmake/gtest_pch.cpp)
target_link_libraries(vellora_gtest_pch PRIVATE ${VELLORA_GTEST})
target_precompile_headers(vellora_gtest_pch PRIVATE <gtest/gtest.h>)
target_compile_options(vellora_gtest_pch PRIVATE ${VELLORA_HARNESS_OPTIONS})

# vellora_figures(NAME SOURCES ... LIBS ...): a program that prints figures
# (a benchmark), never a test. Builds made only to be tested leave them out
# (VELLORA_FIGURES OFF: the test command's i686 and sanitizer builds).
option(VELLORA_FIGURES "Build the programs that print figures" ON)
function(vellora_figures name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(VELLORA_FIGURES)
    add_executable(${name} ${F_SOURCES})
    target_link_libraries(${name} PRIVATE ${F_LIBS})
  endif()
endfunction()

# The sanitizer options hold for the whole ctest run, not per test: the
# whole-program tests start installed programs, stand-ins and shell scripts
# that inherit ctest's environment. This file is read by ctest itself.
if(VELLORA_SANITIZE)
  file(WRITE ${CMAKE_BINARY_DIR}/sanitizer_env.cmake
    "set(ENV{ASAN_OPTIONS} \"${VELLORA_ASAN_OPTIONS}\")\n"
    "set(ENV{UBSAN_OPTIONS} \"${VELLORA_UBSAN_OPTIONS}\")\n")
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY
    TEST_INCLUDE_FILES ${CMAKE_BINARY_DIR}/sanitizer_env.cmake)
endif()

# Whole-program tests run the installed tree: the first test stages it.
set(VELLORA_STAGE "${CMAKE_BINARY_DIR}/stage")
set(VELLORA_STAGED_APP "${VELLORA_STAGE}${CMAKE_INSTALL_PREFIX}")
add_test(NAME stage_install
  COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${VELLORA_STAGE}
          ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR})
set_tests_properties(stage_install PROPERTIES FIXTURES_SETUP staged)

# vellora_test(NAME SOURCES ... LIBS ... [STAGED] [TIMEOUT S] [LABELS L...]
#              [PROPERTIES P V...] [CASES FILTER CASE_PROPERTIES P V...]
#              [LABEL_CASES FILTER L])
# STAGED tests run against the staged install and wait for it. LABELS mark
# every test of the program, and PROPERTIES are further ctest properties of
# every test (RESOURCE_LOCK system_users for one that makes accounts, say).
# CASE_PROPERTIES hold only for the cases that the GoogleTest filter CASES
# picks; LABEL_CASES FILTER L is CASES FILTER CASE_PROPERTIES LABELS L.
# tools/test-all selects or leaves out tests by these labels ("waits": cases
# that sit out a bounded wait on purpose, "load": the stress run, "queue":
# the pass queue), for builds where they would prove nothing new.
function(vellora_test name)
  cmake_parse_arguments(T "STAGED" "TIMEOUT;CASES"
                        "SOURCES;LIBS;LABELS;PROPERTIES;CASE_PROPERTIES;LABEL_CASES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} ${VELLORA_GTEST})
  target_precompile_headers(${name} REUSE_FROM vellora_gtest_pch)
  target_compile_options(${name} PRIVATE ${VELLORA_HARNESS_OPTIONS})
  target_compile_definitions(${name} PRIVATE
    VELLORA_STAGED_APP="${VELLORA_STAGED_APP}"
    VELLORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${T_TIMEOUT} ${T_PROPERTIES})
  if(T_STAGED)
    list(APPEND props FIXTURES_REQUIRED staged)
  endif()
  if(T_LABELS)
    list(APPEND props LABELS ${T_LABELS})
  endif()
  if(T_LABEL_CASES)
    list(GET T_LABEL_CASES 0 T_CASES)
    list(GET T_LABEL_CASES 1 label)
    set(T_CASE_PROPERTIES LABELS ${label})
  endif()
  if(T_CASES)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${T_CASES}"
      PROPERTIES ${props})
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "${T_CASES}"
      PROPERTIES ${props} ${T_CASE_PROPERTIES})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  endif()
endfunction()

# The build itself: every program and library of the staged tree is code for
# the target the build was configured for (i386 in the 32-bit build).
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(VELLORA_ELF_EXPECT "ELF 32-bit LSB" "Intel 80386")
  set(VELLORA_WIDE_FILE_ABI ON)
else()
  set(VELLORA_ELF_EXPECT "ELF 64-bit LSB" "x86-64")
  set(VELLORA_WIDE_FILE_ABI OFF)
endif()
add_test(NAME build_elf_class
  COMMAND ${CMAKE_COMMAND}
          "-DAPP=${VELLORA_STAGED_APP}"
          "-DEXPECT=${VELLORA_ELF_EXPECT}"
          "-DWIDE_FILE_ABI=${VELLORA_WIDE_FILE_ABI}"
          -P ${PROJECT_SOURCE_DIR}/tests/build_elf_class.cmake)
set_tests_properties(build_elf_class PROPERTIES FIXTURES_REQUIRED staged LABELS build)

if(VELLORA_SANITIZE)
  add_executable(build_sanitizer_probe ${PROJECT_SOURCE_DIR}/tests/build_sanitizer_probe.cpp)
  add_test(NAME build_sanitizer
    COMMAND ${CMAKE_COMMAND}
            "-DAPP=${VELLORA_STAGED_APP}"
            "-DPROBE=$<TARGET_FILE:build_sanitizer_probe>"
            "-DSTATUS=${VELLORA_SANITIZER_EXITCODE}"
            -P ${PROJECT_SOURCE_DIR}/tests/build_sanitizer.cmake)
  set_tests_properties(build_sanitizer PROPERTIES FIXTURES_REQUIRED staged LABELS build)
endif()
