// libvellora's entry points for the app's own service, beside the seven
// operations of tool.h: Add_Grive_To_Crontabe taken apart, so that a start
// over thousands of users writes the schedule once for all of them (with
// vellora-schedule's batch) instead of once for each.
#ifndef VELLORA_LIB_BATCH_H
#define VELLORA_LIB_BATCH_H

#include <stddef.h>

// The user's schedule entry, the whole line exactly as addcron.sh writes it
// for Add_Grive_To_Crontabe (time fields, user, command, tag comment), into
// out. 0 when it fits; -1 when the line or out would be too long; -2 when no
// schedule line can carry it (addcron.sh would refuse it: a user name with
// white space, a folder whose name ends in a line feed) or the user is one
// that no pass may run for.
int Schedule_Entry(const char* user, const char* folder, const char* mode, char* out, size_t size);

// One wrapper run as the user in a detached background process, as
// Add_Grive_To_Crontabe starts it once the entry is in the schedule. The
// caller has made the user's ticket and looked at the queue. The id of the
// intermediate child, or -1 when there is none. That child ends as soon as
// the run is detached, with status 0 when su was started, and the caller
// collects it (waitpid) when it likes: a start over thousands of users goes
// on with the next user meanwhile instead of waiting for each hand-over.
int Fork_Pass(const char* user, const char* folder, const char* mode);

#endif
