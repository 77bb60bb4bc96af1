// Whether the schedule holds a user's tagged entry, read the way
// vellora-schedule removes them: the sixth field is the user, and the line
// ends with " # " and the app's tag. For the steps that must know what a
// schedule script did when it was killed before it could say (it may have
// replaced the schedule already), and for the start's mending of an entry
// left to a paused user.
#ifndef VELLORA_COMMON_SCHEDULE_ENTRY_H
#define VELLORA_COMMON_SCHEDULE_ENTRY_H

#include <stddef.h>

// In the schedule's text, len bytes.
bool Schedule_Text_Has_Entry(const char* text, size_t len, const char* user);

// The schedule file, read whole into *text (malloc'd, the caller frees it).
// False when it cannot be read; a schedule not there reads as empty.
bool Read_Schedule_Text(char** text, size_t* len);

// 1 when the schedule holds an entry of the user, 0 when not, -1 when it
// cannot be read.
int Schedule_Has_Entry(const char* user);

#endif
