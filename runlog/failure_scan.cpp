/*
 * Scans a run log in one pass for a disk-full text and for the line before its first error line.
 * Feeding cuts the input at line feeds, keeps the head of each line and searches all its bytes;
 * each line's end then applies the rules. Progress lives in the caller's struct, so a scan must be
 * begun before it is fed, and ended before its result is read: a last line without a line feed is
 * judged only then.
 */
#include "failure_scan.h"

#include <string.h>

#include "error_line.h"

namespace {

// A line holding either text is a disk-full line.
constexpr char NO_SPACE[] = "No space left on device";
constexpr char WRITE_FAILED[] = "Failed writing body";
const char* const DISK_FULL_TEXTS[] = {NO_SPACE, WRITE_FAILED};
static_assert(sizeof NO_SPACE - 1 == DISK_FULL_CARRY + 1 &&
                  sizeof WRITE_FAILED - 1 <= DISK_FULL_CARRY + 1,
              "the carry must hold all but one byte of the longest text");

bool Holds_Disk_Full_Text(const char* data, size_t n) {
  for (const char* text : DISK_FULL_TEXTS) {
    if (memmem(data, n, text, strlen(text)) != nullptr) return true;
  }
  return false;
}

// A long line arrives in pieces. A text split between two pieces lies
// within the carried end of the line so far and the next piece's first
// bytes, so the search looks at that joint and then at the piece itself.
void Search_Disk_Full(T_RUN_LOG_SCAN_* scan, const char* data, size_t n) {
  if (!scan->line_disk_full) {
    char joint[2 * DISK_FULL_CARRY];
    size_t head = n < DISK_FULL_CARRY ? n : DISK_FULL_CARRY;
    memcpy(joint, scan->carry, scan->carry_len);
    memcpy(joint + scan->carry_len, data, head);
    scan->line_disk_full = Holds_Disk_Full_Text(joint, scan->carry_len + head) ||
                           Holds_Disk_Full_Text(data, n);
  }
  if (n >= DISK_FULL_CARRY) {
    memcpy(scan->carry, data + n - DISK_FULL_CARRY, DISK_FULL_CARRY);
    scan->carry_len = DISK_FULL_CARRY;
    return;
  }
  // A short piece keeps the newest part of the old carry. With 20 bytes carried and 5 new, 17 of
  // the 20 move to the front and the carry is full at 22.
  size_t keep = DISK_FULL_CARRY - n;
  if (keep > scan->carry_len) keep = scan->carry_len;
  memmove(scan->carry, scan->carry + scan->carry_len - keep, keep);
  memcpy(scan->carry + keep, data, n);
  scan->carry_len = keep + n;
}

void Add_Piece(T_RUN_LOG_SCAN_* scan, const char* data, size_t n) {
  scan->line_started = true;
  // One byte stays free for the terminator that End_Line adds to its copy. Bytes beyond the room
  // are dropped here but still searched for the disk-full texts.
  size_t room = sizeof scan->line - 1 - scan->line_len;
  size_t take = n < room ? n : room;
  memcpy(scan->line + scan->line_len, data, take);
  scan->line_len += take;
  if (take < n) scan->line_cut = true;
  Search_Disk_Full(scan, data, n);
}

void Start_Line(T_RUN_LOG_SCAN_* scan) {
  scan->line_len = 0;
  scan->line_cut = false;
  scan->line_started = false;
  scan->line_disk_full = false;
  scan->carry_len = 0;
}

// A whole line has been read: the rules in their order. An error line that
// is also a disk-full line ends the scan with the error seen.
void End_Line(T_RUN_LOG_SCAN_* scan) {
  if (Is_Error_Line(scan->line, scan->line_len)) scan->error_seen = true;
  if (scan->line_disk_full) {
    scan->failure_kind = RUN_ERROR_DISK_FULL;
    scan->done = true;
    return;
  }
  // Each line replaces the last until an error line comes, which freezes the one before it. A
  // disk-full line has returned above and is never kept.
  if (!scan->error_seen) {
    memcpy(scan->kept_line, scan->line, scan->line_len);
    scan->kept_line[scan->line_len] = '\0';
    scan->kept_len = scan->line_len;
    scan->kept_cut = scan->line_cut;
  }
  Start_Line(scan);
}

}  // namespace

void Scan_Begin(T_RUN_LOG_SCAN_* scan) {
  scan->error_seen = false;
  // Also the value for a log without any failure, so it means something only together with
  // error_seen.
  scan->failure_kind = RUN_ERROR_FAILED;
  scan->kept_line[0] = '\0';
  scan->kept_len = 0;
  scan->kept_cut = false;
  scan->done = false;
  Start_Line(scan);
}

bool Scan_Feed(T_RUN_LOG_SCAN_* scan, const char* data, size_t n) {
  while (n > 0 && !scan->done) {
    const char* feed = static_cast<const char*>(memchr(data, '\n', n));
    size_t piece = feed != nullptr ? (size_t)(feed - data) + 1 : n;
    Add_Piece(scan, data, piece);
    if (feed != nullptr) End_Line(scan);
    data += piece;
    n -= piece;
  }
  return scan->done;
}

void Scan_End(T_RUN_LOG_SCAN_* scan) {
  if (scan->done) return;
  // After a closing line feed no line is open, and judging one here would replace the kept line
  // with an empty one.
  if (scan->line_started) End_Line(scan);
  scan->done = true;
}

void Scan_Run_Log(FILE* log, T_RUN_LOG_SCAN_* scan) {
  Scan_Begin(scan);
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, log)) > 0) {
    if (Scan_Feed(scan, buf, n)) break;
  }
  Scan_End(scan);
}

void Scan_Run_Log_Buffer(const char* data, size_t n, T_RUN_LOG_SCAN_* scan) {
  Scan_Begin(scan);
  Scan_Feed(scan, data, n);
  Scan_End(scan);
}

// Takes the second non-empty stretch between quotes, less its first character: x "/a/b" y gives
// a/b. On false, out is empty if cap allows.
bool Relative_Path_Of(const T_RUN_LOG_SCAN_* scan, char* out, size_t cap) {
  if (cap > 0) out[0] = '\0';
  const char* p = scan->kept_line;
  const char* end = p + scan->kept_len;
  int piece = 0;
  while (p < end) {
    if (*p == '"') {
      ++p;
      continue;
    }
    const char* quote = static_cast<const char*>(memchr(p, '"', (size_t)(end - p)));
    const char* stop = quote != nullptr ? quote : end;
    if (++piece == 2) {
      size_t len = (size_t)(stop - p) - 1;  // without its first character
      // With no closing quote in a cut line, the rest of the text may be lost.
      if (stop == end && scan->kept_cut) return false;
      if (memchr(p, '\0', (size_t)(stop - p)) != nullptr) return false;
      if (len + 1 > cap) return false;
      memcpy(out, p + 1, len);
      out[len] = '\0';
      return true;
    }
    p = stop;
  }
  return false;
}
