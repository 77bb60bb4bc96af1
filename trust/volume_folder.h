// Folders below the volume dir, reached without following a link.
//
// The programs delete files in sync folders with the right to act for any
// account, while the sync folders belong to the users: a user can put a link
// anywhere below a share. The volume dir and the shares' own entries in it
// are the administrator's, and a share is often a link to where its data
// lies: those two are resolved. Every component below a share is opened on
// its own, relative to the one before, with O_NOFOLLOW, and the caller acts
// on names relative to the folder it ends at.
#ifndef VELLORA_COMMON_VOLUME_FOLDER_H
#define VELLORA_COMMON_VOLUME_FOLDER_H

#include <stddef.h>

// Opens the folder named by the first len bytes of phy_path, a physical path
// that begins with the volume dir. Empty and "." components are passed over.
// -1 when the path lies outside the volume dir, has a ".." component, or
// when a component is no folder or missing, or a link below the share.
// The descriptor is opened O_CLOEXEC; the caller closes it.
int Open_Volume_Folder(const char* phy_path, size_t len);

// Opens the folder that holds the file phy_path names, as above, and points
// *name at the file's name inside phy_path. -1 when there is no such folder
// or the name is empty, "." or "..".
int Open_Volume_Parent(const char* phy_path, const char** name);

#endif
