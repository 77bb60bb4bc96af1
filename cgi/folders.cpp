// The folders action: what the page's folder picker shows. "/" lists the
// shares; "/<share>/<sub...>" lists the folders directly inside that one.
// Only folders that the session user may enter are listed, so the picker
// never shows a name that the user's own account could not reach, even
// though this program runs with the right to read every folder.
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
#include "dir_entries.h"
#include "json_writer.h"
#include "line.h"
#include "may_enter.h"
#include "paths.h"
#include "replies.h"
#include "vellora.h"

namespace {

constexpr char MSG_PATH_NULL[] = "path=null";
// A folder with more entries than a page can show is cut here; the reply
// says so, and the user types the rest of the path.
constexpr size_t FOLDERS_MAX = 1000;

// ---- Walking a share as the user would --------------------------------------
//
// Root opens a share's folders for the user one component at a time from
// the share's descriptor, never following a link on its own: a link is read
// and its text walked in turn, relative to the folder that holds it, so that
// every folder it passes through is judged, not only where it ends. A link
// through a folder that the user may not search ("../private/NAME/../..")
// ends there, whether NAME exists or not, and tells nothing of it.
//
// Users can make trees of any depth and links that lead through them again
// and again; one request walks at most WALK_COMPONENTS_MAX components and
// reads at most WALK_LINKS_MAX links. What lies beyond is not listed, and the
// reply says the listing was cut.
constexpr int WALK_COMPONENTS_MAX = 4096;
constexpr int WALK_LINKS_MAX = 1000;
// One walk follows at most this many links, as the kernel does: a loop ends
// as an unusable link, not as a spent request.
constexpr int LINKS_PER_WALK_MAX = 40;

struct T_BUDGET_ {
  int components = WALK_COMPONENTS_MAX;
  int links = WALK_LINKS_MAX;
  bool spent = false;
};

// A share open for the user, and where its absolute links may point to.
struct T_SHARE_ {
  int fd = -1;
  std::string entry;  // the volume dir and the share's name
};

class T_WALKER_ {
 public:
  T_WALKER_(const T_VIEWER_& viewer, const T_SHARE_& share, T_BUDGET_& budget)
      : m_viewer(viewer), m_share(share), m_budget(budget) {}

  // Walks path from the folder fd (taken over) at names below the share.
  // The folder it ends at, open, when the user may list it, with names
  // telling where it is; -1 otherwise.
  int Walk(std::vector<std::string>& names, int fd, const std::string& path) {
    // The texts still to walk: the path, and above it every link met on the
    // way, each with how far it has been walked.
    std::vector<std::pair<std::string, size_t>> texts = {{path, 0}};
    int links = 0;
    while (fd >= 0 && !texts.empty()) {
      std::string& text = texts.back().first;
      size_t& at = texts.back().second;
      if (at >= text.size()) {
        texts.pop_back();
        continue;
      }
      if (at == 0 && text[0] == '/') {
        fd = Restart_At_Share(names, fd, text, at);
        continue;
      }
      size_t end = text.find('/', at);
      if (end == std::string::npos) end = text.size();
      std::string name = text.substr(at, end - at);
      at = end;
      while (at < text.size() && text[at] == '/') at++;
      if (name.empty() || name == ".") continue;
      if (name == "..") {
        fd = Up(names, fd);
        continue;
      }
      if (!Take(m_budget.components)) return Fail(fd);
      int next = Enter_As(m_viewer, fd, name.c_str(), MAY_SEARCH);
      if (next >= 0) {
        close(fd);
        fd = next;
        names.push_back(name);
        continue;
      }
      std::string target;
      if (++links > LINKS_PER_WALK_MAX || !Take(m_budget.links) || !Read_Link(fd, name, target)) {
        return Fail(fd);
      }
      texts.emplace_back(target, 0);
    }
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !May(m_viewer, st, MAY_READ_AND_SEARCH)) return Fail(fd);
    return fd;
  }

 private:
  bool Take(int& left) {
    if (left > 0) {
      left--;
      return true;
    }
    m_budget.spent = true;
    return false;
  }

  int Fail(int fd) {
    if (fd >= 0) close(fd);
    return -1;
  }

