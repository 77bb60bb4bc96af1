# VELLORA_SANITIZE=ON: AddressSanitizer and UndefinedBehaviorSanitizer on
# every target of the tree (deliverables, platform libraries, stand-ins,
# tests, GoogleTest itself). Undefined behaviour stops the program like a
# memory fault does, so no report can scroll past a passing test.
#
# The run-time options are set for ctest as a whole (see Testing.cmake):
# the whole-program tests start the installed programs as child processes,
# which inherit them.
set(VELLORA_SANITIZE_FLAGS
    -fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
add_compile_options(${VELLORA_SANITIZE_FLAGS})
add_link_options(${VELLORA_SANITIZE_FLAGS})

# Any report ends the process with this status, so the test that ran it
# fails; 86 stands out among the programs' own statuses (0 and 255).
set(VELLORA_SANITIZER_EXITCODE 86)
set(VELLORA_ASAN_OPTIONS
    "halt_on_error=1:exitcode=${VELLORA_SANITIZER_EXITCODE}:detect_leaks=1:abort_on_error=0:strict_string_checks=1:check_initialization_order=1:detect_stack_use_after_return=1")
set(VELLORA_UBSAN_OPTIONS
    "halt_on_error=1:exitcode=${VELLORA_SANITIZER_EXITCODE}:print_stacktrace=1")
