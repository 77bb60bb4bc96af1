/*
 * Writes one line to standard error; a failed write is ignored.
 */
#include "note.h"

#include <stdio.h>

void Note_Failure(const char* user, const char* what) {
  fprintf(stderr, "vellora-cgi: %s: %s\n", user, what);
}
