// libvellora: make a user's config folder, add and remove the user's
// schedule entry, start, stop and look for the user's wrapper runs.
//
// The library is loaded by programs that bring their own platform library,
// so it carries nothing but the C library: no exceptions, no RTTI, no
// operator new, no guarded statics. Every command line is built whole in a
// T_LINE_ before anything runs, so an operation whose line would not fit runs
// none of its commands.
#include "tool.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "account.h"
#include "as_user.h"
#include "batch.h"
#include "log_failure.h"
#include "line.h"
#include "names.h"
#include "outside.h"
#include "paths.h"
#include "platform.h"
#include "runs.h"
#include "turns.h"
#include "user_folder.h"
#include "user_name.h"

namespace {

constexpr char LIBRARY[] = "libvellora";

// What an operation gives when a line would exceed 4095 characters.
constexpr int LINE_TOO_LONG = -1;
// What Add_Grive_To_Crontabe gives when the schedule could not be changed.
constexpr int SCHEDULE_NOT_CHANGED = -2;

// grivewrap.sh, the user, the folder and the mode flag words, as the
// immediate run hands them to su.
bool Build_Wrapper_Command(T_LINE_& command, const char* user, const char* folder,
                           const char* mode) {
  if (!Add_Program(command, PROG_GRIVEWRAP).Ok()) return false;
  command.Add(" ").Add_Quoted(user).Add(" ").Add_Quoted(folder).Add(Mode_Flag_Words(mode));
  return command.Ok();
}

// cron cuts a command at its first "%" (the rest becomes the command's
// standard input) and reads "\" before it, whatever the shell quoting says,
// and a control character would break the crontab's line. A value holding
// any of them is written as a printf whose format gives those bytes as
// octal escapes, which dash, ash and bash read alike: the schedule line then
// holds no "%" and no control character at all, and its only backslashes
// begin octal escapes, which every cron hands on unchanged.
bool Needs_Printf(const char* value) {
  for (const unsigned char* p = (const unsigned char*)value; *p != '\0'; ++p) {
    if (*p == '%' || *p == '\\' || *p < 0x20 || *p == 0x7f) return true;
  }
  return false;
}

bool Escaped_In_Printf(unsigned char c, bool first) {
  // A leading "-" would be taken for an option of printf.
  return c == '%' || c == '\\' || c == '\'' || c < 0x20 || c == 0x7f || (first && c == '-');
}

// False when the value cannot be written: the command substitution drops
// the line feeds at its end.
bool Add_Schedule_Word(T_LINE_& line, const char* value) {
  if (!Needs_Printf(value)) {
    line.Add_Quoted(value);
    return true;
  }
  size_t len = strlen(value);
  if (len > 0 && value[len - 1] == '\n') return false;
  line.Add("\"$(printf '");
  for (size_t i = 0; i < len; ++i) {
    unsigned char c = (unsigned char)value[i];
    if (Escaped_In_Printf(c, i == 0)) {
      char escape[8];
      snprintf(escape, sizeof escape, "\\%03o", c);
      line.Add(escape);
    } else {
      line.Add_Bytes(value + i, 1);
    }
  }
  line.Add("')\"");
  return true;
}

// The wrapper command of the schedule line, its words written for cron and
// the shell behind it.
int Add_Schedule_Command(T_LINE_& schedule, const char* user, const char* folder,
                         const char* mode) {
  T_LINE_ program;
  program.Add(App_Bin_Dir()).Add(PROG_GRIVEWRAP);
  if (!program.Ok()) return LINE_TOO_LONG;
  if (!Add_Schedule_Word(schedule, program.Text())) return SCHEDULE_NOT_CHANGED;
  schedule.Add(" ");
  if (!Add_Schedule_Word(schedule, user)) return SCHEDULE_NOT_CHANGED;
  schedule.Add(" ");
  if (!Add_Schedule_Word(schedule, folder)) return SCHEDULE_NOT_CHANGED;
  schedule.Add(Mode_Flag_Words(mode));
  return schedule.Ok() ? 0 : LINE_TOO_LONG;
}

// The schedule line that addcron.sh is given: the schedule field and the
// command.
int Build_Schedule_Line(T_LINE_& schedule, const char* user, const char* folder,
                        const char* mode) {
  schedule.Add(SCHEDULE_FIELD).Add(" ");
  return Add_Schedule_Command(schedule, user, folder, mode);
}

// addcron.sh takes no user name that is empty or holds white space.
bool Is_Schedule_User(const char* user) {
  return user[0] != '\0' && strpbrk(user, " \t\n\v\f\r") == nullptr;
}

// One wrapper run as the user: su, run by name through the platform's
// runner, with the user name, -c and the whole wrapper command as one word.
struct T_PASS_ {
  T_LINE_ su;
};

// False when the wrapper command or the su command would not fit: such a
// run is never started.
bool Build_Pass(T_PASS_* pass, const char* user, const char* folder, const char* mode) {
  T_LINE_ wrapper;
  if (!Build_Wrapper_Command(wrapper, user, folder, mode)) return false;
  pass->su.Add("su ").Add_Quoted(user).Add(" -c ").Add_Quoted(wrapper.Text());
  return pass->su.Ok();
}

// addcron.sh gets the schedule line as one word.
bool Build_Addcron_Command(T_LINE_& command, const char* user, const T_LINE_& schedule) {
  if (!Add_Program(command, PROG_ADDCRON).Ok()) return false;
  command.Add(" ").Add_Quoted(user).Add(" ").Add_Quoted(schedule.Text()).Add(" ").Add_Quoted(
      SCHEDULE_TAG);
  return command.Ok();
}

// The detached run, in the child that Start_As_User made for the app's own
// account: it starts from a clean slate (dispositions the caller set, an
// ignored SIGTERM or a blocked signal, would pass to the wrapper and the
// engine, which could then not be stopped; a descriptor the caller holds a
// lock on would stay held for the whole pass). It detaches as a daemon
// does: this child leads a session of its own, so the run goes on in a
// grandchild that is no session leader and can never take a terminal, and
// this child ends at once, leaving the grandchild to init. The grandchild
// runs su through the platform's runner, waits for it and ends with 0.
// Exit status 1 of this child says that no grandchild could be made.
void Run_Detached(void* arg) {
  const T_PASS_* pass = static_cast<const T_PASS_*>(arg);
  pid_t runner = fork();
  if (runner == 0) {
    int status = 0;
    Execute_Command(status, "%s", pass->su.Text());
    _exit(0);
  }
  _exit(runner > 0 ? 0 : 1);
}

// Starts the detached run. The caller gets the child's id, or -1 when no
// process could be made. The child ends as soon as its grandchild is
// detached, with status 0 when the grandchild was made.
pid_t Fork_Detached(const T_PASS_& pass) {
  const T_RUN_AS_ own = {false, geteuid(), getegid()};
  pid_t pid = Start_As_User(own, T_CHILD_IO_(), Run_Detached, const_cast<T_PASS_*>(&pass));
  if (pid < 0) Log_Failure("no process for a wrapper run", nullptr);
  return pid;
}

// The same, the child collected here: a caller that starts runs over
// thousands of users would otherwise keep one finished process for each
// until it ends. The id, or -1 when no run could be started. The run itself
// never returns into the caller's code, whatever fails.
pid_t Fork_Background_Run(const T_PASS_& pass) {
  pid_t pid = Fork_Detached(pass);
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return pid;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return pid;
  fprintf(stderr, "%s: the wrapper run could not be started (status %d)\n", LIBRARY, status);
  return -1;
}

// The new folder in the etc directory is the user's: where the system has
// an account of that name it becomes the owner. The folder is opened without
// following a link, so a link put in its place in the meantime gives nothing
// away.
void Give_To_User(int etc, const char* user) {
  int fd = openat(etc, user, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    Log_Failure("a new user config folder could not be opened to be given", nullptr);
    return;
  }
  // The caller's mask may have taken bits that the owner needs.
  if (fchmod(fd, 0700) != 0) Log_Failure("a new user config folder kept its mode", nullptr);
  T_ACCOUNT_ account;
  if (Find_Account(user, &account) && fchown(fd, account.uid, account.gid) != 0) {
    Log_Failure("a new user config folder could not be given to its user", nullptr);
  }
  close(fd);
}

bool Too_Long(const char* text) { return strlen(text) >= (size_t)PATH_BUF_SIZE; }

}  // namespace

