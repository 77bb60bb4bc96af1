// The account query's answer, kept for a short time per user.
//
// Every status request would otherwise ask the cloud service for the
// account's name and quota, and an open page asks every second while a pass
// runs: one page makes dozens of calls a minute against a quota that every
// appliance running the app shares. An answer is kept at most a minute, and
// only for the very authorization file that it was given for: the device,
// inode, size, modification and change time of ".grive" as read through one
// descriptor. A new link, a rewritten or replaced ".grive", and an unlink
// (the folder goes, and a later link makes a new file) are never answered
// from an older answer. A failed query is never kept.
//
// The answers lie where only the app writes: a folder of the app's own
// account beside bin/ and etc/ (var/accounts, 0700), never in the user's
// config folder, whose files the user controls.
#ifndef VELLORA_CGI_ACCOUNT_CACHE_H
#define VELLORA_CGI_ACCOUNT_CACHE_H

#include <stdint.h>
#include <time.h>

// The engine's account status query prints the account name and four
// storage figures, one per line.
constexpr int ACCOUNT_LINES = 5;
// An account line holds at most 4094 characters and its line feed.
constexpr int ACCOUNT_LINE_SIZE = 4095;
using T_ACCOUNT_LINES_ = char[ACCOUNT_LINES][ACCOUNT_LINE_SIZE];

// How long an answer is kept, in seconds.
constexpr int ACCOUNT_KEEP_SECONDS = 60;

// What the kept answer is tied to.
struct T_AUTH_ID_ {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtime_s = 0, mtime_ns = 0;
  int64_t ctime_s = 0, ctime_ns = 0;
};

// The user's ".grive", opened without following a link and held open: the
// descriptor (or -1 when it is no regular file of its own) and its identity.
int Open_Auth_File(const char* user, T_AUTH_ID_* id);
// The identity of the file behind the descriptor now.
bool Auth_Identity(int fd, T_AUTH_ID_* id);
bool Same_Auth(const T_AUTH_ID_& a, const T_AUTH_ID_& b);

// True, with the lines, when an answer for exactly this file is kept and
// younger than ACCOUNT_KEEP_SECONDS at now.
bool Load_Account_Answer(const char* user, const T_AUTH_ID_& id, time_t now,
                         T_ACCOUNT_LINES_& lines);
// Keeps a successful answer for this file, stamped now. Nothing is reported:
// an answer that cannot be kept is asked for again next time.
void Keep_Account_Answer(const char* user, const T_AUTH_ID_& id, time_t now,
                         const T_ACCOUNT_LINES_& lines);

#endif
