// getpwnam_r with a buffer on the stack: libvellora links this too, and may
// use nothing beyond the C library (no allocation that needs libstdc++).
#include "account.h"

#include <pwd.h>

#include "user_name.h"

namespace {

enum T_LOOKUP_ { ACCOUNT_FOUND, NO_ACCOUNT, LOOKUP_FAILED };

T_LOOKUP_ Look_Up(const char* user, T_ACCOUNT_* account) {
  if (user == nullptr || user[0] == '\0') return NO_ACCOUNT;
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  int failed = getpwnam_r(user, &entry, buffer, sizeof buffer, &found);
  if (found == nullptr) return failed == 0 ? NO_ACCOUNT : LOOKUP_FAILED;
  account->uid = found->pw_uid;
  account->gid = found->pw_gid;
  return ACCOUNT_FOUND;
}

}  // namespace

bool Find_Account(const char* user, T_ACCOUNT_* account) {
  T_ACCOUNT_ found;
  if (Look_Up(user, &found) != ACCOUNT_FOUND) return false;
  if (account != nullptr) *account = found;
  return true;
}

// A name whose account could not be looked up (an entry too large for the
// buffer, a name service that failed) might be root's: it is taken for one.
bool Is_Root_Account(const char* user) {
  T_ACCOUNT_ account;
  switch (Look_Up(user, &account)) {
    case ACCOUNT_FOUND: return account.uid == 0;
    case NO_ACCOUNT: return false;
    case LOOKUP_FAILED: break;
  }
  return true;
}

bool May_Act_For(const char* user) { return Is_User_Name_Usable(user) && !Is_Root_Account(user); }
