/*
 * Finds a user's tagged entry in the crontab. The file is read whole into memory and cut into
 * lines; a line counts when it ends with the tag and its sixth field is the user. A missing file
 * is an empty schedule, so callers can tell "no entry" from "could not look".
 */
#include "schedule_entry.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "line.h"
#include "outside.h"
#include "paths.h"

namespace {

constexpr off_t SCHEDULE_MAX = 64 << 20;  // as vellora-schedule takes it

bool Is_Entry_Of(const char* line, size_t len, const char* user) {
  const size_t tag = strlen(SCHEDULE_TAG);
  // The 3 is the length of " # ". The length test comes first, so neither memcmp starts before the
  // line does.
  if (len < tag + 3 || memcmp(line + len - tag - 3, " # ", 3) != 0 ||
      memcmp(line + len - tag, SCHEDULE_TAG, tag) != 0) {
    return false;
  }
  size_t at = 0;
  for (int field = 1;; ++field) {
    while (at < len && (line[at] == ' ' || line[at] == '\t')) ++at;
    if (at == len) return false;
    size_t begin = at;
    while (at < len && line[at] != ' ' && line[at] != '\t') ++at;
    // Five time fields come before the user. The lengths must agree as well, or "al" would match
    // an entry of "alice".
    if (field == 6) return at - begin == strlen(user) && memcmp(line + begin, user, at - begin) == 0;
  }
}

}  // namespace

bool Schedule_Text_Has_Entry(const char* text, size_t len, const char* user) {
  for (size_t at = 0; at < len;) {
    const char* end = (const char*)memchr(text + at, '\n', len - at);
    size_t line = end != nullptr ? (size_t)(end - (text + at)) : len - at;
    if (Is_Entry_Of(text + at, line, user)) return true;
    at += line + 1;
  }
  return false;
}

bool Read_Schedule_Text(char** text, size_t* len) {
  *text = nullptr;
  *len = 0;
  T_LINE_ path;
  path.Add(Vellora_Root()).Add("/etc/crontab");
  if (!path.Ok()) return false;
  int fd = open(path.Text(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= SCHEDULE_MAX;
  // The extra byte keeps an empty file from asking malloc for 0 bytes, where a null result would
  // look like a failure.
  char* buf = ok ? (char*)malloc((size_t)st.st_size + 1) : nullptr;
  size_t got = 0;
  while (buf != nullptr && got < (size_t)st.st_size) {
    ssize_t n = read(fd, buf + got, (size_t)st.st_size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += (size_t)n;
  }
  close(fd);
  if (buf == nullptr) return false;
  *text = buf;
  *len = got;
  return true;
}

int Schedule_Has_Entry(const char* user) {
  char* text = nullptr;
  size_t len = 0;
  if (!Read_Schedule_Text(&text, &len)) return -1;
  int has = Schedule_Text_Has_Entry(text, len, user) ? 1 : 0;
  free(text);
  return has;
}
