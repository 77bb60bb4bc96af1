# libvellora needs the C library alone: readelf -d lists libc.so.6 as its
# one NEEDED entry, every undefined symbol but the two platform operations
# comes from glibc, and the seven operations are exported.
#   cmake -DLIB=<path of libvellora.so> -P links_only_libc.cmake
cmake_minimum_required(VERSION 3.20)
find_program(NM nm REQUIRED)
set(PROGRAM ${LIB})
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/needs_only_libc.cmake)
# The library takes nothing from libdl either.
if(NOT needed MATCHES "^\\(NEEDED\\) +Shared library: \\[libc\\.so\\.6\\]$")
  message(FATAL_ERROR "NEEDED entries other than libc.so.6 alone:\n${needed}")
endif()

execute_process(COMMAND ${NM} -D --undefined-only ${LIB} OUTPUT_VARIABLE undefined)
string(REPLACE "\n" ";" undefined "${undefined}")
set(platform _Z15Execute_CommandRiPKcz _Z9Is_FolderPKc)
set(bound "")
foreach(line IN LISTS undefined)
  string(REGEX REPLACE "^ *[wUv] +" "" symbol "${line}")
  if(symbol STREQUAL "" OR symbol MATCHES "@GLIBC_" OR line MATCHES "^ *w ")
    continue()
  endif()
  if(symbol IN_LIST platform)
    list(APPEND bound ${symbol})
  else()
    message(FATAL_ERROR "undefined symbol from outside the C library: ${symbol}")
  endif()
endforeach()
foreach(symbol IN LISTS platform)
  if(NOT symbol IN_LIST bound)
    message(FATAL_ERROR "${symbol} is not left for the loading program to bind")
  endif()
endforeach()

execute_process(COMMAND ${NM} -D --defined-only ${LIB} OUTPUT_VARIABLE defined)
foreach(symbol _Z25Create_User_Config_FolderPKc _Z15Is_Folder_EmptyPKc _Z13Is_Grive_IdlePKc
               _Z21Add_Grive_To_CrontabePKcS0_S0_ _Z23Del_Grive_From_CrontabePKc
               _Z11Start_GrivePKcS0_S0_ _Z10Stop_GrivePKc)
  if(NOT defined MATCHES " T ${symbol}\n")
    message(FATAL_ERROR "${symbol} is not exported")
  endif()
endforeach()
message(STATUS "libc.so.6 is the one NEEDED entry; ${bound} bound at load time")
