#include "outcome.h"

#include "replies.h"

namespace {

struct T_OUTCOME_ROW_ {
  T_OUTCOME_ outcome;
  int code;
  const char* reason;
};

// Every outcome but OUTCOME_DONE, with its code and, for 5006, its word.
const T_OUTCOME_ROW_ OUTCOMES[] = {
    {OUTCOME_BUSY, ERR_USER_FOLDER, "busy"},
    {OUTCOME_PAUSED, ERR_USER_FOLDER, "paused"},
    {OUTCOME_RUNNING, ERR_USER_FOLDER, "running"},
    {OUTCOME_ADMIN, ERR_USER_FOLDER, "admin"},
    {OUTCOME_SCHEDULE, ERR_USER_FOLDER, "schedule"},
    {OUTCOME_SETTINGS, ERR_USER_FOLDER, "settings"},
    {OUTCOME_START, ERR_USER_FOLDER, "start"},
    {OUTCOME_FOLDER_UNUSABLE, ERR_FOLDER_UNUSABLE, nullptr},
    {OUTCOME_FOLDER_NOT_EMPTY, ERR_FOLDER_NOT_EMPTY, nullptr},
    {OUTCOME_TOKEN_NOT_RUN, ERR_TOKEN_RUN, nullptr},
};

const T_OUTCOME_ROW_* Find(T_OUTCOME_ outcome) {
  for (const T_OUTCOME_ROW_& row : OUTCOMES) {
    if (row.outcome == outcome) return &row;
  }
  return nullptr;
}

}  // namespace

int Outcome_Code(T_OUTCOME_ outcome) {
  if (outcome == OUTCOME_DONE) return 0;
  const T_OUTCOME_ROW_* row = Find(outcome);
  // An outcome missing from the table is a fault of this program: it is
  // never taken for success.
  return row != nullptr ? row->code : ERR_USER_FOLDER;
}

const char* Outcome_Reason(T_OUTCOME_ outcome) {
  const T_OUTCOME_ROW_* row = Find(outcome);
  return row != nullptr ? row->reason : nullptr;
}
