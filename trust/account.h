// The system account behind a user name. Where the system has an account of
// that name, the user's config folder and runs belong to it; a name without
// an account (as in a sandbox) is handled by name alone.
//
// Appliances number their users from 500, 1000 or 1024 and often have no
// /etc/login.defs, so no range of ids tells users from the system's own
// accounts. What keeps a run from going as an account that never chose one
// is that only the app writes the app etc directory and that each user
// config folder belongs to its user. Only uid 0 is never acted for.
#ifndef VELLORA_COMMON_ACCOUNT_H
#define VELLORA_COMMON_ACCOUNT_H

#include <sys/types.h>

struct T_ACCOUNT_ {
  uid_t uid;
  gid_t gid;
};

// True, with the account's ids, when the system has an account of that name.
bool Find_Account(const char* user, T_ACCOUNT_* account);

// True when the system has an account of that name with uid 0: root, or an
// administrator the appliance keeps at uid 0.
bool Is_Root_Account(const char* user);

// The one test before anything runs for a user (a pass, the account status
// query, the token exchange): a name su cannot misread, and no uid-0
// account. An engine running as root in a share that others write would
// follow their links.
bool May_Act_For(const char* user);

#endif
