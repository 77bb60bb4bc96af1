// getpwnam_r with a buffer on the stack: libvellora links this too, and may
// use nothing beyond the C library (no allocation that needs libstdc++).
#include "account.h"

#include <pwd.h>
#include <string.h>

#include "user_name.h"

namespace {

enum T_LOOKUP_ { ACCOUNT_FOUND, NO_ACCOUNT, LOOKUP_FAILED };

// The answers of this process's last few lookups. One lookup costs some
// dozens of system calls where the name service asks systemd's user
// database first, and a program asks about the same name several times
// (whom to run as, who owns the folder, the ticket's owner): the service's
// start over thousands of users did little else. A process lives for one
// request or one command, so an account changed meanwhile is seen by the
// next. Failed lookups are not kept. The service's start looks at a group
// of users before it starts their passes (service.cpp, GROUP_USERS), so as
// many are kept as a group holds.
struct T_KEPT_ {
  char name[256];
  T_LOOKUP_ result;
  T_ACCOUNT_ account;
};
constexpr int KEPT_MAX = 64;
T_KEPT_ g_kept[KEPT_MAX];
int g_kept_count = 0;
int g_kept_next = 0;

const T_KEPT_* Kept(const char* user) {
  for (int i = 0; i < g_kept_count; ++i) {
    if (strcmp(g_kept[i].name, user) == 0) return &g_kept[i];
  }
  return nullptr;
}

void Keep(const char* user, T_LOOKUP_ result, const T_ACCOUNT_& account) {
  if (result == LOOKUP_FAILED || strlen(user) >= sizeof g_kept[0].name) return;
  T_KEPT_& slot = g_kept[g_kept_next];
  strcpy(slot.name, user);
  slot.result = result;
  slot.account = account;
  g_kept_next = (g_kept_next + 1) % KEPT_MAX;
  if (g_kept_count < KEPT_MAX) ++g_kept_count;
}

T_LOOKUP_ Ask_Name_Service(const char* user, T_ACCOUNT_* account) {
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  int failed = getpwnam_r(user, &entry, buffer, sizeof buffer, &found);
  if (found == nullptr) return failed == 0 ? NO_ACCOUNT : LOOKUP_FAILED;
  account->uid = found->pw_uid;
  account->gid = found->pw_gid;
  return ACCOUNT_FOUND;
}

T_LOOKUP_ Look_Up(const char* user, T_ACCOUNT_* account) {
  if (user == nullptr || user[0] == '\0') return NO_ACCOUNT;
  if (const T_KEPT_* kept = Kept(user)) {
    *account = kept->account;
    return kept->result;
  }
  T_ACCOUNT_ found = {0, 0};
  T_LOOKUP_ result = Ask_Name_Service(user, &found);
  Keep(user, result, found);
  *account = found;
  return result;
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
