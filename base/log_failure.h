// One line on stderr for a failed call that its caller cannot answer (a
// cleanup, a tightening the next run tries again): dropped silently, a
// failing disk or a wrong owner would never be seen.
#ifndef VELLORA_BASE_LOG_FAILURE_H
#define VELLORA_BASE_LOG_FAILURE_H

// Writes "vellora: <what> <name>: <errno's text>" and a newline to stderr in
// one write, errno as it is at the call (kept unchanged for the caller).
// name may be null.
void Log_Failure(const char* what, const char* name);

#endif
