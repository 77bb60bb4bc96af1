// Files that must survive a power cut: written whole as a copy, synced,
// renamed over the old one, and the folder synced after, so that after a cut
// the name holds the old file or the new one, never an empty or half one.
// (A rename reaches the disk with the folder; the copy's data need not,
// unless it is synced first: some file systems then keep a rename whose
// data never came.)
#ifndef VELLORA_BASE_DURABLE_H
#define VELLORA_BASE_DURABLE_H

#include <stddef.h>

// Writes all len bytes of data to fd, going on after a short write or a
// signal. False on any failure.
bool Write_All(int fd, const void* data, size_t len);

// Puts the written copy in the folder dir in place of name: syncs and
// closes fd (the copy, open for writing), renames copy over name, then
// syncs the folder. True when name now holds the copy; on a failure before
// the rename the copy is removed and name is left as it was (fd is closed
// either way). A folder sync that fails after the rename still gives true:
// the change has happened and every reader sees it, and a writer that then
// answered "nothing changed" would say what is not so; the failure goes to
// stderr in one line instead (so does a copy that cannot be removed).
bool Commit_Copy(int dir, int fd, const char* copy, const char* name);

#endif
