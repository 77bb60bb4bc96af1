// Removal by descriptors. Linked into libvellora as well: the C library
// only.
//
// Every folder of the tree is held by a descriptor from the moment it is
// entered, and its entries are removed relative to it: unlinkat for
// anything that is not a folder (a link goes as the link), openat with
// O_NOFOLLOW | O_DIRECTORY to go down, unlinkat with AT_REMOVEDIR once a
// folder is empty. A folder renamed away while it is being emptied is still
// the one emptied, wherever it went; what stands under its old name
// afterwards is looked at afresh in the next round.
#include "remove_tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "as_user.h"

namespace {

// A folder is read again after a round that found entries, since removing
// entries while reading may make the listing pass some by, and the owner
// may add more meanwhile. An owner who keeps adding wins after this many
// rounds: the removal then fails instead of running on.
constexpr int ROUNDS = 4;

struct T_OWNER_ {
  uid_t uid;
  gid_t gid;
};

bool Is_Dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// A listing of the open folder fd from its start; fd itself stays open.
DIR* List_From_Start(int fd) {
  int own = dup(fd);
  if (own < 0) return nullptr;
  DIR* dir = fdopendir(own);
  if (dir == nullptr) {
    close(own);
    return nullptr;
  }
  // The duplicate shares the offset of fd, which an earlier listing moved.
  rewinddir(dir);
  return dir;
}

int Open_Folder_At(int parent, const char* name) {
  return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
}

// Below the depth bound, in a child that runs as the tree's owner: it goes
// down one folder at a time and back up through "..", holding one
// descriptor, at any depth. Going up through ".." is what root must never
// do (the owner may have moved the folder under another parent); as the
// owner, it reaches nothing the owner could not remove by hand.
int Empty_Unbounded(int start) {
  int cur = dup(start);
  long depth = 0;
  while (cur >= 0) {
    DIR* dir = List_From_Start(cur);
    if (dir == nullptr) break;
    char down[NAME_MAX + 1] = "";
    bool failed = false;
    while (dirent* e = readdir(dir)) {
      if (Is_Dot(e->d_name)) continue;
      if (unlinkat(cur, e->d_name, 0) == 0 || errno == ENOENT) continue;
      if (errno != EISDIR && errno != EPERM) {
        failed = true;
        break;
      }
      if (unlinkat(cur, e->d_name, AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
      memcpy(down, e->d_name, strnlen(e->d_name, NAME_MAX));
      break;
    }
    closedir(dir);
    if (failed) break;
    if (down[0] != '\0') {
      int next = Open_Folder_At(cur, down);
      if (next < 0) {
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;
        break;
      }
      close(cur);
      cur = next;
      ++depth;
      continue;
    }
    if (depth == 0) {
      close(cur);
      return 0;
    }
    int up = openat(cur, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(cur);
    cur = up;
    --depth;
  }
  if (cur >= 0) close(cur);
  return -1;
}

// Empties the open folder fd in a child that has dropped to the owner's
// account (for a tree of root's own, nobody else could have put anything
// in it, and the child stays root).
void Empty_Here(void*) {
  int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  _exit(here >= 0 && Empty_Unbounded(here) == 0 ? 0 : 1);
}

int Empty_As_Owner(int fd, const T_OWNER_& owner) {
  const T_RUN_AS_ as = {owner.uid != 0, owner.uid, owner.gid};
  T_CHILD_IO_ io;
  io.dir = fd;
  pid_t pid = Start_As_User(as, io, Empty_Here, nullptr);
  if (pid < 0) return -1;
  int status = 0;
  if (Wait_Bounded(pid, REMOVE_TREE_CHILD_SECONDS * 1000, &status) != 0) return -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

int Empty_Folder(int fd, const T_OWNER_& owner, int depth);

// Removes one entry of the open folder parent. owner null: the entry is the
// top of the tree, and its own owner is the tree's.
int Remove_Entry(int parent, const char* name, const T_OWNER_* owner, int depth) {
  if (unlinkat(parent, name, 0) == 0 || errno == ENOENT) return 0;
  if (errno != EISDIR && errno != EPERM) return -1;
  int fd = Open_Folder_At(parent, name);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    // No folder stands there any more: it goes as what it is now.
    if (errno == ENOTDIR || errno == ELOOP) {
      return unlinkat(parent, name, 0) == 0 || errno == ENOENT ? 0 : -1;
    }
    return -1;
  }
  struct stat st;
  int emptied = -1;
  if (fstat(fd, &st) == 0) {
    const T_OWNER_ own = owner != nullptr ? *owner : T_OWNER_{st.st_uid, st.st_gid};
    if (st.st_uid == own.uid) {
      emptied = depth >= REMOVE_TREE_MAX_DEPTH ? Empty_As_Owner(fd, own)
                                               : Empty_Folder(fd, own, depth + 1);
    }
  }
  close(fd);
  if (emptied != 0) return -1;
  // Whatever empty folder stands under the name now lies in parent, which
  // is held: it is the tree's either way.
  return unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : -1;
}

int Empty_Folder(int fd, const T_OWNER_& owner, int depth) {
  for (int round = 0; round < ROUNDS; ++round) {
    DIR* dir = List_From_Start(fd);
    if (dir == nullptr) return -1;
    bool seen = false;
    while (dirent* e = readdir(dir)) {
      if (Is_Dot(e->d_name)) continue;
      seen = true;
      Remove_Entry(fd, e->d_name, &owner, depth);
    }
    closedir(dir);
    if (!seen) return 0;
  }
  return -1;
}

}  // namespace

int Remove_Tree_At(int parent_fd, const char* name) {
  if (name == nullptr || name[0] == '\0' || Is_Dot(name) || strchr(name, '/') != nullptr) {
    return -1;
  }
  for (int round = 0; round < ROUNDS; ++round) {
    if (Remove_Entry(parent_fd, name, nullptr, 1) == 0) return 0;
  }
  struct stat st;
  return fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT ? 0 : -1;
}
