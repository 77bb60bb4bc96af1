// The progress reader: the input is the newest run log of a user in a
// sandbox root, and Check_File_Number must give what a plain reading of the
// rules gives, holding every line whole in memory: the reader itself keeps
// only the first 4095 characters of a line and reads in blocks, so lines that
// are long, cut, or split across blocks are where the two could part.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "progress.h"
#include "restart_calls.h"

namespace {

const char USER[] = "alice";
std::string g_log;

// One sandbox root for the whole run: the reader resolves it once.
const std::string& Log_Path() {
  if (g_log.empty()) {
    char root[] = "/dev/shm/vellora-fuzz-progress.XXXXXX";
    char fallback[] = "/tmp/vellora-fuzz-progress.XXXXXX";
    if (mkdtemp(root) == nullptr && mkdtemp(strcpy(root, fallback)) == nullptr) abort();
    setenv("VELLORA_ROOT", root, 1);
    std::string dir = root;
    for (const char* part : {"/usr", "/local", "/Quessel", "/vellora", "/etc", "/"}) {
      dir += part;
      if (part[1] == '\0') dir += USER;
      mkdir(dir.c_str(), 0700);
    }
    g_log = dir + "/grivelog";
    static std::string s_root = root;
    atexit([] {
      std::string cmd = "rm -rf '" + s_root + "'";
      if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", s_root.c_str());
    });
  }
  return g_log;
}

// ---- The rules, over whole lines -------------------------------------------

constexpr size_t KEPT = 4095;

bool Holds(const std::string& line, const char* message) {
  size_t n = strlen(message);
  return line.size() >= 21 + n && line.compare(21, n, message) == 0;
}

int32_t Low_32(int64_t v) { return (int32_t)(uint32_t)(uint64_t)v; }

struct T_MODEL_ {
  int32_t remaining = -1;
  int32_t total = -1;
  bool not_finished = true;
  bool started = false;
  bool counting = false;
  std::string prev;

  void Line(const std::string& line) {
    if (Holds(line, "Finished!")) not_finished = false;
    if (Holds(line, "Synchronizing files")) started = true;
    if (started && counting && !Holds(prev, "Finished!")) remaining = Low_32((int64_t)remaining - 1);
    if (Holds(line, "CountEnd")) {
      counting = true;
      if (Holds(prev, "Synchronizing files")) {
        remaining = 0;
        total = 0;
      } else {
        int32_t n = Low_32(strtoll(prev.c_str(), nullptr, 10));
        remaining = Low_32((int64_t)n + 1);
        total = n;
      }
    }
    prev = line.substr(0, KEPT);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Restart_Interrupted_Calls();
  const std::string& path = Log_Path();
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || write(fd, data, size) != (ssize_t)size) abort();
  close(fd);

  T_MODEL_ model;
  std::string log((const char*)data, size);
  for (size_t start = 0; start < log.size();) {
    size_t nl = log.find('\n', start);
    size_t stop = nl == std::string::npos ? log.size() : nl + 1;
    model.Line(log.substr(start, stop - start));
    start = stop;
  }

  int remaining = -1;
  int total = -1;
  bool not_finished = false;
  Check_File_Number(USER, remaining, total, not_finished);
  if (remaining != model.remaining || total != model.total ||
      not_finished != model.not_finished) {
    fprintf(stderr, "reader: remaining %d total %d not finished %d; rules: %d %d %d\n",
            remaining, total, not_finished, model.remaining, model.total, model.not_finished);
    abort();
  }
  return 0;
}
