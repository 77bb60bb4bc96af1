// The partial file that a disk-full run left in the sync folder. The sync
// folder belongs to the user, who can put a link anywhere in it, while the
// recorder may run with the right to delete any file: the file is reached
// from the volume dir one component at a time, and no link is followed.
#ifndef VELLORA_ERRCHECK_PARTIAL_FILE_H
#define VELLORA_ERRCHECK_PARTIAL_FILE_H

#include <stdint.h>

// The size of the regular file at the full path; 0 when there is none there
// (a link is not measured).
int64_t Partial_File_Size(const char* path);

// Deletes the file at the full path, unless it is a folder: a link is
// deleted itself, never what it points to.
void Remove_Partial_File(const char* path);

#endif
