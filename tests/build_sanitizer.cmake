# The sanitizer build as it runs under ctest:
# 1. every program of the staged tree carries the AddressSanitizer runtime
#    and every library of it is instrumented, so nothing slipped past the flags;
# 2. a heap overflow, a signed overflow and a leak each end a program with the
#    sanitizer status under the options ctest gives every test and child.
#   cmake -DAPP=<staged app dir> -DPROBE=<probe program> -DSTATUS=86 -P build_sanitizer.cmake
cmake_minimum_required(VERSION 3.20)
find_program(READELF readelf REQUIRED)
find_program(NM nm REQUIRED)
set(failures "")

include(${CMAKE_CURRENT_LIST_DIR}/staged_elf.cmake)
staged_elf_files("${APP}" elf_files)
set(checked 0)
foreach(f IN LISTS elf_files)
  math(EXPR checked "${checked} + 1")
  execute_process(COMMAND ${NM} -D --undefined-only "${f}" OUTPUT_VARIABLE syms)
  if(NOT syms MATCHES "__asan_" OR NOT syms MATCHES "__ubsan_")
    string(APPEND failures "${f} is not built with the sanitizers\n")
  endif()
  if(f MATCHES "/bin/[^/]*$")
    execute_process(COMMAND ${READELF} -d "${f}" OUTPUT_VARIABLE dyn)
    if(NOT dyn MATCHES "libasan\\.so")
      string(APPEND failures "${f} does not load the AddressSanitizer runtime\n")
    endif()
  endif()
endforeach()
if(checked EQUAL 0)
  string(APPEND failures "no ELF file under ${APP}/bin or ${APP}/lib\n")
endif()

foreach(kind_report IN ITEMS "heap|heap-buffer-overflow" "overflow|signed integer overflow"
                             "leak|detected memory leaks")
  string(REPLACE "|" ";" pair "${kind_report}")
  list(GET pair 0 kind)
  list(GET pair 1 report)
  execute_process(COMMAND ${PROBE} ${kind} RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc STREQUAL "${STATUS}")
    string(APPEND failures "probe ${kind}: status ${rc}, not ${STATUS}\n${err}\n")
  elseif(NOT err MATCHES "${report}")
    string(APPEND failures "probe ${kind}: no \"${report}\" report\n${err}\n")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "${checked} ELF files instrumented; every probe fault ended with status ${STATUS}")
