// File and folder tests, share-path mapping, removal and size.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "line.h"
#include "rooted.h"
#include "platform.h"

namespace {

// 1 when stat finds the wanted type; -2 nothing there; -1 another type;
// -3 the path cannot be examined.
int Test_Type(const char* path, mode_t type) {
  if (path == nullptr) return -3;
  struct stat st;
  if (stat(path, &st) != 0) return (errno == ENOENT || errno == ENOTDIR) ? -2 : -3;
  return (st.st_mode & S_IFMT) == type ? 1 : -1;
}

// Physical paths are handed out without a release operation and must stay
// valid until the process ends; keeping every one on a list keeps them
// reachable, so leak checkers stay quiet.
struct T_KEPT_PATH_ {
  T_KEPT_PATH_* next;
  char text[1];
};
T_KEPT_PATH_* g_kept_paths = nullptr;

char* Keep(const T_LINE_& line) {
  T_KEPT_PATH_* kept = (T_KEPT_PATH_*)malloc(sizeof(T_KEPT_PATH_) + line.Length());
  if (kept == nullptr) return nullptr;
  memcpy(kept->text, line.Text(), line.Length() + 1);
  kept->next = g_kept_paths;
  g_kept_paths = kept;
  return kept->text;
}

// A share path is "/", a share name, then sub-folders. "." and ".." would
// let it leave the share (or the volume), so no component may be either.
bool Is_Share_Path_Usable(const char* share_path) {
  if (share_path == nullptr || share_path[0] != '/' || share_path[1] == '/' ||
      share_path[1] == '\0') {
    return false;
  }
  for (const char* p = share_path + 1; *p != '\0';) {
    const char* end = strchr(p, '/');
    size_t n = end == nullptr ? strlen(p) : (size_t)(end - p);
    if ((n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.')) return false;
    p += n;
    if (*p == '/') p++;
  }
  return true;
}

}  // namespace

int Is_Folder(const char* path) { return Test_Type(path, S_IFDIR); }

int Is_Regular_File(const char* path) { return Test_Type(path, S_IFREG); }

int Check_Folder(const char* path, int* exists) {
  if (path == nullptr) return -1;
  int there = Is_Folder(path) == 1 ? 1 : 0;
  if (exists != nullptr) *exists = there;
  return 0;
}

int Check_File(const char* path) { return Is_Regular_File(path) == 1 ? 1 : 0; }

int Get_Phy_Path(const char* share_path, char** phy_path) {
  if (phy_path == nullptr || !Is_Share_Path_Usable(share_path)) return -1;
  const char* share_end = strchr(share_path + 1, '/');
  size_t share_len = share_end == nullptr ? strlen(share_path) : (size_t)(share_end - share_path);

  T_LINE_ share;
  share.Add(Platform_Volume_Dir()).Add_Bytes(share_path, share_len);
  if (!share.Ok() || Is_Folder(share.Text()) != 1) return -1;

  T_LINE_ phy;
  phy.Add(Platform_Volume_Dir()).Add(share_path);
  if (!phy.Ok()) return -1;
  char* kept = Keep(phy);
  if (kept == nullptr) return -1;
  *phy_path = kept;
  return 0;
}

int Remove_File(const char* path) {
  if (path == nullptr) return -1;
  if (unlink(path) == 0 || errno == ENOENT) return 0;
  return -1;
}

int Get_File_Size(const char* path, int64_t* size) {
  if (size == nullptr) return -1;
  *size = 0;
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0) return -1;
  *size = (int64_t)st.st_size;
  return 0;
}
