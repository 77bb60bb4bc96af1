// Removing a tree that another account can change while it goes.
//
// A user config folder belongs to its user, who may rename a sub-folder
// away in the middle of a removal and put a link to any folder of the
// machine in its place. A removal that walks paths (rm -r) would then go on
// through the link with root's rights. This one holds every folder it is in
// by a descriptor, opens each next one relative to it with O_NOFOLLOW |
// O_DIRECTORY, and so never leaves the tree it began in: a swapped-in link
// is removed as the link it is.
#ifndef VELLORA_COMMON_REMOVE_TREE_H
#define VELLORA_COMMON_REMOVE_TREE_H

// Folders held open at once, at most; a tree deeper than this is emptied
// below that depth by a child that has dropped to the account owning the
// tree, which can then remove only what that account itself could.
constexpr int REMOVE_TREE_MAX_DEPTH = 48;
// The child that empties a deeper tree is ended after this long.
constexpr int REMOVE_TREE_CHILD_SECONDS = 60;

// Removes the entry name of the open folder parent_fd, with everything in
// it when it is a folder; never follows a link. Only folders owned by the
// owner of the entry itself are entered: one that another account owns was
// not made there by the tree's owner, and is left (the removal then fails).
// 0 when the entry is gone afterwards (also when it was never there), -1
// when it is still there.
int Remove_Tree_At(int parent_fd, const char* name);

#endif
