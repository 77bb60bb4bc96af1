// vellora-service: starts the sync of every user whose settings allow it,
// stops the sync of every user, or removes the sync of one deleted user.
// The users are the entries of the app etc directory. A start or a stop
// costs each user about the same, however many there are: the queue is read
// once, the process table walked once a round, and the schedule written
// once by a stop and once for each group of users by a start.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "account.h"
#include "as_user.h"
#include "batch.h"
#include "clock.h"
#include "dir_entries.h"
#include "durable.h"
#include "log_failure.h"
#include "line.h"
#include "may_enter.h"
#include "names.h"
#include "outside.h"
#include "paths.h"
#include "platform.h"
#include "runs.h"
#include "schedule_entry.h"
#include "stored_sync.h"
#include "tool.h"
#include "turns.h"
#include "user_dir.h"
#include "user_folder.h"
#include "user_folder_owner.h"
#include "user_lock.h"

namespace {

constexpr char USAGE[] = "usage: $0 {start|stop|deluser $NAME}";

// The entries of the app etc directory but "." and "..", in listing order.
// An etc directory that cannot be listed has no users.
std::vector<std::string> List_Users(int etc) {
  std::vector<std::string> users;
  T_DIR_ENTRIES_ listing(etc);
  while (const char* name = listing.Next()) users.push_back(name);
  return users;
}

constexpr char SELF[] = "vellora-service";
// What parts the fields of a schedule line.
constexpr char BLANKS[] = " \t\n\v\f\r";

// ---- The schedule of every user ----------------------------------------------
//
// addcron.sh and delcron.sh change one user's entries, and each call
// rewrites the whole schedule: over thousands of users that is the square
// of them. A stop hands all its changes to the schedule's writer at once
// instead, on its standard input, and a start those of each group of users.

constexpr char PROG_SCHEDULE[] = "vellora-schedule";

// The longest the schedule writer is waited for: its own lock wait and its
// work over thousands of entries, with room to spare; a writer stopped then
// leaves the schedule as it was.
constexpr int SCHEDULE_BATCH_WAIT_MS = 120 * 1000;

// Runs "vellora-schedule batch" with the requests. True when it made them
// all; otherwise the schedule is as it was.
bool Run_Schedule_Batch(const std::string& requests) {
  T_LINE_ program;
  program.Add(App_Bin_Dir()).Add(PROG_SCHEDULE);
  int fds[2];
  if (!program.Ok() || pipe2(fds, O_CLOEXEC) != 0) return false;
  const T_RUN_AS_ own = {false, geteuid(), getegid()};
  T_CHILD_IO_ io;
  io.in = fds[0];
  const char* const argv[] = {program.Text(), "batch", nullptr};
  pid_t pid = Exec_As_User(own, io, argv);
  close(fds[0]);
  // A writer that ended early must not end this program with SIGPIPE.
  void (*old_pipe)(int) = signal(SIGPIPE, SIG_IGN);
  bool sent = pid > 0 && Write_All(fds[1], requests.data(), requests.size());
  close(fds[1]);
  signal(SIGPIPE, old_pipe);
  int status = 0;
  return pid > 0 && Wait_Bounded(pid, SCHEDULE_BATCH_WAIT_MS, &status) == 0 && sent &&
         WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---- Keeping users apart -------------------------------------------------
//
// The start command acts for every user with the right to switch to any
// account, reading each user's settings from the app etc directory. Before a
// user's settings are trusted, the directory and the user's folder are made
// the app's and the user's alone, so that no other account can plant a
// folder or settings that make a run go as someone else or reach somewhere
// else.

// Takes group and other write permission from the app etc directory, so that
// no other account can add, rename or remove a user's entry.
void Close_Etc_Dir(int etc) {
  struct stat st;
  if (fstat(etc, &st) == 0 && (st.st_mode & 022) != 0 && fchmod(etc, st.st_mode & 07755) != 0) {
    Log_Failure("the app etc directory stays writable by others", nullptr);
  }
}

// True when the entry is a user config folder that the start command may
// act on, after tightening it. A link is never followed; a uid-0 account is
// never run for; a folder that belongs to another
// account than the user's is left as it is.
bool Prepare_User_Folder(int etc, const char* user) {
  struct stat st;
  if (fstatat(etc, user, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (!May_Act_For(user)) return false;
  return Settle_User_Folder(etc, user);
}

// Deletes the engine's files from the sync folder itself, in a child that
// runs as the user, so that the kernel judges whether the user may delete
// there: in a folder the user may read but not write (another account's,
// chosen in upload mode) nothing goes. The folder is reached from the share
// without following a link, and only when the user's own account may enter
// it, judged again now; a folder of either name stays. (The run, which goes
// as the user, is started either way.)
struct T_ENGINE_FILES_ {
  const char* user;
  const char* phy_path;
};

// The engine's files that a start deletes in the sync folder: those that
// are there and no folder, looked at through the folder that the user's
// own account may enter (folder < 0: none).
constexpr const char* ENGINE_FILES[] = {GRIVE_AUTH_FILE, GRIVE_STATE_FILE};

bool Is_Engine_File(int folder, const char* name) {
  struct stat st;
  return folder >= 0 && fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         !S_ISDIR(st.st_mode);
}

int Open_Sync_Folder(const char* user, const char* phy_path) {
  T_VIEWER_ viewer;
  Find_Viewer(user, &viewer);
  return Open_Folder_As(viewer, phy_path);
}

void Remove_Engine_Files_Here(void* arg) {
  const T_ENGINE_FILES_* files = static_cast<const T_ENGINE_FILES_*>(arg);
  int folder = Open_Sync_Folder(files->user, files->phy_path);
  if (folder < 0) _exit(1);
  for (const char* name : ENGINE_FILES) {
    if (Is_Engine_File(folder, name)) unlinkat(folder, name, 0);
  }
  _exit(0);
}

// Only a look, as root: the child that deletes, one for each user of a
// start, is spared where there is nothing to delete.
bool Has_Engine_Files(const char* user, const char* phy_path) {
  int folder = Open_Sync_Folder(user, phy_path);
  bool there = false;
  for (const char* name : ENGINE_FILES) there = there || Is_Engine_File(folder, name);
  if (folder >= 0) close(folder);
  return there;
}

void Remove_Engine_Files(const char* user, const char* phy_path) {
  constexpr int ENGINE_FILES_WAIT_MS = 10 * 1000;
  T_RUN_AS_ as;
  if (!Run_As_For(user, &as) || !Has_Engine_Files(user, phy_path)) return;
  T_ENGINE_FILES_ files = {user, phy_path};
  pid_t pid = Start_As_User(as, T_CHILD_IO_(), Remove_Engine_Files_Here, &files);
  int status = 0;
  if (pid < 0) {
    Log_Failure("the engine's files could not be cleared: no child for the user", nullptr);
  } else if (Wait_Bounded(pid, ENGINE_FILES_WAIT_MS, &status) != 0) {
    fprintf(stderr, "%s: %s: clearing the engine's files took too long and was stopped\n", SELF,
            user);
  }
}

// Why a user that should sync does not: one line on standard error, so that
// whoever started the service learns of it. The exit status stays 0.
void Report_Not_Started(const char* user, const char* folder, const char* why) {
  fprintf(stderr, "vellora-service: %s: not started: %s%s%s\n", user, why,
          folder[0] != '\0' ? ": " : "", folder);
}

// ---- An entry left behind --------------------------------------------------
//
// An action killed between recording a pause and removing the entry leaves
// a paused user with an entry. Its passes end at once as skipped (the pass
// finds the user paused), and the start removes it, under the user's lock.
// The schedule is read once, on the first paused user, and kept for the
// rest of the start.

bool Has_Entry(const char* user) {
  static char* schedule = nullptr;
  static size_t size = 0;
  // Whatever cannot be read counts as no entry: the start only removes
  // what it sees.
  if (schedule == nullptr && !Read_Schedule_Text(&schedule, &size)) return false;
  return Schedule_Text_Has_Entry(schedule, size, user);
}

// ---- The start -------------------------------------------------------------
//
// A start acts for each user under one hold of the user's lock: the
// settings are read, the entry they ask for is written, the pass started
// and the engine's files cleared while it is held, so that no pause or
// folder choice comes between the look and the change. The schedule is
// changed for many users at once instead of once a user; but a start over
// thousands of users can neither hold every lock at once (each holds three
// descriptors) nor keep the users' own actions waiting behind it for long.
// So the users go in groups: the group's locks are taken, its entries
// written in one change of the schedule, then each user's pass started and
// its lock let go at once. A user's lock is held for at most the starts of
// the others of its group.
//
// A user whose lock is held is not waited for more than a moment: the others
// come first, and the held ones are tried again at the end, each on its own.

// How long one user's lock is waited for while the others wait behind it.
constexpr int FIRST_LOCK_WAIT_MS = 100;
// How often the held locks are tried again at the end.
constexpr int RETRY_PAUSE_MS = 100;
constexpr size_t ENTRY_SIZE = 3 * PATH_BUF_SIZE;
// The users whose locks are held together: one change of the schedule for
// each group, and a wait of a user's own actions of a group's pass starts
// at most (a pass start costs some milliseconds). Fewer than the account
// look-ups a process keeps (trust/account.cpp), so that the pass starts
// find the accounts that the first looks asked for.
constexpr size_t GROUP_USERS = 48;

// What the settings of one user ask a start for.
struct T_PLAN_ {
  std::string user;
  bool start = false;     // a pass is to be scheduled and started
  std::string phy_path;   // the sync folder
  std::string sync;       // the mode
  std::string entry;      // its schedule entry; empty when it cannot be made here
  bool paused = false;    // the settings say paused
};

// Reads the user's plan under the user's lock, held. report: tell why a
// user who should sync cannot; with_entry: make its schedule entry too.
T_PLAN_ Read_Plan(const T_USER_LOCK_& lock, const char* user, bool report, bool with_entry) {
  T_PLAN_ plan;
  plan.user = user;
  T_LINE_ conf;
  if (!lock.Dir().Path_For_Settings(CONF_FILE_NAME, conf)) return plan;

  int paused = 0;
  Get_Conf_File_Boolean_Value(conf.Text(), CONF_SECTION, KEY_PAUSED, &paused);
  if (paused) {
    plan.paused = true;
    return plan;
  }

  T_STORED_SYNC_ stored;
  switch (Read_Stored_Sync(conf.Text(), &stored)) {
    case STORED_SYNC_READY: break;
    case STORED_SYNC_NO_FOLDER: return plan;
    case STORED_SYNC_NO_SHARE:
      if (report) Report_Not_Started(user, stored.folder, "the folder names no share folder");
      return plan;
    case STORED_SYNC_UNUSABLE:
      if (report) Report_Not_Started(user, stored.folder, "the folder is missing or unusable");
      return plan;
  }
  plan.start = true;
  plan.phy_path = stored.phy;
  plan.sync = stored.sync;
  char entry[ENTRY_SIZE];
  if (with_entry && Schedule_Entry(user, stored.phy, stored.sync, entry, sizeof entry) == 0) {
    plan.entry = entry;
  }
  return plan;
}

// Takes the user's lock for the start, the first time after making the
// folder the user's alone (settle); the etc directory is the app's alone, so
// the folder is the one settled when the lock is taken again. False when
// there is nothing to do for the user (a folder that is no user's, one gone
// meanwhile); busy is set when the lock stayed held.
bool Lock_User(int etc, const char* user, bool settle, int wait_ms, T_USER_LOCK_* lock,
               bool* busy) {
  *busy = false;
  if (settle && !Prepare_User_Folder(etc, user)) return false;
  T_USER_LOCK_RESULT_ locked = lock->Take_In(etc, user, wait_ms);
  *busy = locked == USER_LOCK_BUSY;
  return locked == USER_LOCK_HELD;
}

// A user's start on its own, the schedule changed for this user alone: for
// one whose lock was held while the others were started, or whose entry the
// batch cannot carry. The user's lock is held.
void Start_Alone(const T_PLAN_& plan) {
  if (!plan.start) return;
  const char* user = plan.user.c_str();
  // The schedule entry and the first run come before the engine's files in
  // the sync folder are cleared away.
  int added = Add_Grive_To_Crontabe(user, plan.phy_path.c_str(), plan.sync.c_str());
  if (added == -2) {
    Report_Not_Started(user, "", "its schedule entry could not be registered");
  } else if (added == -1) {
    Report_Not_Started(user, "", "its first pass could not be started");
  }
  Remove_Engine_Files(user, plan.phy_path.c_str());
}

// An action killed between recording a pause and removing the entry leaves
// the entry behind; the user's lock is held.
void Remove_Left_Entry(const char* user) {
  if (Del_Grive_From_Crontabe(user) != 0) {
    Report_Not_Started(user, "", "its schedule entry, left behind, could not be removed");
  }
}

// The passes a start begins: those that would not find the queue full.
// Passes beyond them would end at once, skipped; sparing them spares a
// start over thousands of users the su, shell and wrapper of each. The
// queue is read once, before the first pass starts, and every pass started
// counts as one more that runs or waits.
struct T_PASS_BUDGET_ {
  int left = 0;
  T_PASS_BUDGET_() {
    const int limit = Turn_Limit();
    T_TURN_VIEW_ view;
    if (!Read_Turns("", &view)) view = T_TURN_VIEW_();
    left = (limit > view.running ? limit - view.running : 0) +
           (2 * limit > view.waiting ? 2 * limit - view.waiting : 0);
  }
  bool Take() { return left > 0 && left-- > 0; }
};

// What the first look at a user leaves to do.
enum T_LOOK_ { LOOK_DONE, LOOK_HELD, LOOK_BATCH };

// Makes the user's folder the user's alone, takes the lock and reads the
// settings. A user whose entry the group's batch is to carry keeps the lock
// held (LOOK_BATCH, plan filled in); every other is done with here.
T_LOOK_ First_Look(int etc, const char* user, T_USER_LOCK_* lock, T_PLAN_* plan) {
  bool busy = false;
  if (!Lock_User(etc, user, true, FIRST_LOCK_WAIT_MS, lock, &busy)) {
    return busy ? LOOK_HELD : LOOK_DONE;
  }
  *plan = Read_Plan(*lock, user, true, true);
  if (plan->paused && Has_Entry(user)) Remove_Left_Entry(user);
  if (!plan->start) return LOOK_DONE;
  if (plan->entry.empty()) {
    Start_Alone(*plan);
    return LOOK_DONE;
  }
  return LOOK_BATCH;
}

// A pass being detached: the intermediate child of its start, collected
// once the group's passes are all under way, so that the start goes on
// with the next user while the child hands the pass over.
struct T_DETACHING_ {
  pid_t pid;
  std::string user;
};

// A user of the batch, its lock held since its settings were read; written
// is false when the batch failed.
void Start_Batched_User(const T_PLAN_& plan, bool written, T_PASS_BUDGET_* budget,
                        std::vector<T_DETACHING_>* detaching) {
  const char* user = plan.user.c_str();
  if (!written) {
    Report_Not_Started(user, "", "its schedule entry could not be registered");
    return;
  }
  // Without its place in the queue every pass of the user would be skipped.
  if (!Prepare_Turn_Ticket(user)) {
    Report_Not_Started(user, "", "its place in the pass queue could not be made");
  } else if (budget->Take()) {
    pid_t pid = Fork_Pass(user, plan.phy_path.c_str(), plan.sync.c_str());
    if (pid < 0) {
      Report_Not_Started(user, "", "its first pass could not be started");
    } else {
      detaching->push_back({pid, plan.user});
    }
  }
  Remove_Engine_Files(user, plan.phy_path.c_str());
}

// Collects the intermediate children of the passes started; one whose su
// could not be started is reported.
void Collect_Detached(const std::vector<T_DETACHING_>& detaching) {
  for (const T_DETACHING_& d : detaching) {
    int status = 0;
    pid_t got;
    while ((got = waitpid(d.pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (got == d.pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      Report_Not_Started(d.user.c_str(), "", "its first pass could not be started");
    }
  }
}

// One group of users: the first look at each, the entries of those who
// keep their lock in one change of the schedule, then their passes. Users
// whose lock stayed held go to held.
void Start_Group(int etc, const std::string* users, size_t count, T_PASS_BUDGET_* budget,
                 std::vector<std::string>* held) {
  std::vector<std::unique_ptr<T_USER_LOCK_>> locks;
  std::vector<T_PLAN_> planned;
  for (size_t i = 0; i < count; ++i) {
    std::unique_ptr<T_USER_LOCK_> lock(new T_USER_LOCK_());
    T_PLAN_ plan;
    T_LOOK_ look = First_Look(etc, users[i].c_str(), lock.get(), &plan);
    if (look == LOOK_HELD) held->push_back(users[i]);
    if (look != LOOK_BATCH) continue;
    planned.push_back(plan);
    locks.push_back(std::move(lock));
  }
  std::string requests;
  for (const T_PLAN_& plan : planned) requests += "add " + plan.entry + "\n";
  const bool written = planned.empty() || Run_Schedule_Batch(requests);
  std::vector<T_DETACHING_> detaching;
  for (size_t i = 0; i < planned.size(); ++i) {
    Start_Batched_User(planned[i], written, budget, &detaching);
    locks[i].reset();
  }
  Collect_Detached(detaching);
}

// Users whose lock was held, tried again together until each is got or the
// longest wait of a lock has passed. Those still held are reported.
void Retry_Held_Users(int etc, std::vector<std::string>& held) {
  for (int waited = 0; !held.empty(); waited += RETRY_PAUSE_MS) {
    const bool last = waited >= USER_LOCK_WAIT_MS;
    for (size_t i = 0; i < held.size();) {
      const char* user = held[i].c_str();
      T_USER_LOCK_ lock;
      bool busy = false;
      if (!Lock_User(etc, user, false, 0, &lock, &busy) && busy && !last) {
        ++i;
        continue;
      }
      if (lock.Held()) {
        Start_Alone(Read_Plan(lock, user, true, false));
      } else if (busy) {
        Report_Not_Started(user, "", "its settings stayed locked");
      }
      held.erase(held.begin() + (ptrdiff_t)i);
    }
    if (!held.empty()) Pause_Ms(RETRY_PAUSE_MS);
  }
}

// One user's stop, for deluser.
void Stop_User(const char* user) {
  if (Stop_Grive(user) != 0) {
    Log_Failure("the process table could not be read: no engine was stopped", nullptr);
  }
  // A name with white space has no entry, and delcron.sh refuses it.
  if (Del_Grive_From_Crontabe(user) != 0 && strpbrk(user, BLANKS) == nullptr) {
    fprintf(stderr, "%s: %s: the schedule entries could not be removed\n", SELF, user);
  }
  Remove_Turn_Files(user);
}

// ---- Commands ---------------------------------------------------------------

int Cmd_Start(int, char**) {
  // A stop that ended halfway leaves no queue held.
  Hold_Turns(false);
  int etc = Open_App_Etc_Dir();
  if (etc < 0) return 0;
  Close_Etc_Dir(etc);
  const std::vector<std::string> users = List_Users(etc);
  T_PASS_BUDGET_ budget;
  std::vector<std::string> held;
  for (size_t first = 0; first < users.size(); first += GROUP_USERS) {
    const size_t count = std::min(GROUP_USERS, users.size() - first);
    Start_Group(etc, users.data() + first, count, &budget, &held);
  }
  Retry_Held_Users(etc, held);
  close(etc);
  return 0;
}

int Cmd_Stop(int, char**) {
  // A pass that waits for its turn must not take the one that a pass
  // stopped a moment earlier leaves, before its own user's stop comes.
  Hold_Turns(true);
  int etc = Open_App_Etc_Dir();
  std::vector<std::string> users;
  if (etc >= 0) users = List_Users(etc);
  std::vector<const char*> names;
  std::string requests;
  for (const std::string& user : users) {
    names.push_back(user.c_str());
    // A name with white space has no entry (addcron.sh takes none).
    if (user.find_first_of(BLANKS) == std::string::npos) {
      requests += "remove " + user + " " + SCHEDULE_TAG + "\n";
    }
  }
  // One walk of the process table for every user's engines, then every
  // user's entries in one change of the schedule; the users' places in the
  // queue go with them.
  if (Stop_Engines_Of(names.data(), names.size()) != 0) {
    Log_Failure("the process table could not be read: no engine was stopped", nullptr);
  }
  if (!requests.empty() && !Run_Schedule_Batch(requests)) {
    fprintf(stderr, "%s: the schedule could not be changed: the users' entries stay\n", SELF);
  }
  for (const char* user : names) Remove_Turn_Files(user);
  if (etc >= 0) close(etc);
  Hold_Turns(false);
  return 0;
}

int Cmd_Deluser(int, char** argv) {
  const char* user = argv[2];
  // The name still stops and unschedules when it names no folder to remove.
  Stop_User(user);
  if (Remove_User_Folder(user) != 0 && Names_One_Entry(user)) {
    fprintf(stderr, "%s: %s: the user config folder could not be removed whole\n", SELF, user);
  }
  return 0;
}

struct T_COMMAND_ {
  const char* word;
  int args;  // arguments the command needs, its own word included
  int (*run)(int argc, char** argv);
};

const T_COMMAND_ COMMANDS[] = {
    {"start", 1, Cmd_Start},
    {"stop", 1, Cmd_Stop},
    {"deluser", 2, Cmd_Deluser},
};

const T_COMMAND_* Find_Command(int argc, char** argv) {
  if (argc < 2) return nullptr;
  for (const T_COMMAND_& row : COMMANDS) {
    if (strcmp(row.word, argv[1]) != 0) continue;
    if (argc - 1 < row.args) return nullptr;
    // Every argument a command needs must be non-empty.
    for (int i = 2; i <= row.args; ++i) {
      if (argv[i][0] == '\0') return nullptr;
    }
    return &row;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // Started with SIGCHLD ignored, as init or a web server may leave it, the
  // command runner could collect no exit status, and every script and run
  // started from here would inherit the ignored signal.
  signal(SIGCHLD, SIG_DFL);
  const T_COMMAND_* command = Find_Command(argc, argv);
  if (command == nullptr) {
    fputs(USAGE, stdout);
    return 255;
  }
  command->run(argc, argv);
  return 0;
}
