#include "log_failure.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "line.h"

void Log_Failure(const char* what, const char* name) {
  const int saved = errno;
  T_LINE_ line;
  line.Add("vellora: ").Add(what);
  if (name != nullptr) line.Add(" ").Add(name);
  line.Add(": ").Add(strerror(saved)).Add("\n");
  // A line too long for the buffer loses its name, never its news.
  if (!line.Ok()) line.Clear(), line.Add("vellora: ").Add(what).Add("\n");
  if (line.Ok()) {
    // Nothing is left to do when stderr itself fails.
    ssize_t ignored = write(2, line.Text(), line.Length());
    (void)ignored;
  }
  errno = saved;
}
