// Listing the run logs of a user config folder, and opening one.
//
// Listing: the folder is opened and read through the door of trust/user_dir.h, which hands over
// every name as it is, and each entry is looked at with fstatat on the
// entry itself.
#include "run_log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "names.h"

#if !defined(__SSE2__) && (defined(__i386__) || defined(__x86_64__))
#define VELLORA_NEWLINE_SSE2 1
#endif

namespace run_log_detail {

#ifdef VELLORA_NEWLINE_SSE2
namespace {

// The appliance's processor is an old 32-bit one: the SSE2 form is taken
// only where the processor says it has it.
bool Has_Sse2() {
  static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("sse2"));
  return has;
}

}  // namespace
#endif

#ifndef __SSE2__
uint64_t Newline_Mask(const char* p) {
#ifdef VELLORA_NEWLINE_SSE2
  if (Has_Sse2()) return Newline_Mask_Sse2(p);
#endif
  uint64_t mask = 0;
  for (size_t i = 0; i < WINDOW; ++i) mask |= (uint64_t)(p[i] == '\n') << i;
  return mask;
}
#endif

ssize_t Read_Block(int fd, char* into, size_t size) {
  for (;;) {
    ssize_t got = read(fd, into, size);
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace run_log_detail

void Read_Last_Text(int fd, off_t size, uint64_t cap, std::string& text) {
  text.clear();
  const off_t from = Last_Bytes_From(size, cap);
  if (lseek(fd, from, SEEK_SET) != from) return;
  // A log being written may grow meanwhile: never more than the window is
  // read.
  text.resize((size_t)cap);
  size_t have = 0;
  while (have < text.size()) {
    ssize_t got = run_log_detail::Read_Block(fd, &text[have], text.size() - have);
    if (got <= 0) break;
    have += (size_t)got;
  }
  text.resize(have);
  if (from > 0) {
    size_t nl = text.find('\n');
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  }
}

namespace {

// The order of ls -t: newest modification time first, nanoseconds counted;
// equal times fall by name, in byte order (ls -t in the C locale).
bool Comes_Before(const T_RUN_LOG_ENTRY_& a, const T_RUN_LOG_ENTRY_& b) {
  if (!b.there) return true;
  if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
  if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec > b.mtime.tv_nsec;
  return strcmp(a.name, b.name) < 0;
}

// The wrapper names its logs in the order of its passes: "grivelog" for the
// newest, then "grivelog.1" to "grivelog.3" (RUN_LOGS_KEPT). Its place in
// that order; -1 for any other name.
int Wrapper_Rank(const char* name) {
  const size_t prefix_len = sizeof RUN_LOG_FILE - 1;
  if (strncmp(name, RUN_LOG_FILE, prefix_len) != 0) return -1;
  const char* rest = name + prefix_len;
  if (rest[0] == '\0') return 0;
  if (rest[0] == '.' && rest[1] >= '1' && rest[1] <= '0' + RUN_LOGS_KEPT && rest[2] == '\0') {
    return rest[1] - '0';
  }
  return -1;
}

// The listing in its order: the order of ls -t, except that the wrapper's
// own logs take the places the times gave them in the wrapper's order.
// Times can lie (a clock set back a day makes the newest pass look a day
// older than the one before it); the wrapper's names do not.
void Order_Logs(std::vector<T_RUN_LOG_ENTRY_>& entries) {
  std::sort(entries.begin(), entries.end(), Comes_Before);
  std::vector<size_t> places;
  std::vector<T_RUN_LOG_ENTRY_> wrapper;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (Wrapper_Rank(entries[i].name) >= 0) {
      places.push_back(i);
      wrapper.push_back(entries[i]);
    }
  }
  std::sort(wrapper.begin(), wrapper.end(), [](const T_RUN_LOG_ENTRY_& a, const T_RUN_LOG_ENTRY_& b) {
    return Wrapper_Rank(a.name) < Wrapper_Rank(b.name);
  });
  for (size_t i = 0; i < places.size(); ++i) entries[places[i]] = wrapper[i];
}

// A name with a control character in it (a line feed above all) is still
// listed in its place, but no log is read under it: a listing that passes
// names as lines could not hand it over, and so such a name never named a
// log to read.
bool Is_Readable_Name(const char* name) {
  for (const unsigned char* p = (const unsigned char*)name; *p != '\0'; ++p) {
    if (*p < 0x20 || *p == 0x7f) return false;
  }
  return true;
}

}  // namespace

namespace {

// Opens the user config folder into logs and calls on_entry for every entry
// whose name begins with "grivelog", looked at without following a link,
// among the first RUN_LOG_LIST_MAX entries of the folder.
template <class F>
void Scan_Run_Logs(const char* user, T_RUN_LOGS_& logs, F&& on_entry) {
  if (!logs.dir.Open(user)) return;
  const int fd = logs.dir.Fd();
  logs.truncated = !logs.dir.List(RUN_LOG_PREFIX, RUN_LOG_LIST_MAX, [&](const char* name) {
    struct stat st;
    // An entry that is gone by now, or cannot be looked at, is not listed.
    if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    T_RUN_LOG_ENTRY_ e;
    e.there = true;
    snprintf(e.name, sizeof e.name, "%s", name);
    e.mtime = st.st_mtim;
    e.regular = logs.dir.Is_Trusted(st);
    on_entry(e);
  });
}

}  // namespace

void List_Run_Logs(const char* user, T_RUN_LOGS_& logs) {
  std::vector<T_RUN_LOG_ENTRY_> entries;
  List_All_Run_Logs(user, logs, 2, entries);
}

void List_All_Run_Logs(const char* user, T_RUN_LOGS_& logs, size_t max,
                       std::vector<T_RUN_LOG_ENTRY_>& entries) {
  entries.clear();
  if (max == 0) return;
  // At most RUN_LOG_LIST_MAX entries are listed, so they are all kept and
  // put in order at once.
  Scan_Run_Logs(user, logs, [&](const T_RUN_LOG_ENTRY_& e) { entries.push_back(e); });
  Order_Logs(entries);
  if (entries.size() > max) entries.resize(max);
  if (logs.dir.Is_Open() && !entries.empty()) {
    logs.newest = entries[0];
    if (entries.size() > 1) logs.second = entries[1];
  }
}

int Open_Run_Log(const T_RUN_LOGS_& logs, const T_RUN_LOG_ENTRY_& entry, struct stat* st) {
  if (!logs.dir.Is_Open() || !entry.there || !Is_Readable_Name(entry.name)) return -1;
  // What stands under the name now may differ from what was listed, and a
  // config folder made open to every account (0777) may hold anything under
  // a log's name.
  return logs.dir.Open_File(entry.name, INT64_MAX, st);
}

FILE* Open_Latest_Log(const T_USER_DIR_& dir) {
  struct stat st;
  int fd = dir.Open_File(RUN_LOG_FILE, INT64_MAX, &st);
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, "r");
  if (file == nullptr) close(fd);
  return file;
}
