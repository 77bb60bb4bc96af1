// The history action: the user's kept passes, newest first, each with when
// its log was last written, how it ended, the files it announced, and for a
// failure the engine's own words. The logs are read as the status report
// reads them: by the user config folder's descriptor, never through a link,
// only when regular, and only a window at each end.
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "json_writer.h"
#include "last_run.h"
#include "progress.h"
#include "run_log.h"
#include "tool.h"
#include "vellora.h"

namespace {

// The wrapper keeps four logs; more names are whatever else lies there.
constexpr size_t PASSES_MAX = 20;

struct T_PASS_ {
  time_t ended = 0;
  const char* outcome = "stopped";
  int64_t files = -1;
  bool has_error = false;
  char error[ERROR_TEXT_SIZE] = "";
};

// The count that the line before the first "CountEnd" message announces,
// read as the progress reader reads it; -1 without one in the window.
int64_t Announced_Files(int fd) {
  T_PROGRESS_ progress = Progress_Begin(-1, -1);
  Read_First_Lines(fd, LOG_WINDOW, [&progress](T_LINE_HEAD_ line, T_LINE_HEAD_ prev) {
    Progress_Line(progress, line, prev);
    return progress.counting;
  });
  return progress.counting ? progress.total : -1;
}

// False when the entry is no log that can be read.
bool Read_Pass(const T_RUN_LOGS_& logs, const T_RUN_LOG_ENTRY_& entry, bool running,
               T_PASS_& pass) {
  struct stat st;
  int fd = Open_Run_Log(logs, entry, &st);
  if (fd < 0) return false;
  pass.ended = st.st_mtim.tv_sec;
  pass.files = Announced_Files(fd);
  if (running) {
    pass.outcome = "running";
  } else {
    T_LAST_RUN_ last;
    Read_Last_Lines(fd, st.st_size, LOG_WINDOW, [&last](T_LINE_HEAD_ line, T_LINE_HEAD_) {
      return Last_Run_Line(last, line);
    });
    if (last.finished) {
      pass.outcome = "finished";
    } else if (last.has_error) {
      pass.outcome = "failed";
      pass.has_error = true;
      snprintf(pass.error, sizeof pass.error, "%s", last.error);
    }
  }
  close(fd);
  return true;
}

// "ended" is a decimal text: a page's number holds it exactly whatever the
// year, and no 32-bit field ever carries it.
void Add_Pass(T_JSON_WRITER_& reply, const T_PASS_& pass) {
  char ended[24];
  snprintf(ended, sizeof ended, "%lld", (long long)pass.ended);
  reply.Begin_Object();
  reply.Str_Member("ended", ended);
  reply.Str_Member("outcome", pass.outcome);
  reply.Int_Member("files", pass.files);
  if (pass.has_error) reply.Str_Member("error", pass.error);
  reply.End_Object();
}

}  // namespace

int Cgi_History(O_APP_CGI_AGENT& agent) {
  const T_SESSION_USER_ user(agent);
  // The newest log is the running pass's while a run is active, and one
  // that cannot be ruled out is taken for one, as the status report does.
  const bool active = Is_Grive_Idle(user) <= 0;
  T_RUN_LOGS_ logs;
  std::vector<T_RUN_LOG_ENTRY_> entries;
  List_All_Run_Logs(user, logs, PASSES_MAX, entries);

  T_JSON_WRITER_ reply;
  reply.Begin_Object();
  reply.Bool_Member("success", true);
  reply.Key("passes");
  reply.Begin_Array();
  for (size_t i = 0; i < entries.size(); ++i) {
    T_PASS_ pass;
    if (Read_Pass(logs, entries[i], active && i == 0, pass)) Add_Pass(reply, pass);
  }
  reply.End_Array();
  // As the folder picker says it: the folder held more names than one
  // request lists, and the passes were chosen among those listed.
  if (logs.truncated) reply.Bool_Member("truncated", true);
  reply.End_Object();
  Reply_Text(agent, reply);
  return 0;
}