  // The link's text, when name is a link.
  bool Read_Link(int dir, const std::string& name, std::string& target) {
    struct stat st;
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
      return false;
    }
    char buf[PATH_BUF_SIZE];
    ssize_t n = readlinkat(dir, name.c_str(), buf, sizeof buf);
    if (n <= 0 || (size_t)n >= sizeof buf) return false;
    target.assign(buf, (size_t)n);
    return true;
  }

  // The folder above: walked to again from the share, so that it is the one
  // the names say, not whatever holds this folder by now.
  int Up(std::vector<std::string>& names, int fd) {
    close(fd);
    if (names.empty()) return -1;  // out of the share
    names.pop_back();
    int at = dup(m_share.fd);
    for (const std::string& name : names) {
      if (at < 0 || !Take(m_budget.components)) return Fail(at);
      int next = Enter_As(m_viewer, at, name.c_str(), MAY_SEARCH);
      close(at);
      at = next;
    }
    return at;
  }

  // An absolute link counts only when it points into the share itself.
  int Restart_At_Share(std::vector<std::string>& names, int fd, const std::string& text,
                       size_t& at) {
    close(fd);
    const std::string& entry = m_share.entry;
    if (text.compare(0, entry.size(), entry) != 0 ||
        (text.size() > entry.size() && text[entry.size()] != '/')) {
      return -1;
    }
    names.clear();
    at = entry.size();
    return dup(m_share.fd);
  }

  const T_VIEWER_& m_viewer;
  const T_SHARE_& m_share;
  T_BUDGET_& m_budget;
};

// The folder to list: for "/" the volume, whose folders are the shares;
// otherwise the share path's folder, walked to as the user would.
struct T_PLACE_ {
  int fd = -1;
  bool shares = false;
  T_SHARE_ share;
  std::vector<std::string> names;  // below the share
  ~T_PLACE_() {
    if (fd >= 0) close(fd);
    if (share.fd >= 0) close(share.fd);
  }
};

bool Find_Place(const char* path, const T_VIEWER_& viewer, T_BUDGET_& budget, T_PLACE_& place) {
  if (strcmp(path, "/") == 0) {
    place.shares = true;
    place.fd = open(Volume_Dir(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return place.fd >= 0;
  }
  // The platform's own test of a share path: a leading "/", no "." or ".."
  // component, an existing share.
  char* phy = nullptr;
  if (Get_Phy_Path(path, &phy) != 0) return false;
  size_t share_len = strcspn(path + 1, "/") + 1;
  place.share.entry = std::string(Volume_Dir()) + std::string(path, share_len);
  place.share.fd = Open_Share_As(viewer, place.share.entry.c_str(), place.share.entry.size(),
                                 MAY_SEARCH);
  if (place.share.fd < 0) return false;
  T_WALKER_ walker(viewer, place.share, budget);
  const char* below = path + share_len;
  while (*below == '/') below++;
  place.fd = walker.Walk(place.names, dup(place.share.fd), below);
  return place.fd >= 0;
}

// Whether the entry name of the place is a folder that the viewer may
// enter. A link counts when the way it leads stays within the share and
// every folder on it may be entered.
bool Is_Listed(const T_PLACE_& place, const char* name, const T_VIEWER_& viewer,
               T_BUDGET_& budget) {
  if (name[0] == '.') return false;
  if (place.shares) {
    T_LINE_ share;
    share.Add(Volume_Dir()).Add("/").Add(name);
    int fd = share.Ok() ? Open_Share_As(viewer, share.Text(), strlen(share.Text()),
                                        MAY_READ_AND_SEARCH)
                        : -1;
    if (fd >= 0) close(fd);
    return fd >= 0;
  }
  struct stat st;
  if (fstatat(place.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISDIR(st.st_mode)) return May(viewer, st, MAY_READ_AND_SEARCH);
  if (!S_ISLNK(st.st_mode)) return false;
  std::vector<std::string> names = place.names;
  T_WALKER_ walker(viewer, place.share, budget);
  int fd = walker.Walk(names, dup(place.fd), name);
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

bool List(T_PLACE_& place, const T_VIEWER_& viewer, T_BUDGET_& budget, T_LISTING_& listing) {
  T_DIR_ENTRIES_ entries(place.fd);
  if (!entries.Ok()) return false;
  std::priority_queue<std::string> kept;
  while (const char* name = entries.Next()) {
    if (!Is_Listed(place, name, viewer, budget)) continue;
    if (kept.size() < FOLDERS_MAX) {
      kept.emplace(name);
    } else {
      listing.truncated = true;
      if (kept.top().compare(name) > 0) {
        kept.pop();
        kept.emplace(name);
      }
    }
  }
  if (budget.spent) listing.truncated = true;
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
  const T_SESSION_USER_ user(agent);
  const char* path = Need_Param(agent, "path", MSG_PATH_NULL);
  if (path == nullptr) return 0;
  T_VIEWER_ viewer;
  Find_Viewer(user, &viewer);
  T_BUDGET_ budget;
  T_PLACE_ place;
  T_LISTING_ listing;
  bool found = Find_Place(path, viewer, budget, place) && List(place, viewer, budget, listing);
  if (!found) {
    Reply_Failure(agent, OUTCOME_FOLDER_UNUSABLE);
    return 0;
  }
  Reply_Listing(agent, path, listing);
  return 0;
}
