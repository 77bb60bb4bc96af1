// The progress of a user's sync pass, read from the newest run log.
#ifndef VELLORA_CGI_PROGRESS_H
#define VELLORA_CGI_PROGRESS_H

// Reads the newest run log in the user's config folder. Once its "CountEnd"
// message has been seen, total is the number of files announced for the pass
// and remaining the files not yet done, the one in progress included; without
// it both keep the caller's values. not_finished is true unless the log holds
// a "Finished!" message, also when there is no log at all.
//
// 0 when the listing of the logs was run, whether or not a log was found;
// -1 when it could not be started (both counts are then 0).
int Check_File_Number(const char* user, int& remaining, int& total, bool& not_finished);

#endif
