// getpwnam_r with a buffer on the stack: libvellora links this too, and may
// use nothing beyond the C library (no allocation that needs libstdc++).
#include "account.h"

#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr uid_t DEFAULT_FIRST_USER_ID = 1000;

}  // namespace

bool Find_Account(const char* user, T_ACCOUNT_* account) {
  if (user == nullptr || user[0] == '\0') return false;
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwnam_r(user, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
    return false;
  }
  if (account != nullptr) {
    account->uid = found->pw_uid;
    account->gid = found->pw_gid;
  }
  return true;
}

uid_t First_User_Id() {
  FILE* defs = fopen("/etc/login.defs", "re");
  if (defs == nullptr) return DEFAULT_FIRST_USER_ID;
  uid_t first = DEFAULT_FIRST_USER_ID;
  char line[512];
  while (fgets(line, sizeof line, defs) != nullptr) {
    const char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    if (strncmp(p, "UID_MIN", 7) != 0 || (p[7] != ' ' && p[7] != '\t')) continue;
    char* end = nullptr;
    unsigned long value = strtoul(p + 7, &end, 10);
    if (end != p + 7 && value > 0) first = (uid_t)value;
  }
  fclose(defs);
  return first;
}

bool Is_System_Account(const char* user) {
  T_ACCOUNT_ account;
  return Find_Account(user, &account) && account.uid < First_User_Id();
}
