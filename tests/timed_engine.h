// A test-only engine whose pass takes a set time and notes when it starts
// and ends, and the reader of its notes: what the queue's tests and its
// benchmark share.
#ifndef VELLORA_TESTS_TIMED_ENGINE_H
#define VELLORA_TESTS_TIMED_ENGINE_H

#include <time.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox.h"

// An engine that notes when it starts and ends (nanoseconds since boot, its
// user's config folder) and takes VELLORA_TEST_PASS_SECONDS; a stop ends it.
// The time comes from /proc/uptime (hundredths of a second): BusyBox's date
// knows no %N.
inline constexpr char TIMED_ENGINE[] =
    "if [ \"$1\" = --status ]; then printf 'account\\n1\\n0\\n0\\n0\\n'; exit 0; fi\n"
    "conf=$2\n"
    "ev=\"$VELLORA_ROOT/engine.events\"\n"
    "now() { read -r up _ </proc/uptime; echo \"${up%.*}${up#*.}0000000\"; }\n"
    "printf 'S %s %s\\n' \"$(now)\" \"${conf##*/}\" >>\"$ev\"\n"
    "trap 'printf \"E %s %s\\n\" \"$(now)\" \"${conf##*/}\" >>\"$ev\"; exit 143' TERM\n"
    "echo '2026-01-01 00:00:00  Synchronizing files'\n"
    "sleep \"${VELLORA_TEST_PASS_SECONDS:-1}\" & wait $!\n"
    "printf 'E %s %s\\n' \"$(now)\" \"${conf##*/}\" >>\"$ev\"\n"
    "echo '2026-01-01 00:00:00  Finished!'\n"
    "[ \"${VELLORA_TEST_PASS_STATUS:-0}\" = 0 ] || echo 'error: the test says this pass fails'\n"
    "exit \"${VELLORA_TEST_PASS_STATUS:-0}\"\n";

struct T_EVENT_ {
  long long ns;
  bool start;
  std::string user;
};

inline std::vector<T_EVENT_> Events(const Sandbox& sbx) {
  std::vector<T_EVENT_> out;
  std::istringstream in(Sandbox::Read_File(sbx.Path("engine.events")));
  std::string kind, user;
  long long ns;
  while (in >> kind >> ns >> user) out.push_back({ns, kind == "S", user});
  std::sort(out.begin(), out.end(), [](const T_EVENT_& a, const T_EVENT_& b) {
    return a.ns != b.ns ? a.ns < b.ns : !a.start;  // an end before a start at one instant
  });
  return out;
}

inline int Peak(const std::vector<T_EVENT_>& events) {
  int now = 0, peak = 0;
  for (const T_EVENT_& e : events) {
    now += e.start ? 1 : -1;
    peak = std::max(peak, now);
  }
  return peak;
}

inline long long Now_Ns() {
  timespec t;
  // The engine's clock above.
  clock_gettime(CLOCK_BOOTTIME, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

#endif
