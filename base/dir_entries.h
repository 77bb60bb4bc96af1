// The entries of a folder opened by descriptor, never by path: whoever
// walks a folder others can write has it open already, and must read what
// that descriptor names, not what a path names now.
#ifndef VELLORA_BASE_DIR_ENTRIES_H
#define VELLORA_BASE_DIR_ENTRIES_H

#include <dirent.h>

// The names in the open folder, from its start, "." and ".." left out. The
// folder's descriptor stays the caller's.
class T_DIR_ENTRIES_ {
 public:
  explicit T_DIR_ENTRIES_(int folder);
  T_DIR_ENTRIES_(const T_DIR_ENTRIES_&) = delete;
  T_DIR_ENTRIES_& operator=(const T_DIR_ENTRIES_&) = delete;
  ~T_DIR_ENTRIES_();
  // False when the folder could not be listed.
  bool Ok() const { return m_dir != nullptr; }
  // The next name, or null at the end. The entry's type (DT_UNKNOWN where
  // the file system does not say) goes to type when it is given.
  const char* Next(unsigned char* type = nullptr);

 private:
  DIR* m_dir = nullptr;
};

#endif
