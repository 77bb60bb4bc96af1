// The recorder's disk-full decision: which share to ask for free space,
// which file the failed run left behind, and whether the space suffices.
#ifndef VELLORA_ERRCHECK_DISK_FULL_H
#define VELLORA_ERRCHECK_DISK_FULL_H

#include <stddef.h>
#include <stdint.h>

#include "line.h"

// Free space a file needs beyond its own size.
constexpr int64_t SIZE_MARGIN = 10485760;
// "folder" and "last_file_size" are read into buffers of this size.
constexpr int SETTING_BUF_SIZE = 128;

// The share named by a share path: its first component, the leading "/"
// skipped (/Public/photos gives Public). Empty when there is none, or when
// it does not fit in out.
void Share_Name_Of(const char* folder, char* out, size_t cap);

// The partial file's full path, "/volume1", the folder, then the relative
// path, built only when it lies inside the sync folder by its spelling alone:
// the folder starts with "/" and names a share, neither part has a ".."
// component, the relative path adds at least one component other than "."
// below the folder, and the whole fits. Symbolic links are not looked at.
// A folder that fills its buffer may have been cut and names nothing.
// Returns false, with path cleared, when there is no such file.
bool Partial_File_Path(const char* folder, const char* relative, T_LINE_& path);

// A stored size: decimal, leading blanks and a sign allowed, reading stops
// at the first character that is no digit, no digits count 0; beyond the
// 64-bit range it stays at the range's end.
int64_t Size_From_Text(const char* text);

// True when the file's size plus the margin is not below the free bytes.
// A sum beyond the 64-bit range is more than any free space.
bool Is_Space_Short(int64_t file_size, int64_t avail);

#endif
