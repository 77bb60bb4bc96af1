// The pass queue: at most N engines run at once on the whole machine, and
// the passes that wait go in turn, the least recently synced user first.
//
// Wrapper runs go as different accounts that need not trust each other, so
// the queue is made of nothing that one of them could hold or rewrite
// against another. Root (the web endpoint when it schedules a user, and the
// service's start) keeps a root-owned folder beside bin/ and etc/:
//
//   queue/turns/<user>    the user's ticket, owned by the user. Its change
//                         time is when the user's last pass got its turn.
//                         Nobody can set a change time but to "now", so a
//                         user who touches the ticket only puts itself back.
//   queue/claims/<user>   the user's claim, owned by the user: empty, or
//                         one line (Format_Claim below) while the wrapper
//                         waits or holds an engine turn.
//
// A claim counts only while the wrapper run it names holds it: the pid has
// that start time, runs as the claim's owner, and is the app's own
// grivewrap.sh (by its full path) running for the claim's user; so a claim outlives no wrapper, a `sleep` holds
// nothing, and no account claims with another's process. A claim that
// cannot be read or understood counts for nothing. Each user name has one
// claim: one turn at most.
//
// No pass holds the others off for ever: a turn counts toward N for the
// longest pass (LONGEST_PASS_FILE, one hour unless the administrator says
// otherwise) after it was taken, and a waiting claim for as long after its
// waiter last said it still waits (waiters say so at least every quarter of
// that). A pass that runs longer goes on, beside a new one.
//
// Waiters go by their ticket's change time, oldest first, ties by name. A
// time after now (stamped while the clock ran ahead) says nothing of the
// user's place: such a ticket goes first, once, as a user never synced.
// Names without a system account (a sandbox) have root's tickets; they are
// told apart by name.
#ifndef VELLORA_QUEUE_TURNS_H
#define VELLORA_QUEUE_TURNS_H

#include <limits.h>
#include <sys/types.h>
#include <time.h>

// The claim's one line, "<kind> <pid> <start> <since>\n": kind 'W' while
// the wrapper <pid> (started at <start>, clock ticks after boot) waits, 'R'
// while it holds an engine turn; <since> is when it began to wait or took
// the turn, written with 20 digits, so that every line of one wrapper is of
// one length and a rewrite in place is never seen half done. vellora-turn
// writes it and the queue's readers parse it, here alone; wrappers of other
// versions of the app meet the same lines, so the format stays as it is.
constexpr char CLAIM_WAIT = 'W';
constexpr char CLAIM_RUN = 'R';
// Any line longer is no claim.
constexpr int CLAIM_MAX = 96;
struct T_CLAIM_LINE_ {
  char kind = 0;
  pid_t pid = 0;
  unsigned long long start = 0;
  unsigned long long since = 0;
};
// Writes the claim's line into out (CLAIM_MAX + 1 bytes); its length.
int Format_Claim(const T_CLAIM_LINE_& claim, char (&out)[CLAIM_MAX + 1]);
// True when text is one whole claim line of a known kind and a pid.
bool Parse_Claim(const char* text, T_CLAIM_LINE_* claim);

// N: the administrator's figure from the one-line file max_passes in the app
// directory, or else twice the online processors, at least 2.
int Turn_Limit();
// The longest pass, in clock ticks: the one-line file longest_pass in the
// app directory (seconds), or else an hour.
unsigned long long Longest_Pass_Ticks();
// Clock ticks after boot, as a process's start time is counted.
unsigned long long Boot_Ticks();

// The queue as one user sees it, other users' live claims counted.
struct T_TURN_VIEW_ {
  int running = 0;        // others' passes holding a turn
  int waiting = 0;        // others' passes waiting
  int ahead = 0;          // of those, the ones before this user
  char mine = 0;          // this user's own live claim: 'W', 'R' or 0
  // The wrappers of the claims that count against this user (running and
  // ahead), as far as they fit: the end of any may free a turn.
  static constexpr int WATCH_MAX = 32;
  int watched = 0;
  pid_t watch_pid[WATCH_MAX] = {};
  unsigned long long watch_start[WATCH_MAX] = {};
  // When the first of those claims stops counting (clock ticks after
  // boot), 0 for never.
  unsigned long long next_lapse = 0;
};

// False when the queue is not there or cannot be read.
bool Read_Turns(const char* user, T_TURN_VIEW_* view);
// The same, of the claims of the names given alone (a waiter that follows
// the claims folder's changes knows which claims are written), keeping of
// them the ones that still matter: the user's own live claim and those that
// count against it. A claim that counts for nothing now never will again
// unless it is written anew, and a waiting claim behind the user stays
// behind.
bool Read_Turns_Of(const char* user, char (*names)[NAME_MAX + 1], int* count,
                   T_TURN_VIEW_* view);
// The names whose claim is live (held by its wrapper run, not lapsed), at
// most cap of them; -1 when there are more, or the queue cannot be read.
int List_Claimed(char (*names)[NAME_MAX + 1], int cap);

// A pass with this view of the queue ends at once, skipped: 2N passes wait
// before it already.
inline bool Queue_Full(const T_TURN_VIEW_& view, int limit) { return view.ahead >= 2 * limit; }

// True when a pass of the user started now would end at once, skipped: the
// queue can be read and holds 2N waiting passes before the user's.
bool Queue_Full_For(const char* user);

// For the status report: the number of passes ahead of the user's waiting
// pass, or -1 when no pass of the user waits.
int Turns_Ahead(const char* user);

// Root: makes the queue folders and the user's ticket and claim, owned by
// the user's account (root's for a name without one), readable by all. An
// existing ticket of the right owner is kept as it is: its time is the
// user's place.
bool Prepare_Turn_Ticket(const char* user);

// Root: removes the user's ticket and claim (an unlink, a deleted user, the
// service's stop): a wrapper of the user that lingers holds no turn.
void Remove_Turn_Files(const char* user);

// While the service stops every user's sync, no waiting pass may take a
// turn that a stopped one leaves: the stop holds the queue (a root file
// queue/held naming the stopping process) from its first user to its last.
// Like a claim, a hold lapses with the process that made it, so a stop
// killed halfway leaves nothing held.
void Hold_Turns(bool held);
bool Turns_Held();

// Whether a ticket with change time (sec, nsec) goes before one with
// (other_sec, other_nsec), names breaking ties, seen at now: times after
// now count as the oldest of all.
bool Ticket_Before(time_t sec, long nsec, const char* name, time_t other_sec, long other_nsec,
                   const char* other, time_t now);

// True when pid is a run of the app's own wrapper, <bin>/grivewrap.sh by
// its full path, for user.
bool Is_Wrapper_Of(pid_t pid, const char* user);

// The queue's own folders, opened read-only: "turns", "claims" or "." (the
// queue itself). -1 when they are not root's (or this account's) folders
// closed to others.
int Open_Turn_Dir(const char* which);

// True when pid lives, started at start, and runs as uid (real and
// effective).
bool Process_Is(pid_t pid, unsigned long long start, uid_t uid);
// The start time of a live process, in clock ticks after boot.
bool Process_Start(pid_t pid, unsigned long long* start);

#endif
