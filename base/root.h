// The sandbox root: every fixed path of the app and of the platform's
// stand-ins lies beneath the directory named by VELLORA_ROOT. Unset or
// empty, that is "/" and the paths are the appliance's own.
#ifndef VELLORA_BASE_ROOT_H
#define VELLORA_BASE_ROOT_H

// The root without a trailing "/" ("" for "/"). A root too long to leave
// room for the paths beneath it ends the program (status 125) rather than
// let it act on some other, shortened root.
const char* Vellora_Root();

#endif
