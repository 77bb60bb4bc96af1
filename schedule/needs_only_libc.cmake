# vellora-schedule runs at every schedule change and needs the C library
# alone: readelf -d lists libc.so.6 as its one NEEDED entry.
#   cmake -DPROGRAM=<path> -P needs_only_libc.cmake
cmake_minimum_required(VERSION 3.20)
find_program(READELF readelf REQUIRED)
execute_process(COMMAND ${READELF} -d ${PROGRAM} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf -d ${PROGRAM} failed")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*" needed "${dynamic}")
if(NOT needed MATCHES "^\\(NEEDED\\) +Shared library: \\[libc\\.so\\.6\\]$")
  message(FATAL_ERROR "NEEDED entries other than libc.so.6 alone:\n${needed}")
endif()
