// The run logs of a user config folder: which ones are the newest, and their
// lines, read once and at the speed of a line-feed search.
#ifndef VELLORA_RUNLOG_RUN_LOG_H
#define VELLORA_RUNLOG_RUN_LOG_H

#include <dirent.h>
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "user_dir.h"

#if defined(__i386__) || defined(__x86_64__)
#include <emmintrin.h>
#endif

// The start of one log line, its line feed left out: every reader of the
// logs looks at the first characters of a line only, so a line of any length
// is handed over as at most its first 4095 bytes.
struct T_LINE_HEAD_ {
  const char* text;
  size_t len;
};
constexpr size_t LINE_HEAD_MAX = 4095;

namespace run_log_detail {

// Large blocks keep the count of read calls small next to the line-feed
// search.
constexpr size_t BLOCK_SIZE = 1 << 17;
// The line feeds of a block are found a window of 64 bytes at a time, as a
// bit mask, and then taken one by one from the mask: a short line costs a
// bit scan instead of a call to memchr, which on lines of some 60 bytes
// spends more time starting than searching. The mask of a window is read
// past the end of the data, into the buffer's slack, and cut back to it.
constexpr size_t WINDOW = 64;

struct T_BUFFER_ {
  char buf[LINE_HEAD_MAX + BLOCK_SIZE + WINDOW];
  char prev_copy[LINE_HEAD_MAX];
};

inline size_t Head_Length(size_t len) { return len < LINE_HEAD_MAX ? len : LINE_HEAD_MAX; }

// The mask of line feeds in the WINDOW bytes at p, bit i for byte i: SSE2
// in line where every processor the build is for has it (x86-64), else
// chosen at run time.
#if defined(__i386__) || defined(__x86_64__)
__attribute__((target("sse2"))) inline uint64_t Newline_Mask_Sse2(const char* p) {
  const __m128i nl = _mm_set1_epi8('\n');
  const __m128i* v = (const __m128i*)p;
  uint32_t m0 = (uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(v), nl));
  uint32_t m1 = (uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(v + 1), nl));
  uint32_t m2 = (uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(v + 2), nl));
  uint32_t m3 = (uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(v + 3), nl));
  return (uint64_t)(m0 | m1 << 16) | (uint64_t)(m2 | m3 << 16) << 32;
}
#endif
#ifdef __SSE2__
inline uint64_t Newline_Mask(const char* p) { return Newline_Mask_Sse2(p); }
#else
uint64_t Newline_Mask(const char* p);
#endif

// The line feeds of [from, end) in order; WINDOW - 1 bytes past end must be
// readable.
class T_NEWLINES_ {
 public:
  T_NEWLINES_(const char* from, const char* end) : m_window(from), m_end(end) {
    m_mask = Window_Mask();
  }
  const char* Next() {
    while (m_mask == 0) {
      m_window += WINDOW;
      if (m_window >= m_end) return nullptr;
      m_mask = Window_Mask();
    }
    const char* at = m_window + __builtin_ctzll(m_mask);
    m_mask &= m_mask - 1;
    return at;
  }

 private:
  uint64_t Window_Mask() const {
    if (m_window >= m_end) return 0;
    uint64_t mask = Newline_Mask(m_window);
    size_t left = (size_t)(m_end - m_window);
    if (left < WINDOW) mask &= ((uint64_t)1 << left) - 1;
    return mask;
  }
  const char* m_window;
  const char* m_end;
  uint64_t m_mask;
};

ssize_t Read_Block(int fd, char* into, size_t size);

}  // namespace run_log_detail

// The most a status request reads of a run log for a running pass's
// progress, whatever size the file claims: a user can make a sparse log of
// many GiB that costs no disk space, and every byte read costs root's time.
// Progress reads the log from its start, up to 256 MiB (some four million
// files of a pass).
constexpr int64_t PROGRESS_READ_MAX = (int64_t)256 << 20;

// Reads fd from where it stands to the end it has now, and calls
// on_line(line, prev) for every line, with the line before it (empty before the first); both stay valid
// until the call returns, and on_line returns true to stop the reading. A
// last line without its line feed is a line too.
//
// A line that lies whole in its block is handed over where it lies, so the
// work per line is little more than finding its line feed. Only a line cut
// by the end of a block is moved, to the front of the buffer, at most its
// first 4095 bytes; the rest of a longer line is read past and only
// searched. The line before is copied aside once per block, before that
// move can overwrite it. Memory is the buffer and that copy, for a log of
// short lines as for one line of 100 MB.
//
// At most limit bytes are read; a line cut there is handed over as a last
// line.
template <class F>
void Read_Lines(int fd, F&& on_line, uint64_t limit = UINT64_MAX) {
  using namespace run_log_detail;
  T_BUFFER_ r;
  // The line before as two plain values: a copy of the whole record per
  // line made the processor wait for its own stores.
  const char* prev_text = r.prev_copy;
  size_t prev_len = 0;
  size_t have = 0;  // the head of an unfinished line, at the front of buf
  while (limit > 0) {
    char* into = r.buf + have;
    ssize_t got = Read_Block(fd, into, limit < BLOCK_SIZE ? (size_t)limit : BLOCK_SIZE);
    if (got <= 0) break;
    limit -= (uint64_t)got;
    const char* start = r.buf;  // of the current line
    T_NEWLINES_ newlines(into, into + got);
    while (const char* nl = newlines.Next()) {
      const size_t len = Head_Length((size_t)(nl - start));
      if (on_line(T_LINE_HEAD_{start, len}, T_LINE_HEAD_{prev_text, prev_len})) return;
      prev_text = start;
      prev_len = len;
      start = nl + 1;
    }
    if (prev_text != r.prev_copy) {
      memcpy(r.prev_copy, prev_text, prev_len);
      prev_text = r.prev_copy;
    }
    have = Head_Length((size_t)(into + got - start));
    if (start != r.buf) memmove(r.buf, start, have);
  }
  if (have > 0) on_line(T_LINE_HEAD_{r.buf, have}, T_LINE_HEAD_{prev_text, prev_len});
}