int Create_User_Config_Folder(const char* user) {
  if (user == nullptr) return -1;
  T_LINE_ path;
  if (!User_Folder(path, user).Ok()) return LINE_TOO_LONG;
  int found = Is_Folder(path.Text());
  if (found == 1) return 0;
  if (found != -2) return found;
  // An existing folder (also one made between the test and here) is left
  // as it is.
  const int etc = Open_App_Etc_Dir();
  if (etc >= 0 && mkdirat(etc, user, 0700) == 0) {
    Give_To_User(etc, user);
  } else if (etc < 0 || errno != EEXIST) {
    Log_Failure("a user config folder could not be made", nullptr);
  }
  if (etc >= 0) close(etc);
  return 0;
}

int Is_Folder_Empty(const char* path) {
  if (path == nullptr) return 0;
  T_LINE_ checked;
  checked.Add(path);
  if (!checked.Ok()) return LINE_TOO_LONG;
  DIR* dir = opendir(checked.Text());
  if (dir == nullptr) return 0;
  // Every listing holds "." and "..": a third entry is a real one, whatever
  // order the file system gives them in.
  int seen = 0;
  while (readdir(dir) != nullptr) {
    if (++seen == 3) {
      closedir(dir);
      return 1;
    }
  }
  closedir(dir);
  return 0;
}

