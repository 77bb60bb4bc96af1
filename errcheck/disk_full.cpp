/*
 * Builds the physical path of a partial file from a share folder and a relative path, and judges
 * whether a file's size plus a margin exceeds the space available. A path that could leave its
 * share, or that names nothing below the folder, is refused and the caller's line left empty.
 */
#include "disk_full.h"

#include <stdlib.h>
#include <string.h>

#include "paths.h"

namespace {

// True when one of the "/"-separated components of path is exactly name.
bool Has_Component(const char* path, const char* name) {
  size_t len = strlen(name);
  for (const char* p = path;; ++p) {
    const char* end = strchr(p, '/');
    size_t n = end != nullptr ? (size_t)(end - p) : strlen(p);
    // Whole components are compared, so "..." or "a..b" does not count as "..".
    if (n == len && memcmp(p, name, len) == 0) return true;
    if (end == nullptr) return false;
    p = end;
  }
}

// True when path names something below where it starts: a component that
// is neither empty nor ".".
bool Goes_Below(const char* path) {
  for (const char* p = path;; ++p) {
    const char* end = strchr(p, '/');
    size_t n = end != nullptr ? (size_t)(end - p) : strlen(p);
    if (n > 0 && !(n == 1 && p[0] == '.')) return true;
    if (end == nullptr) return false;
    p = end;
  }
}

}  // namespace

// "/Public/photos" gives "Public". A name that does not fit becomes empty, which Partial_File_Path
// refuses; cap must be at least 1.
void Share_Name_Of(const char* folder, char* out, size_t cap) {
  const char* start = folder[0] == '/' ? folder + 1 : folder;
  const char* end = strchr(start, '/');
  size_t n = end != nullptr ? (size_t)(end - start) : strlen(start);
  if (n + 1 > cap) n = 0;
  memcpy(out, start, n);
  out[n] = '\0';
}

bool Partial_File_Path(const char* folder, const char* relative, T_LINE_& path) {
  path.Clear();
  if (relative == nullptr || folder[0] != '/') return false;
  size_t folder_len = strlen(folder);
  if (folder_len >= (size_t)SETTING_BUF_SIZE - 1) return false;
  char share[SETTING_BUF_SIZE];
  Share_Name_Of(folder, share, sizeof share);
  if (share[0] == '\0' || strcmp(share, ".") == 0 || strcmp(share, "..") == 0) return false;
  if (Has_Component(folder, "..") || Has_Component(relative, "..")) return false;
  if (!Goes_Below(relative)) return false;
  // "/Public" and "hotos/a.jpg" would meet as "/Publichotos/a.jpg", in
  // another share.
  if (folder[folder_len - 1] != '/' && relative[0] != '/') return false;
  path.Add(Volume_Dir()).Add(folder).Add(relative);
  if (!path.Ok()) {
    path.Clear();
    return false;
  }
  return true;
}

// Text without a leading number gives 0, and a number out of range gives the nearest limit.
int64_t Size_From_Text(const char* text) {
  return (int64_t)strtoll(text, nullptr, 10);
}

bool Is_Space_Short(int64_t file_size, int64_t avail) {
  int64_t needed;
  // A sum too large for 64 bits is more than could be available, so it counts as short. So does an
  // exact fit.
  if (__builtin_add_overflow(file_size, SIZE_MARGIN, &needed)) return true;
  return needed >= avail;
}
