/*
 * Turns a user name into ids and groups, then opens folders with the program's own rights and
 * hands back a descriptor only if the mode bits would let that user in. Find_Viewer has to fill
 * the viewer before the other calls use it. A path is walked one folder at a time, each opened
 * relative to the one before and judged before the next.
 */
#include "may_enter.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include "account.h"
#include "paths.h"
#include "volume_folder.h"

void Find_Viewer(const char* user, T_VIEWER_* viewer) {
  viewer->known = false;
  viewer->uid = 0;
  viewer->n_groups = 0;
  T_ACCOUNT_ account;
  if (!Find_Account(user, &account)) return;
  viewer->known = true;
  viewer->uid = account.uid;
  int count = VIEWER_GROUPS_MAX;
  // Over the cap, the first VIEWER_GROUPS_MAX are kept.
  if (getgrouplist(user, account.gid, viewer->groups, &count) < 0) count = VIEWER_GROUPS_MAX;
  viewer->n_groups = count < 0 ? 0 : count;
  bool has_primary = false;
  for (int i = 0; i < viewer->n_groups; ++i) has_primary |= viewer->groups[i] == account.gid;
  if (!has_primary) {
    // With the list full, its last group gives way to the primary one, so the count never passes
    // the cap.
    if (viewer->n_groups == VIEWER_GROUPS_MAX) viewer->n_groups--;
    viewer->groups[viewer->n_groups++] = account.gid;
  }
}

bool May(const T_VIEWER_& viewer, const struct stat& st, mode_t want) {
  mode_t bits = st.st_mode & 7;
  if (viewer.known && st.st_uid == viewer.uid) {
    // Only one class of bits counts: with mode 0077 the owner is refused, though others may enter.
    bits = (st.st_mode >> 6) & 7;
  } else if (viewer.known) {
    for (int i = 0; i < viewer.n_groups; ++i) {
      if (viewer.groups[i] == st.st_gid) {
        bits = (st.st_mode >> 3) & 7;
        break;
      }
    }
  }
  return (bits & want) == want;
}

namespace {

// The descriptor when the viewer may, else closed and -1.
int Keep_If_May(const T_VIEWER_& viewer, int fd, mode_t want) {
  if (fd < 0) return -1;
  struct stat st;
  // Judged through the open descriptor, so a rename after the open cannot swap in another folder.
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && May(viewer, st, want)) return fd;
  close(fd);
  errno = EACCES;
  return -1;
}

}  // namespace

int Enter_As(const T_VIEWER_& viewer, int dir, const char* name, mode_t want) {
  int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return Keep_If_May(viewer, fd, want);
}

int Open_Share_As(const T_VIEWER_& viewer, const char* phy_path, size_t len, mode_t want) {
  return Keep_If_May(viewer, Open_Volume_Folder(phy_path, len), want);
}

int Open_Folder_As(const T_VIEWER_& viewer, const char* phy_path) {
  const char* volume = Volume_Dir();
  size_t volume_len = strlen(volume);
  // The slash test keeps a volume dir /v from matching /vx/a.
  if (strncmp(phy_path, volume, volume_len) != 0 || phy_path[volume_len] != '/') return -1;
  const char* share = phy_path + volume_len + 1;
  const char* p = share + strcspn(share, "/");
  if (p == share) return -1;
  while (*p == '/') ++p;
  // For /v/s/a/b the length is 4 (/v/s) and p stands at a/b, so the share needs search only.
  int folder = Open_Share_As(viewer, phy_path, (size_t)(share + strcspn(share, "/") - phy_path),
                             *p == '\0' ? MAY_READ_AND_SEARCH : MAY_SEARCH);
  while (folder >= 0 && *p != '\0') {
    size_t n = strcspn(p, "/");
    const char* rest = p + n;
    while (*rest == '/') ++rest;
    char name[NAME_MAX + 1];
    int next = -1;
    if (n <= NAME_MAX && !(n == 2 && p[0] == '.' && p[1] == '.')) {
      memcpy(name, p, n);
      name[n] = '\0';
      // "." stays where it is, and is judged again as the folder it names.
      next = Enter_As(viewer, folder, name, *rest == '\0' ? MAY_READ_AND_SEARCH : MAY_SEARCH);
    }
    // The parent is closed once the next folder is open; a refusal leaves -1, which ends the walk.
    close(folder);
    folder = next;
    p = rest;
  }
  return folder;
}
