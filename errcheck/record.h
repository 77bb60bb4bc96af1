// The recorder's two steps.
#ifndef VELLORA_ERRCHECK_RECORD_H
#define VELLORA_ERRCHECK_RECORD_H

// Scans the user's latest run log and, when it shows a failed run, records
// it. 0 when nothing is recorded or a full disk has found enough space
// again; -1 when a failure is recorded or cannot be.
int Check_Run_Log(const char* user);

// Records a failure of the given kind (RUN_ERROR_DISK_FULL or
// RUN_ERROR_FAILED) in the user's settings. relative names the partial file
// of a disk-full failure below the sync folder; null when the log named none.
int Record_Run_Error(const char* user, int kind, const char* relative);

#endif
