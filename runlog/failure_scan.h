// Reading a run log for the recorder: how the run ended, and which file it
// was transferring when it failed.
//
// A log is scanned line by line (a line runs up to and including its line
// feed) in fixed memory, whatever the length of its lines or the bytes they
// hold: only the first bytes of a line are kept, and the two disk-full texts
// are searched across the pieces in which a long line arrives.
#ifndef VELLORA_RUNLOG_FAILURE_SCAN_H
#define VELLORA_RUNLOG_FAILURE_SCAN_H

#include <stddef.h>
#include <stdio.h>

#include "names.h"

// The longest disk-full text, less one: how much of a line's end must be
// carried over to find a text that is split between two pieces.
constexpr size_t DISK_FULL_CARRY = 22;

struct T_RUN_LOG_SCAN_ {
  // The outcome, valid once the scan is done.
  bool error_seen;                 // an error line came before the scan ended
  int failure_kind;                // RUN_ERROR_DISK_FULL or RUN_ERROR_FAILED
  char kept_line[PATH_BUF_SIZE];   // the line before the first error line,
  size_t kept_len;                 // at most its first 4095 bytes
  bool kept_cut;                   // the kept line was longer than that

  // The line being read.
  bool done;
  char line[PATH_BUF_SIZE];        // its first 4095 bytes
  size_t line_len;                 // bytes held in line
  bool line_cut;                   // it is longer than line holds
  bool line_started;               // at least one byte of it was read
  bool line_disk_full;
  char carry[DISK_FULL_CARRY];     // its last bytes so far
  size_t carry_len;
};

void Scan_Begin(T_RUN_LOG_SCAN_* scan);
// Feeds the next bytes of the log. Returns true once the scan has ended
// (a disk-full line came): the bytes after it are not needed.
bool Scan_Feed(T_RUN_LOG_SCAN_* scan, const char* data, size_t n);
// The end of the log: a last line without a line feed counts as a line.
void Scan_End(T_RUN_LOG_SCAN_* scan);

// The whole scan over an open log, or over a buffer that holds one.
void Scan_Run_Log(FILE* log, T_RUN_LOG_SCAN_* scan);
void Scan_Run_Log_Buffer(const char* data, size_t n, T_RUN_LOG_SCAN_* scan);

// The file named in the kept line: split the line at its double quotes,
// dropping empty pieces, take the second piece and drop its first character
// (the log writes "./photos/a.jpg", which gives "/photos/a.jpg").
// Returns false, with out holding the empty text, when there is no such
// piece or it cannot be the whole name: a piece that holds a NUL byte, that
// runs into the cut end of an overlong line, or that does not fit in out.
bool Relative_Path_Of(const T_RUN_LOG_SCAN_* scan, char* out, size_t cap);

#endif
