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
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "line.h"
#include "names.h"
#include "outside.h"
#include "paths.h"
#include "platform.h"
#include "user_name.h"

namespace {

// What an operation gives when a line would exceed 4095 characters.
constexpr int LINE_TOO_LONG = -1;

bool Holds_Line_Feed(const char* text) { return strchr(text, '\n') != nullptr; }

// grivewrap.sh, the user, the folder and the mode flag words: the same
// command for the immediate run and the scheduled one.
bool Build_Wrapper_Command(T_LINE_& command, const char* user, const char* folder,
                           const char* mode) {
  if (!Add_Program(command, PROG_GRIVEWRAP).Ok()) return false;
  command.Add(" ").Add_Quoted(user).Add(" ").Add_Quoted(folder).Add(Mode_Flag_Words(mode));
  return command.Ok();
}

// su takes the whole wrapper command as the one word after -c.
bool Build_Su_Command(T_LINE_& command, const char* user, const T_LINE_& wrapper) {
  command.Add("su ").Add_Quoted(user).Add(" -c ").Add_Quoted(wrapper.Text());
  return command.Ok();
}

// addcron.sh gets the schedule line as one word; the scheduler will hand its
// command part to a shell, which is why the wrapper command inside it is
// quoted too.
bool Build_Addcron_Command(T_LINE_& command, const char* user, const T_LINE_& wrapper) {
  T_LINE_ schedule;
  schedule.Add(SCHEDULE_FIELD).Add(" ").Add(wrapper.Text());
  if (!schedule.Ok() || !Add_Program(command, PROG_ADDCRON).Ok()) return false;
  command.Add(" ").Add_Quoted(user).Add(" ").Add_Quoted(schedule.Text()).Add(" ").Add_Quoted(
      SCHEDULE_TAG);
  return command.Ok();
}

// Forks; the caller gets the child's id (or -1) at once. The child becomes a
// daemon, runs the command as the platform runner does, waits for it and
// ends: it never returns into the caller's code, whatever fails.
pid_t Fork_Background_Run(const T_LINE_& command) {
  // Buffered output would otherwise be written once more by the child.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  // A caller that ignores SIGCHLD would leave the runner unable to wait.
  signal(SIGCHLD, SIG_DFL);
  if (daemon(0, 0) == 0) {
    int status = 0;
    Execute_Command(status, "%s", command.Text());
  }
  _exit(0);
}

}  // namespace

int Create_User_Config_Folder(const char* user) {
  if (user == nullptr) return -1;
  T_LINE_ path;
  path.Add(App_Etc_Dir()).Add(user);
  if (!path.Ok()) return LINE_TOO_LONG;
  int found = Is_Folder(path.Text());
  if (found == 1) return 0;
  if (found != -2) return found;
  // The folder is shared by the web endpoint's account and the user's own
  // runs: rwx for everyone, whatever mask the caller has.
  mode_t old_mask = umask(0);
  mkdir(path.Text(), 0777);
  umask(old_mask);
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
  // grep -F would take a line feed for a second pattern.
  if (user == nullptr || Holds_Line_Feed(user)) return -1;
  T_LINE_ pattern;
  pattern.Add(PROG_GRIVEWRAP).Add(" ").Add(user);
  T_LINE_ command;
  command.Add(PS_ALL_PROCESSES).Add(" | ").Add(TOOL_GREP).Add(" -v grep | ").Add(TOOL_GREP);
  command.Add(" -F -e ").Add_Quoted(pattern.Text()).Add(" >/dev/null 2>&1");
  if (!pattern.Ok() || !command.Ok()) return LINE_TOO_LONG;
  int status = 0;
  int ran = Execute_Command(status, "%s", command.Text());
  return ran < 0 ? ran : status;
}

int Add_Grive_To_Crontabe(const char* user, const char* folder, const char* mode) {
  // su would read a name beginning with "-" as one of its options.
  if (!Is_User_Name_Usable(user)) return -1;
  T_LINE_ wrapper, addcron, su;
  if (!Build_Wrapper_Command(wrapper, user, folder, mode) ||
      !Build_Addcron_Command(addcron, user, wrapper) || !Build_Su_Command(su, user, wrapper)) {
    return LINE_TOO_LONG;
  }
  int status = 0;
  Execute_Command(status, "%s", addcron.Text());
  return Fork_Background_Run(su);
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
  if (!Is_User_Name_Usable(user)) return 0;
  T_LINE_ wrapper, su;
  if (!Build_Wrapper_Command(wrapper, user, folder, mode) || !Build_Su_Command(su, user, wrapper)) {
    return 0;
  }
  Fork_Background_Run(su);
  return 0;
}

int Stop_Grive(const char* user) {
  // The name is matched as a substring: the empty name, or one whose line
  // feed grep would split into two patterns, would select everyone's runs.
  if (user == nullptr || user[0] == '\0' || Holds_Line_Feed(user)) return -1;
  T_LINE_ command;
  command.Add(TOOL_KILL).Add(" $(").Add(PS_ALL_PROCESSES);
  command.Add(" | ").Add(TOOL_GREP).Add(" -F grive");
  command.Add(" | ").Add(TOOL_GREP).Add(" -F -v grep");
  command.Add(" | ").Add(TOOL_GREP).Add(" -F -v ").Add(PROG_GRIVEWRAP);
  command.Add(" | ").Add(TOOL_GREP).Add(" -F -e ").Add_Quoted(user);
  command.Add(" | ").Add(TOOL_AWK).Add(" '{print $1}') >/dev/null 2>&1");
  if (!command.Ok()) return LINE_TOO_LONG;
  // With no id selected, kill is given no operand and signals nothing.
  int ignored = system(command.Text());
  (void)ignored;
  return 0;
}
