/*
 * Both functions open the file's parent folder through Open_Volume_Parent and then act on the last
 * name relative to that descriptor, so renaming a folder along the path in between cannot redirect
 * the look or the deletion.
 */
#include "partial_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "volume_folder.h"

int64_t Partial_File_Size(const char* path) {
  const char* name = nullptr;
  int folder = Open_Volume_Parent(path, &name);
  // An unopenable parent counts as no file.
  if (folder < 0) return 0;
  struct stat st;
  int64_t size = 0;
  if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    size = (int64_t)st.st_size;
  }
  close(folder);
  return size;
}

void Remove_Partial_File(const char* path) {
  const char* name = nullptr;
  int folder = Open_Volume_Parent(path, &name);
  if (folder < 0) return;
  struct stat st;
  // unlinkat without AT_REMOVEDIR refuses a folder that takes the file's
  // place after the look.
  if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
    unlinkat(folder, name, 0);
  }
  close(folder);
}
