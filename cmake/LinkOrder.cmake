# Where the C++ runtime stands among a program's libraries.
#
# The platform's libraries are C++, so every program that links them loads
# libstdc++, and most of such a program's start is the dynamic loader binding
# libstdc++'s references to its own symbols (it is not linked
# -Bsymbolic). Each of those lookups walks the global scope from the program
# onwards, probing every library that comes before libstdc++: listed after
# libvellora and the four platform libraries, it costs about a sixth of a
# short run. Naming it first puts it straight after the program in that
# scope. No library of the app or the platform defines a symbol of
# libstdc++'s, so every symbol binds where it bound before; only the search
# is shorter. The platform libraries themselves are linked as the appliance
# ships them.
#
# A sanitizer's run-time must come first of all, so sanitized and fuzzing
# builds keep the default order.
function(vellora_runtime_first target)
  if(VELLORA_SANITIZE OR VELLORA_FUZZ_ACTIVE)
    return()
  endif()
  target_link_options(${target} PRIVATE
    "SHELL:-Wl,--push-state,--no-as-needed -lstdc++ -Wl,--pop-state")
endfunction()
