# A program or library of the app's that needs the C library alone: no C++
# run-time, no platform library at load time (readelf -d lists libc.so.6,
# and libdl.so.2 where the C library keeps dlopen apart). libvellora,
# vellora-schedule and vellora-turn are such.
#   cmake -DPROGRAM=<path> -P needs_only_libc.cmake
# or include()d with PROGRAM set.
cmake_minimum_required(VERSION 3.20)
find_program(READELF readelf REQUIRED)
execute_process(COMMAND ${READELF} -d ${PROGRAM} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf -d ${PROGRAM} failed")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*" needed "${dynamic}")
foreach(entry IN LISTS needed)
  if(NOT entry MATCHES "\\[(libc\\.so\\.6|libdl\\.so\\.2)\\]$")
    message(FATAL_ERROR "a NEEDED entry other than the C library: ${entry}")
  endif()
endforeach()
message(STATUS "${PROGRAM}: ${needed}")
