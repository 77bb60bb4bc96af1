// The log action: the end of the newest run log, for a page that shows the
// engine's own words on the pass under way or the last one. Read as the
// status report reads the logs: never through a link, only when regular,
// and only its last 64 KiB.
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "json_writer.h"
#include "run_log.h"
#include "vellora.h"

namespace {

// The log whole when it fits the window; otherwise its last LOG_WINDOW bytes
// from after their first line feed, so that no line is shown cut at its
// start (a window that holds no line feed is one cut line: nothing of it).
// A log being written may grow meanwhile: never more than the window is
// read.
std::string Log_End(const T_RUN_LOGS_& logs) {
  std::string text;
  struct stat st;
  int fd = Open_Run_Log(logs, logs.newest, &st);
  if (fd < 0) return text;
  Read_Last_Text(fd, st.st_size, LOG_WINDOW, text);
  close(fd);
  return text;
}

}  // namespace

int Cgi_Log(O_APP_CGI_AGENT& agent) {
  const T_SESSION_USER_ user(agent);
  T_RUN_LOGS_ logs;
  List_Run_Logs(user, logs);
  const std::string text = Log_End(logs);
  T_JSON_WRITER_ reply;
  reply.Begin_Object();
  reply.Bool_Member("success", true);
  reply.Key("log");
  reply.Str(text.data(), text.size());
  reply.End_Object();
  Reply_Text(agent, reply);
  return 0;
}
