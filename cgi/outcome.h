// How an action ended, by name. The actions decide in these words; only
// the reply turns them into the page's error codes, several of which stand
// for more than one outcome (5006 above all). A page that asks (explain=1)
// is told which outcome stood behind a 5006.
#ifndef VELLORA_CGI_OUTCOME_H
#define VELLORA_CGI_OUTCOME_H

enum T_OUTCOME_ {
  OUTCOME_DONE = 0,
  // Answered 5006.
  OUTCOME_BUSY,      // another action held the user's lock past the wait
  OUTCOME_PAUSED,    // a pass asked for while the user is paused
  OUTCOME_RUNNING,   // a pass asked for while one runs, or one cannot be ruled out
  OUTCOME_ADMIN,     // an account at uid 0, never synced
  OUTCOME_SCHEDULE,  // the schedule entry could not be added or removed
  OUTCOME_SETTINGS,  // the config folder or its settings could not be read or written
  OUTCOME_START,     // the pass could not be started
  // Answered with codes of their own.
  OUTCOME_FOLDER_UNUSABLE,   // 5611
  OUTCOME_FOLDER_NOT_EMPTY,  // 5029
  OUTCOME_TOKEN_NOT_RUN,     // 5001
};

// The error code of the reply; 0 for OUTCOME_DONE.
int Outcome_Code(T_OUTCOME_ outcome);
// The word the reply names the outcome by, for those answered 5006;
// nullptr for the others.
const char* Outcome_Reason(T_OUTCOME_ outcome);

#endif
