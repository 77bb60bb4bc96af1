# Every program and library in the staged tree's bin/ and lib/ is machine code
# of the class the build targets, as `file` reports it. Shell scripts (the
# stand-in scripts) are text and are left out; the deliverables and the
# platform libraries must be there.
#   cmake -DAPP=<staged app dir> -DEXPECT="ELF 32-bit LSB;Intel 80386" -P build_elf_class.cmake
find_program(FILE_TOOL file REQUIRED)

set(required bin/vellora-cgi bin/vellora-errcheck bin/vellora-service
    lib/libvellora.so lib/libcgi.so lib/libgeneral.so lib/libservice.so lib/libquessel.so)
set(failures "")
foreach(r IN LISTS required)
  if(NOT EXISTS "${APP}/${r}")
    string(APPEND failures "missing from the staged tree: ${r}\n")
  endif()
endforeach()

file(GLOB_RECURSE candidates LIST_DIRECTORIES false "${APP}/bin/*" "${APP}/lib/*")
set(checked 0)
foreach(f IN LISTS candidates)
  if(IS_SYMLINK "${f}")
    continue()
  endif()
  file(READ "${f}" magic HEX LIMIT 4)
  if(NOT magic STREQUAL "7f454c46")
    continue()
  endif()
  execute_process(COMMAND ${FILE_TOOL} -b "${f}" OUTPUT_VARIABLE what
                  RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    string(APPEND failures "file failed on ${f}\n")
    continue()
  endif()
  foreach(e IN LISTS EXPECT)
    string(FIND "${what}" "${e}" at)
    if(at EQUAL -1)
      string(APPEND failures "${f}: \"${what}\" lacks \"${e}\"\n")
    endif()
  endforeach()
  math(EXPR checked "${checked} + 1")
  message(STATUS "${f}: ${what}")
endforeach()

if(checked EQUAL 0)
  string(APPEND failures "no ELF file under ${APP}/bin or ${APP}/lib\n")
endif()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "${checked} ELF files are ${EXPECT}")
