// A user's wrapper runs and engine processes, found in /proc with the C
// library alone.
//
// No process-list tool is asked: BusyBox's ps and Debian's procps differ in
// what a plain "ps" lists and which options they take, and a line of their
// output can only be searched by substring, which lets "bob" find "bobby" or
// "al" find every command line that holds /usr/local. Here every process is
// judged by its argument vector, element by element, and by its owner.
#ifndef VELLORA_LIB_RUNS_H
#define VELLORA_LIB_RUNS_H

// A wrapper run of user: a process whose arguments hold "grivewrap.sh" (or a
// path ending in "/grivewrap.sh") directly followed by exactly the user
// name; where the system has an account of that name, it must run as that
// account. 1 when there is one, 0 when there is none, -1 when /proc cannot
// be read.
int Find_Wrapper_Run(const char* user);

// Ends the engine processes of the user's wrapper runs: processes whose
// program is the engine "grive" and that descend from a wrapper run of the
// user (and run as the user's account, where there is one). SIGTERM first;
// what is left after about five seconds gets SIGKILL. Returns once they have
// all ended (a zombie counts as ended), 0; -1 when /proc cannot be read. The
// wrappers themselves are never signalled: each ends once its engine has.
int Stop_Engines(const char* user);

#endif
