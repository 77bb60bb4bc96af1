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

#include <assert.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "as_user.h"
#include "dir_entries.h"
#include "fd.h"

namespace {

// A folder is read again after a round that found entries, since removing
// entries while reading may make the listing pass some by, and the owner
// may add more meanwhile. An owner who keeps adding wins after this many
// rounds: the removal then fails instead of running on.
constexpr int ROUNDS = 4;

struct T_OWNER_IDS_ {
  uid_t uid;
  gid_t gid;
};

bool Is_Dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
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
  T_FD_ cur(dup(start));
  long depth = 0;
  while (cur.Ok()) {
    char down[NAME_MAX + 1] = "";
    {
      T_DIR_ENTRIES_ entries(cur.Get());
      if (!entries.Ok()) break;
      while (const char* name = entries.Next()) {
        if (unlinkat(cur.Get(), name, 0) == 0 || errno == ENOENT) continue;
        if (errno != EISDIR && errno != EPERM) return -1;
        if (unlinkat(cur.Get(), name, AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
        memcpy(down, name, strnlen(name, NAME_MAX));
        break;
      }
    }
    if (down[0] != '\0') {
      int next = Open_Folder_At(cur.Get(), down);
      if (next < 0) {
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;
        break;
      }
      cur.Reset(next);
      ++depth;
      continue;
    }
    if (depth == 0) return 0;
    cur.Reset(openat(cur.Get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    --depth;
  }
  return -1;
}

// Empties the open folder fd in a child that has dropped to the owner's
// account (for a tree of root's own, nobody else could have put anything
// in it, and the child stays root).
void Empty_Here(void*) {
  int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  _exit(here >= 0 && Empty_Unbounded(here) == 0 ? 0 : 1);
}

int Empty_As_Owner(int fd, const T_OWNER_IDS_& owner) {
  const T_RUN_AS_ as = {owner.uid != 0, owner.uid, owner.gid};
  T_CHILD_IO_ io;
  io.dir = fd;
  pid_t pid = Start_As_User(as, io, Empty_Here, nullptr);
  if (pid < 0) return -1;
  int status = 0;
  if (Wait_Bounded(pid, REMOVE_TREE_CHILD_SECONDS * 1000, &status) != 0) return -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

int Empty_Folder(int fd, const T_OWNER_IDS_& owner, int depth);

// Removes one entry of the open folder parent. owner null: the entry is the
// top of the tree, and its own owner is the tree's.
int Remove_Entry(int parent, const char* name, const T_OWNER_IDS_* owner, int depth) {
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
    const T_OWNER_IDS_ own = owner != nullptr ? *owner : T_OWNER_IDS_{st.st_uid, st.st_gid};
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

int Empty_Folder(int fd, const T_OWNER_IDS_& owner, int depth) {
  // Deeper folders are emptied by the owner's child, holding one descriptor.
  assert(depth <= REMOVE_TREE_MAX_DEPTH);
  for (int round = 0; round < ROUNDS; ++round) {
    T_DIR_ENTRIES_ entries(fd);
    if (!entries.Ok()) return -1;
    bool seen = false;
    // An entry that will not go now is met again in the next round, which
    // fails the whole removal if it stays.
    while (const char* name = entries.Next()) {
      seen = true;
      Remove_Entry(fd, name, &owner, depth);
    }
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
