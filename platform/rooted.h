// The platform's own fixed places, beneath the sandbox root.
#ifndef VELLORA_PLATFORM_ROOTED_H
#define VELLORA_PLATFORM_ROOTED_H

// "/volume1": a share path appended to it gives the physical path.
const char* Platform_Volume_Dir();
// "/var/run/quessel/sessions/": the login sessions.
const char* Platform_Session_Dir();

#endif
