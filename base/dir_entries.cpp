#include "dir_entries.h"

#include <string.h>
#include <unistd.h>

T_DIR_ENTRIES_::T_DIR_ENTRIES_(int folder) {
  int fd = folder >= 0 ? dup(folder) : -1;
  if (fd < 0) return;
  m_dir = fdopendir(fd);
  if (m_dir == nullptr) {
    close(fd);
    return;
  }
  // The copy shares its position with the folder's own descriptor, which an
  // earlier walk may have moved: from the start.
  rewinddir(m_dir);
}

T_DIR_ENTRIES_::~T_DIR_ENTRIES_() {
  if (m_dir != nullptr) closedir(m_dir);
}

const char* T_DIR_ENTRIES_::Next(unsigned char* type) {
  if (m_dir == nullptr) return nullptr;
  while (dirent* e = readdir(m_dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (type != nullptr) *type = e->d_type;
    return e->d_name;
  }
  return nullptr;
}
