#include "account_cache.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app_dir.h"
#include "durable.h"
#include "line.h"
#include "names.h"
#include "note.h"
#include "read_all.h"
#include "user_dir.h"
#include "user_name.h"

namespace {

constexpr char ANSWERS_DIR[] = "var/accounts";
constexpr char MAGIC[] = "vellora-account-1";
// The header and five full lines, with room to spare.
constexpr size_t ANSWER_MAX = 256 + ACCOUNT_LINES * (ACCOUNT_LINE_SIZE + 1);

int Open_Answers() { return Open_App_Own_Dir(ANSWERS_DIR, 0700); }

// False when a read fails, or the file is longer than any answer the app
// writes: not one of them.
bool Read_Answer(int fd, char* buf, size_t cap, size_t* len) {
  bool failed = false;
  *len = Read_Up_To(fd, buf, cap, &failed);
  return !failed && *len < cap;
}

int Header(char* out, size_t cap, const T_AUTH_ID_& id, time_t at) {
  return snprintf(out, cap, "%s %" PRIu64 " %" PRIu64 " %" PRId64 " %" PRId64 " %" PRId64
                            " %" PRId64 " %" PRId64 " %" PRId64 "\n",
                  MAGIC, id.dev, id.ino, id.size, id.mtime_s, id.mtime_ns, id.ctime_s,
                  id.ctime_ns, (int64_t)at);
}

}  // namespace

bool Auth_Identity(int fd, T_AUTH_ID_* id) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  id->dev = (uint64_t)st.st_dev;
  id->ino = (uint64_t)st.st_ino;
  id->size = (int64_t)st.st_size;
  id->mtime_s = (int64_t)st.st_mtim.tv_sec;
  id->mtime_ns = (int64_t)st.st_mtim.tv_nsec;
  id->ctime_s = (int64_t)st.st_ctim.tv_sec;
  id->ctime_ns = (int64_t)st.st_ctim.tv_nsec;
  return true;
}

bool Same_Auth(const T_AUTH_ID_& a, const T_AUTH_ID_& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime_s == b.mtime_s &&
         a.mtime_ns == b.mtime_ns && a.ctime_s == b.ctime_s && a.ctime_ns == b.ctime_ns;
}

int Open_Auth_File(const char* user, T_AUTH_ID_* id) {
  if (!Is_User_Name_Usable(user)) return -1;
  T_USER_DIR_ dir;
  struct stat st;
  int fd = dir.Open(user) ? dir.Open_File(GRIVE_AUTH_FILE, GRIVE_AUTH_MAX_SIZE, &st) : -1;
  if (fd < 0) return -1;
  if (!Auth_Identity(fd, id)) {
    close(fd);
    return -1;
  }
  return fd;
}

bool Load_Account_Answer(const char* user, const T_AUTH_ID_& id, time_t now,
                         T_ACCOUNT_LINES_& lines) {
  if (!Is_User_Name_Usable(user)) return false;
  int dir = Open_Answers();
  if (dir < 0) return false;
  int fd = openat(dir, user, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  close(dir);
  if (fd < 0) return false;
  char* text = (char*)malloc(ANSWER_MAX + 1);
  size_t len = 0;
  bool ok = text != nullptr && Read_Answer(fd, text, ANSWER_MAX, &len);
  close(fd);
  if (!ok) {
    free(text);
    return false;
  }
  text[len] = '\0';
  // The header must be exactly what this file and a time give.
  char* eol = strchr(text, '\n');
  long long stored = 0;
  const char* last_blank = eol != nullptr ? (const char*)memrchr(text, ' ', (size_t)(eol - text))
                                          : nullptr;
  if (last_blank != nullptr) stored = strtoll(last_blank + 1, nullptr, 10);
  char expect[256];
  int n = Header(expect, sizeof expect, id, (time_t)stored);
  ok = eol != nullptr && n > 0 && (size_t)n == (size_t)(eol - text) + 1 &&
       memcmp(expect, text, (size_t)n) == 0 && now >= (time_t)stored &&
       now - (time_t)stored < ACCOUNT_KEEP_SECONDS;
  // Then exactly five lines, each ended by its line feed.
  const char* p = eol != nullptr ? eol + 1 : text;
  for (int i = 0; ok && i < ACCOUNT_LINES; ++i) {
    const char* end = strchr(p, '\n');
    if (end == nullptr || (size_t)(end - p) >= (size_t)ACCOUNT_LINE_SIZE) {
      ok = false;
      break;
    }
    memcpy(lines[i], p, (size_t)(end - p));
    lines[i][end - p] = '\0';
    p = end + 1;
  }
  ok = ok && *p == '\0';
  free(text);
  return ok;
}

void Keep_Account_Answer(const char* user, const T_AUTH_ID_& id, time_t now,
                         const T_ACCOUNT_LINES_& lines) {
  if (!Is_User_Name_Usable(user)) return;
  for (const auto& line : lines) {
    if (strchr(line, '\n') != nullptr) return;
  }
  int dir = Open_Answers();
  if (dir < 0) return;
  // Written whole under a name of this process, then synced and renamed
  // over the answer: a reader, and a restart after a power cut, see the old
  // answer or the new one, never half.
  char tmp[64];
  snprintf(tmp, sizeof tmp, ".new.%ld", (long)getpid());
  // A copy left by an earlier process of this id; one that cannot go makes
  // the exclusive open below fail, and the answer is not kept.
  if (unlinkat(dir, tmp, 0) != 0 && errno != ENOENT) Note_Failure(user, "an old answer copy stays");
  int fd = openat(dir, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    close(dir);
    return;
  }
  char header[256];
  int n = Header(header, sizeof header, id, now);
  bool ok = n > 0 && (size_t)n < sizeof header && Write_All(fd, header, (size_t)n);
  for (const auto& line : lines) {
    ok = ok && Write_All(fd, line, strlen(line)) && Write_All(fd, "\n", 1);
  }
  if (ok) {
    if (!Commit_Copy(dir, fd, tmp, user)) Note_Failure(user, "the account answer was not kept");
  } else {
    close(fd);
    if (unlinkat(dir, tmp, 0) != 0) Note_Failure(user, "a half-written answer copy stays");
  }
  close(dir);
}
