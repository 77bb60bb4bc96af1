/*
 * Read loops that go on after signals and short reads, into a fixed buffer or a growing array.
 */
#include "read_all.h"

#include <errno.h>
#include <unistd.h>

size_t Read_Up_To(int fd, void* buf, size_t cap, bool* failed) {
  char* at = static_cast<char*>(buf);
  size_t len = 0;
  if (failed != nullptr) *failed = false;
  while (len < cap) {
    ssize_t got = read(fd, at + len, cap - len);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && failed != nullptr) *failed = true;
    if (got <= 0) break;
    len += (size_t)got;
  }
  return len;
}

bool Read_To_End(int fd, T_GROW_<char>* text, size_t max) {
  char buf[65536];
  for (;;) {
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // What text already holds counts towards max; exactly max bytes still pass, since the read at
    // the end adds 0.
    if (got < 0 || text->Size() + (size_t)got > max) return false;
    if (got == 0) return true;
    if (!text->Append(buf, (size_t)got)) return false;
  }
}

bool Read_Small(int fd, char* buf, size_t cap) {
  if (cap == 0) return false;
  const size_t len = Read_Up_To(fd, buf, cap - 1);
  buf[len] = '\0';
  // An empty file and a read that fails at once both give false; a failure after some bytes gives
  // true.
  return len > 0;
}
