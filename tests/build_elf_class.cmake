# Every program and library in the staged tree's bin/ and lib/ is machine code
# of the class the build targets, as `file` reports it. Shell scripts (the
# stand-in scripts) are text and are left out; the deliverables and the
# platform libraries must be there.
#
# With WIDE_FILE_ABI (the 32-bit build) none of them may call a C library
# function in its 32-bit-offset or 32-bit-time form: one translation unit
# built without _FILE_OFFSET_BITS=64 and _TIME_BITS=64 fails stat on a file
# over 2 GiB or dated past 2038, or cuts a size to 32 bits.
#   cmake -DAPP=<staged app dir> -DEXPECT="ELF 32-bit LSB;Intel 80386"
#         [-DWIDE_FILE_ABI=ON] -P build_elf_class.cmake
cmake_minimum_required(VERSION 3.20)
find_program(FILE_TOOL file REQUIRED)
find_program(NM nm REQUIRED)

# Their wide forms are open64, stat -> __stat64_time64, time -> __time64 ...
set(narrow_offset open openat creat fopen freopen tmpfile lseek pread pwrite
    truncate ftruncate fseeko ftello fgetpos fsetpos stat fstat lstat fstatat
    statfs fstatfs statvfs fstatvfs readdir readdir_r scandir alphasort mkstemp
    mkostemp mkstemps mmap glob ftw nftw posix_fallocate lockf fcntl
    __xstat __fxstat __lxstat __fxstatat)
set(narrow_time stat64 fstat64 lstat64 fstatat64 fcntl64 ioctl time utime utimes
    utimensat futimens clock_gettime clock_getres clock_nanosleep gettimeofday
    nanosleep localtime localtime_r gmtime gmtime_r mktime timegm ctime ctime_r
    difftime select pselect ppoll wait3 wait4 getrusage setitimer getitimer)

set(required bin/vellora-cgi bin/vellora-errcheck bin/vellora-service
    lib/libvellora.so lib/libcgi.so lib/libgeneral.so lib/libservice.so lib/libquessel.so)
set(failures "")
foreach(r IN LISTS required)
  if(NOT EXISTS "${APP}/${r}")
    string(APPEND failures "missing from the staged tree: ${r}\n")
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/staged_elf.cmake)
staged_elf_files("${APP}" elf_files)
set(checked 0)
foreach(f IN LISTS elf_files)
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
  if(WIDE_FILE_ABI)
    execute_process(COMMAND ${NM} -D --undefined-only "${f}" OUTPUT_VARIABLE syms)
    string(REGEX MATCHALL "[^ \n]+\n" syms "${syms}")
    foreach(sym IN LISTS syms)
      string(REGEX REPLACE "@.*|\n" "" sym "${sym}")
      if(sym IN_LIST narrow_offset OR sym IN_LIST narrow_time)
        string(APPEND failures "${f} calls ${sym}, the 32-bit offset or time form\n")
      endif()
    endforeach()
  endif()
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
