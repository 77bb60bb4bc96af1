// Free space of a share.
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>

#include "line.h"
#include "rooted.h"
#include "platform.h"

namespace {

// The share's name alone: a name that could step out of the volume is no
// share.
bool Is_Share_Name_Usable(const char* share) {
  return share != nullptr && share[0] != '\0' && strchr(share, '/') == nullptr &&
         strcmp(share, ".") != 0 && strcmp(share, "..") != 0;
}

}  // namespace

int Get_Share_Avail_Size(const char* share, int64_t* size) {
  if (size == nullptr) return -1;
  *size = 0;
  // Test seam, read only by the tests: a disk that is full, or has room,
  // on demand, without filling a real one.
  const char* forced = getenv("VELLORA_TEST_AVAIL_BYTES");
  if (forced != nullptr) {
    *size = (int64_t)strtoll(forced, nullptr, 10);
    return 0;
  }
  if (!Is_Share_Name_Usable(share)) return -1;
  T_LINE_ folder;
  folder.Add(Platform_Volume_Dir()).Add("/").Add(share);
  struct statvfs vfs;
  if (!folder.Ok() || statvfs(folder.Text(), &vfs) != 0) return -1;
  *size = (int64_t)((uint64_t)vfs.f_bavail * (uint64_t)vfs.f_frsize);
  return 0;
}
