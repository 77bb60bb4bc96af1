// Whether an appliance user may enter a folder of a share.
//
// The programs run as root, while the shares' folders belong to their users:
// root must not open for a user, or tell a user anything about, a folder
// that the user's own account could not reach. A folder is judged the way the
// kernel judges the user's account, by its mode bits, on every folder of the
// way from the share down; root's override counts for nobody.
#ifndef VELLORA_COMMON_MAY_ENTER_H
#define VELLORA_COMMON_MAY_ENTER_H

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

// Groups beyond this many are not looked at: a user in more groups may be
// refused a folder that one of them opens, never given one.
constexpr int VIEWER_GROUPS_MAX = 256;

// The user as the file system sees it. A name without a system account is
// nobody in particular: it gets what every account may do.
struct T_VIEWER_ {
  bool known;
  uid_t uid;
  int n_groups;
  gid_t groups[VIEWER_GROUPS_MAX];
};

void Find_Viewer(const char* user, T_VIEWER_* viewer);

constexpr mode_t MAY_SEARCH = 1;
constexpr mode_t MAY_READ_AND_SEARCH = 5;

// The owner's bits for the owner, else the group's for a member, else the
// others'.
bool May(const T_VIEWER_& viewer, const struct stat& st, mode_t want);

// Opens the folder name inside the open folder dir without following a
// link, and only when the viewer may search it (want MAY_SEARCH, a folder on
// the way) or also read it (MAY_READ_AND_SEARCH, the folder itself). -1
// otherwise, with errno ELOOP or ENOTDIR when name is a link.
int Enter_As(const T_VIEWER_& viewer, int dir, const char* name, mode_t want);

// Opens the share that the first len bytes of phy_path name (the volume dir
// and one name) as the viewer, with want as above. The volume dir and the
// share's own entry are the administrator's.
int Open_Share_As(const T_VIEWER_& viewer, const char* phy_path, size_t len, mode_t want);

// Opens the folder phy_path, a physical path below the volume dir, when the
// viewer may enter it: every folder from the share down may be searched, the
// last also read, and none below the share's entry is a link. -1 otherwise,
// as for a missing folder.
int Open_Folder_As(const T_VIEWER_& viewer, const char* phy_path);

#endif
