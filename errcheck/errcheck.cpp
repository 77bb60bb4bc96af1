// vellora-errcheck: looks at one user's latest run log and records in the
// user's settings how the run went wrong. A full disk either pauses the sync
// with error 5, after deleting the partial file that used up the space, or
// clears the error once enough space is free again; any other failure
// pauses it with error -1.
#include <signal.h>
#include <stdio.h>

#include "record.h"
#include "user_name.h"

int main(int argc, char** argv) {
  // Started with SIGCHLD ignored, as a web server or init may leave it, the
  // process could collect no child's exit status.
  signal(SIGCHLD, SIG_DFL);
  // A name that is not one entry directly inside the app etc directory
  // would lead the paths below somewhere else: nothing is read or written.
  int result = -1;
  if (argc >= 2 && Is_User_Name_Usable(argv[1])) result = Check_Run_Log(argv[1]);
  fflush(stdout);
  return result == 0 ? 0 : 255;
}
