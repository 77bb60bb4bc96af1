#include "volume_folder.h"

#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include "paths.h"

namespace {

constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int SHARE_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

bool Is_Dot_Dot(const char* name, size_t n) { return n == 2 && name[0] == '.' && name[1] == '.'; }

}  // namespace

int Open_Volume_Folder(const char* phy_path, size_t len) {
  const char* volume = Volume_Dir();
  size_t volume_len = strlen(volume);
  if (len < volume_len || memcmp(phy_path, volume, volume_len) != 0) return -1;
  if (len > volume_len && phy_path[volume_len] != '/') return -1;

  // The volume dir and each share's own entry in it are the administrator's,
  // and on many appliances a share is a link to where its data lies: both
  // are resolved. Below a share the users write, and no link is followed.
  int folder = open(volume, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const char* p = phy_path + volume_len;
  const char* end = phy_path + len;
  bool share_entry = true;
  while (folder >= 0 && p < end) {
    while (p < end && *p == '/') ++p;
    const char* stop = (const char*)memchr(p, '/', (size_t)(end - p));
    if (stop == nullptr) stop = end;
    size_t n = (size_t)(stop - p);
    if (n == 0 || (n == 1 && p[0] == '.')) {
      p = stop;
      continue;
    }
    int next = -1;
    if (!Is_Dot_Dot(p, n) && n <= NAME_MAX) {
      char name[NAME_MAX + 1];
      memcpy(name, p, n);
      name[n] = '\0';
      next = openat(folder, name, share_entry ? SHARE_FLAGS : FOLDER_FLAGS);
    }
    close(folder);
    folder = next;
    p = stop;
    share_entry = false;
  }
  return folder;
}

int Open_Volume_Parent(const char* phy_path, const char** name) {
  const char* slash = strrchr(phy_path, '/');
  if (slash == nullptr) return -1;
  const char* last = slash + 1;
  if (last[0] == '\0' || strcmp(last, ".") == 0 || strcmp(last, "..") == 0) return -1;
  int folder = Open_Volume_Folder(phy_path, (size_t)(slash - phy_path));
  if (folder >= 0) *name = last;
  return folder;
}