// How much of its start or its end a reader looks at in a log that is not
// read whole: far more than the lines it looks for need (a pass writes
// whether it finished, and its errors, at its end), and a bound however long
// the log has grown.
constexpr uint64_t LOG_WINDOW = 64 * 1024;

// The one reader of a part of a log: the lines of the open log that begin
// at byte start or later, reading at most limit bytes from start (a line cut
// there is handed over as a last line). A line that begins before start and
// runs into it is no line of the part: the byte before start is read too,
// and the lines are handed over from after the first line feed from there.
template <class F>
void Read_Lines_From(int fd, off_t start, uint64_t limit, F&& on_line) {
  if (start <= 0) {
    if (lseek(fd, 0, SEEK_SET) == 0) Read_Lines(fd, on_line, limit);
    return;
  }
  if (lseek(fd, start - 1, SEEK_SET) != start - 1) return;
  bool passing = true;
  Read_Lines(
      fd,
      [&](T_LINE_HEAD_ line, T_LINE_HEAD_ prev) {
        if (passing) {
          passing = false;
          return false;
        }
        return on_line(line, prev);
      },
      limit < UINT64_MAX ? limit + 1 : limit);
}

// The lines of the first cap bytes of an open log.
template <class F>
void Read_First_Lines(int fd, uint64_t cap, F&& on_line) {
  Read_Lines_From(fd, 0, cap, on_line);
}

// Where the last cap bytes of a log of the given size begin: 0 when the
// log is no longer, so that it is read whole.
inline off_t Last_Bytes_From(off_t size, uint64_t cap) {
  return (uint64_t)size > cap ? size - (off_t)cap : 0;
}

// The lines of the last cap bytes of an open log of the given size (as
// fstat gave it). When the log is longer, the reading starts after the first
// line feed of those bytes, so no line cut at its start is taken for one.
template <class F>
void Read_Last_Lines(int fd, off_t size, uint64_t cap, F&& on_line) {
  const off_t from = Last_Bytes_From(size, cap);
  if (from == 0) {
    Read_Lines_From(fd, 0, cap, on_line);
  } else if (cap > 0) {
    // After the first line feed of the window: the lines that begin past
    // its first byte.
    Read_Lines_From(fd, from + 1, cap - 1, on_line);
  }
}

// The same window as text, the bytes of those lines whole and unchanged,
// line feeds included, into text; empty when the log cannot be read. A
// window that holds no line feed is one cut line: nothing of it.
void Read_Last_Text(int fd, off_t size, uint64_t cap, std::string& text);

struct T_RUN_LOG_ENTRY_ {
  bool there = false;
  char name[NAME_MAX + 1] = "";
  timespec mtime = {0, 0};
  bool regular = false;  // as listed: the entry itself, not what a link names
};

// The most entries of a user config folder that one request lists; beyond
// them the logs are chosen among those listed.
constexpr int64_t RUN_LOG_LIST_MAX = USER_DIR_LIST_MAX;
// The logs the wrapper keeps besides the newest: grivelog.1 to grivelog.3.
constexpr int RUN_LOGS_KEPT = 3;

// The two newest entries of a user config folder whose names begin with
// "grivelog", and the open folder they were found in. Newest in the order of
// ls -t, except that the wrapper's own logs (grivelog, grivelog.1 to .3)
// keep the wrapper's order among the places the times give them: a clock
// set back makes no older pass the newest.
struct T_RUN_LOGS_ {
  T_USER_DIR_ dir;
  T_RUN_LOG_ENTRY_ newest;
  T_RUN_LOG_ENTRY_ second;
  // The listing stopped at RUN_LOG_LIST_MAX entries.
  bool truncated = false;
};

// Lists the user's run logs. A folder that is missing, cannot be read or is
// not the user's has none.
void List_Run_Logs(const char* user, T_RUN_LOGS_& logs);

// Lists the user's run logs in the same order, the newest up to max of them
// in all: the folder is open to whatever its owner puts there, and a page
// shows a few passes.
void List_All_Run_Logs(const char* user, T_RUN_LOGS_& logs, size_t max,
                       std::vector<T_RUN_LOG_ENTRY_>& entries);

// Opens a listed log for reading: -1 unless it is a file root may trust
// (trust/user_dir.h) that can be read. A link, a FIFO, a device, a second
// name of a file elsewhere or another account's file put in the log's
// place is never read from and never waited on. st receives the open
// file's status.
int Open_Run_Log(const T_RUN_LOGS_& logs, const T_RUN_LOG_ENTRY_& entry, struct stat* st);

// Opens the wrapper's latest log, "grivelog" in the open user config folder,
// by its name and not as the newest by time, for the recorder: the same
// door, and null unless it is a file root may trust that can be read. The
// recorder runs as the user, yet a link would have it read a file of
// someone else's choosing, and a FIFO would have it wait for ever.
FILE* Open_Latest_Log(const T_USER_DIR_& dir);

#endif
