// A user's wrapper runs and engine processes, found in /proc with the C
// library alone.
//
// No process-list tool is asked: BusyBox's ps and Debian's procps differ in
// what a plain "ps" lists and which options they take, and a line of their
// output can only be searched by substring, which lets "bob" find "bobby" or
// "al" find every command line that holds /usr/local. Here every process is
// judged by its argument vector, element by element, and by its owner.
//
// Who owns a run: where the system has an account of the user's name, a
// process whose real and effective user ids are both the account's; for a
// name without an account, a process of root or of the app's own account
// (only the app starts runs for such a name).
//
// A user's engine is found whoever its parent is: a process of the owner
// whose program is the engine "grive" with "--config-dir" followed by
// exactly the user's config folder (<app etc>/<user>) on its command line,
// as the wrapper starts it; or any engine (or waiting turn helper) that
// descends from a wrapper run of the user. An engine whose wrapper was
// killed is still the user's, so a stop reaches it and no second pass
// starts beside it.
#ifndef VELLORA_LIB_RUNS_H
#define VELLORA_LIB_RUNS_H

#include <stddef.h>

// A run of user: a wrapper run (a process whose arguments hold the app's own
// wrapper by its full path, <app bin>/grivewrap.sh, directly followed by
// exactly the user name; a grivewrap.sh elsewhere is none) or an engine
// with the user's config folder, of the owner above. 1 when there is one,
// 0 when there is none, -1 when /proc cannot be read.
int Find_Run(const char* user);

// Ends the user's engines. SIGTERM first; what is left after about five
// seconds gets SIGKILL. Returns once they have all ended (a zombie counts as
// ended), 0; -1 when /proc cannot be read. The wrappers themselves are never
// signalled: each ends once its engine has.
int Stop_Engines(const char* user);

// The same for every user named, with one walk of /proc per round for all
// of them together: a service stop over thousands of users.
int Stop_Engines_Of(const char* const* users, size_t count);

#endif
