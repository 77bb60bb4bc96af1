// The folders action: what the page's folder picker shows. "/" lists the
// shares; "/<share>/<sub...>" lists the folders directly inside that one.
// Only folders that the session user may enter are listed, so the picker
// never shows a name that the user's own account could not reach, even
// though this program runs with the right to read every folder.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <queue>
#include <string>
#include <vector>

#include "account.h"
#include "json_writer.h"
#include "line.h"
#include "paths.h"
#include "replies.h"
#include "vellora.h"

namespace {

constexpr char MSG_PATH_NULL[] = "path=null";
// A folder with more entries than a page can show is cut here; the reply
// says so, and the user types the rest of the path.
constexpr size_t FOLDERS_MAX = 1000;

// ---- Who may enter what ----------------------------------------------------

// The session user as the file system sees it. A name without a system
// account is nobody in particular: it gets what every account may do.
struct T_VIEWER_ {
  bool known = false;
  uid_t uid = 0;
  std::vector<gid_t> groups;
};

T_VIEWER_ Find_Viewer(const char* user) {
  T_VIEWER_ viewer;
  T_ACCOUNT_ account;
  if (!Find_Account(user, &account)) return viewer;
  viewer.known = true;
  viewer.uid = account.uid;
  int count = 32;
  viewer.groups.resize(count);
  if (getgrouplist(user, account.gid, viewer.groups.data(), &count) < 0) {
    // count now holds the number needed.
    viewer.groups.resize(count);
    if (getgrouplist(user, account.gid, viewer.groups.data(), &count) < 0) count = 0;
  }
  viewer.groups.resize(count);
  if (std::find(viewer.groups.begin(), viewer.groups.end(), account.gid) == viewer.groups.end()) {
    viewer.groups.push_back(account.gid);
  }
  return viewer;
}

constexpr mode_t MAY_SEARCH = 1;
constexpr mode_t MAY_READ_AND_SEARCH = 5;

// The mode bits alone decide, as the kernel decides for an ordinary
// account: the owner's bits for the owner, else the group's for a member,
// else the others'. No account gets root's override: the app never acts
// for root.
bool May(const T_VIEWER_& viewer, const struct stat& st, mode_t want) {
  mode_t bits;
  if (viewer.known && st.st_uid == viewer.uid) {
    bits = (st.st_mode >> 6) & 7;
  } else if (viewer.known && std::find(viewer.groups.begin(), viewer.groups.end(), st.st_gid) !=
                                 viewer.groups.end()) {
    bits = (st.st_mode >> 3) & 7;
  } else {
    bits = st.st_mode & 7;
  }
  return (bits & want) == want;
}

// ---- Paths -----------------------------------------------------------------

// realpath without the 4096-byte buffer question: the C library allocates.
bool Real_Path(const char* path, std::string& real) {
  char* resolved = realpath(path, nullptr);
  if (resolved == nullptr) return false;
  real = resolved;
  free(resolved);
  return true;
}

bool Is_Within(const std::string& real, const std::string& share_real) {
  return real == share_real ||
         (real.size() > share_real.size() && real.compare(0, share_real.size(), share_real) == 0 &&
          real[share_real.size()] == '/');
}

// Opens the folder real, which lies within share_real (both resolved), one
// component at a time from the share down, never following a link: a
// component swapped for a link after the path was resolved makes the walk
// fail instead of leaving the share. Every folder on the way must let the
// viewer search it, the last one also read it. A descriptor, or -1.
int Open_Within(const std::string& share_real, const std::string& real, const T_VIEWER_& viewer) {
  int fd = open(share_real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t at = share_real.size();
  for (;;) {
    while (at < real.size() && real[at] == '/') at++;
    bool last = at >= real.size();
    struct stat st;
    if (fstat(fd, &st) != 0 || !May(viewer, st, last ? MAY_READ_AND_SEARCH : MAY_SEARCH)) {
      close(fd);
      return -1;
    }
    if (last) return fd;
    size_t end = real.find('/', at);
    if (end == std::string::npos) end = real.size();
    std::string name = real.substr(at, end - at);
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    if (next < 0) return -1;
    fd = next;
    at = end;
  }
}

// The folder to list. For "/" the volume, whose folders are the shares;
// otherwise the share path's folder, resolved, when it lies within its
// share and the viewer may reach it.
struct T_PLACE_ {
  int fd = -1;
  bool shares = false;      // listing the volume: its entries are the shares
  std::string real;         // the listed folder, resolved
  std::string share_real;   // its share, resolved
};

bool Find_Place(const char* path, const T_VIEWER_& viewer, T_PLACE_& place) {
  if (strcmp(path, "/") == 0) {
    place.shares = true;
    place.fd = open(Volume_Dir(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return place.fd >= 0;
  }
  char* phy = nullptr;
  if (Get_Phy_Path(path, &phy) != 0) return false;
  const char* share_end = strchr(path + 1, '/');
  size_t share_len = share_end == nullptr ? strlen(path) : (size_t)(share_end - path);
  T_LINE_ share;
  share.Add(Volume_Dir()).Add_Bytes(path, share_len);
  // A share's own entry in the volume is the administrator's, and often a
  // link to where the share's data lies: it is resolved. Everything below
  // it is the users', and is walked without following a link.
  struct stat st;
  if (!share.Ok() || stat(share.Text(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (!Real_Path(share.Text(), place.share_real) || !Real_Path(phy, place.real) ||
      !Is_Within(place.real, place.share_real)) {
    return false;
  }
  place.fd = Open_Within(place.share_real, place.real, viewer);
  return place.fd >= 0;
}

// Whether the entry name of the place is a folder that the viewer may
// enter. A link counts when it resolves to such a folder within the share.
bool Is_Listed(const T_PLACE_& place, const char* name, const T_VIEWER_& viewer) {
  if (name[0] == '.') return false;
  struct stat st;
  // The volume's entries are the shares, the administrator's: one that is
  // a link counts as the folder it leads to.
  if (fstatat(place.fd, name, &st, place.shares ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISDIR(st.st_mode)) return May(viewer, st, MAY_READ_AND_SEARCH);
  if (!S_ISLNK(st.st_mode)) return false;
  T_LINE_ link;
  link.Add(place.real.c_str()).Add("/").Add(name);
  std::string target;
  if (!link.Ok() || !Real_Path(link.Text(), target) || !Is_Within(target, place.share_real)) {
    return false;
  }
  int fd = Open_Within(place.share_real, target, viewer);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// The first FOLDERS_MAX names in byte order, and whether there were more.
// Only that many are held at a time (the largest on top, dropped when a
// smaller one comes), so a huge folder costs time but no more memory.
struct T_LISTING_ {
  std::vector<std::string> names;
  bool truncated = false;
};

bool List(T_PLACE_& place, const T_VIEWER_& viewer, T_LISTING_& listing) {
  int fd = dup(place.fd);
  DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
  if (dir == nullptr) {
    if (fd >= 0) close(fd);
    return false;
  }
  std::priority_queue<std::string> kept;
  while (struct dirent* entry = readdir(dir)) {
    if (!Is_Listed(place, entry->d_name, viewer)) continue;
    if (kept.size() < FOLDERS_MAX) {
      kept.emplace(entry->d_name);
    } else {
      listing.truncated = true;
      if (kept.top().compare(entry->d_name) > 0) {
        kept.pop();
        kept.emplace(entry->d_name);
      }
    }
  }
  closedir(dir);
  listing.names.reserve(kept.size());
  for (; !kept.empty(); kept.pop()) listing.names.push_back(kept.top());
  std::reverse(listing.names.begin(), listing.names.end());
  return true;
}

void Reply_Listing(O_APP_CGI_AGENT& agent, const char* path, const T_LISTING_& listing) {
  T_JSON_WRITER_ reply;
  reply.Begin_Object();
  reply.Bool_Member("success", true);
  reply.Str_Member("path", path);
  reply.Key("folders");
  reply.Begin_Array();
  for (const std::string& name : listing.names) reply.Str(name.c_str());
  reply.End_Array();
  if (listing.truncated) reply.Bool_Member("truncated", true);
  reply.End_Object();
  Reply_Text(agent, reply);
}

}  // namespace

int Cgi_Folders(O_APP_CGI_AGENT& agent) {
  char user[USER_NAME_MAX + 1];
  Copy_User_Name(agent, user);
  const char* path = agent.Get_Param("path");
  if (path == nullptr) {
    Reply_Message(agent, ERR_MISSING_PARAM, MSG_PATH_NULL);
    return 0;
  }
  T_VIEWER_ viewer = Find_Viewer(user);
  T_PLACE_ place;
  T_LISTING_ listing;
  bool found = Find_Place(path, viewer, place) && List(place, viewer, listing);
  if (place.fd >= 0) close(place.fd);
  if (!found) {
    Reply_Code(agent, ERR_FOLDER_UNUSABLE);
    return 0;
  }
  Reply_Listing(agent, path, listing);
  return 0;
}
