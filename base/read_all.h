// Reading a descriptor whole: from where it stands to its end, going on
// after a short read or a signal, within a bound the caller sets.
#ifndef VELLORA_BASE_READ_ALL_H
#define VELLORA_BASE_READ_ALL_H

#include <stddef.h>

#include "grow.h"

// Reads into buf until the end or until cap bytes are there. The number of
// bytes read; *failed (when given) says whether a read failed first.
size_t Read_Up_To(int fd, void* buf, size_t cap, bool* failed = nullptr);

// Appends the bytes to the end to text. False when a read fails, text would
// hold more than max bytes, or room runs out.
bool Read_To_End(int fd, T_GROW_<char>* text, size_t max);

// A small file: at most cap - 1 bytes, ended with a NUL (the bytes may hold
// NULs of their own). False when nothing was read.
bool Read_Small(int fd, char* buf, size_t cap);

#endif