int Is_Grive_Idle(const char* user) {
  if (user == nullptr || Too_Long(user)) return -1;
  int found = Find_Run(user);
  if (found < 0) return found;
  return found == 1 ? 0 : 1;
}

int Add_Grive_To_Crontabe(const char* user, const char* folder, const char* mode) {
  // su would read a name beginning with "-" as one of its options.
  if (!May_Act_For(user) || folder == nullptr) return -1;
  T_PASS_ pass;
  T_LINE_ schedule, addcron;
  if (!Build_Pass(&pass, user, folder, mode)) return LINE_TOO_LONG;
  int built = Build_Schedule_Line(schedule, user, folder, mode);
  if (built != 0) return built;
  if (!Build_Addcron_Command(addcron, user, schedule)) return LINE_TOO_LONG;
  // The user's place in the pass queue, for this run and the scheduled ones:
  // without it every pass would be skipped.
  if (!Prepare_Turn_Ticket(user)) return SCHEDULE_NOT_CHANGED;
  int status = 0;
  int ran = Execute_Command(status, "%s", addcron.Text());
  // Without its entry the user would sync once and never again, while the
  // caller took the change for done.
  if (ran < 0 || status != 0) return SCHEDULE_NOT_CHANGED;
  // A run that would find the queue full ends at once, skipped, as the
  // scheduled one does: it is not started at all, which spares a start over
  // thousands of users the su, shell and wrapper of every such run.
  if (Queue_Full_For(user)) return 0;
  return Fork_Background_Run(pass);
}

int Del_Grive_From_Crontabe(const char* user) {
  if (user == nullptr) return -1;
  T_LINE_ command;
  if (!Add_Program(command, PROG_DELCRON).Ok()) return LINE_TOO_LONG;
  command.Add(" ").Add_Quoted(user).Add(" ").Add_Quoted(SCHEDULE_TAG);
  if (!command.Ok()) return LINE_TOO_LONG;
  int status = 0;
  Execute_Command(status, "%s", command.Text());
  return status;
}

int Start_Grive(const char* user, const char* folder, const char* mode) {
  if (!May_Act_For(user) || folder == nullptr) return -1;
  T_PASS_ pass;
  if (!Build_Pass(&pass, user, folder, mode)) return LINE_TOO_LONG;
  // Without its place in the queue, or with the queue full, the run would
  // end at once: none starts.
  if (!Prepare_Turn_Ticket(user) || Queue_Full_For(user)) return -1;
  return Fork_Background_Run(pass) < 0 ? -1 : 0;
}

int Schedule_Entry(const char* user, const char* folder, const char* mode, char* out,
                   size_t size) {
  if (!May_Act_For(user) || folder == nullptr || !Is_Schedule_User(user)) return SCHEDULE_NOT_CHANGED;
  // The entry as addcron.sh makes it of the schedule line: the time fields,
  // the user, the command and the tag comment.
  T_LINE_ entry;
  entry.Add(SCHEDULE_FIELD).Add(" ").Add(user).Add(" ");
  int built = Add_Schedule_Command(entry, user, folder, mode);
  if (built != 0) return built;
  entry.Add(" # ").Add(SCHEDULE_TAG);
  if (!entry.Ok() || strlen(entry.Text()) >= size) return LINE_TOO_LONG;
  memcpy(out, entry.Text(), strlen(entry.Text()) + 1);
  return 0;
}

int Fork_Pass(const char* user, const char* folder, const char* mode) {
  if (!May_Act_For(user) || folder == nullptr) return -1;
  T_PASS_ pass;
  if (!Build_Pass(&pass, user, folder, mode)) return -1;
  return Fork_Detached(pass);
}

int Stop_Grive(const char* user) {
  if (user == nullptr || user[0] == '\0' || Too_Long(user)) return -1;
  return Stop_Engines(user);
}
