// The system account behind a user name. Where the system has an account of
// that name, the user's config folder and runs belong to it; a name without
// an account (as in a sandbox) is handled by name alone.
#ifndef VELLORA_COMMON_ACCOUNT_H
#define VELLORA_COMMON_ACCOUNT_H

#include <sys/types.h>

struct T_ACCOUNT_ {
  uid_t uid;
  gid_t gid;
};

// True, with the account's ids, when the system has an account of that name.
bool Find_Account(const char* user, T_ACCOUNT_* account);

// The system's first user id (UID_MIN of /etc/login.defs, 1000 when it says
// nothing): ids below it are root and the system's own accounts.
uid_t First_User_Id();

// True when the name is an account below the first user id: root or a
// system account, for which the programs never act.
bool Is_System_Account(const char* user);

#endif
