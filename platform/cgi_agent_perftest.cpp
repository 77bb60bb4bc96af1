// Figures for reading a request's parameters, printed, not judged. Medians
// of 7 rounds of agent construction from a body laid out in a file.
//
// 1. Bodies at the caps: 256 distinct names, and one of 32 KiB.
// 2. A request of 200,000 names (over 1 MB), refused by its length before
//    anything is read.
//
// Usage: cgi_agent_perftest
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "cgi_agent.h"
#include "clock.h"

namespace {

constexpr int ROUNDS = 7;

// Median time to build an agent for a url-encoded POST of body; found tells
// whether "act" came through.
double Median_Ms(const std::string& body, bool& found) {
  setenv("REQUEST_METHOD", "POST", 1);
  setenv("CONTENT_TYPE", "application/x-www-form-urlencoded", 1);
  setenv("CONTENT_LENGTH", std::to_string(body.size()).c_str(), 1);
  setenv("QUERY_STRING", "", 1);
  FILE* file = tmpfile();
  if (file == nullptr || fwrite(body.data(), 1, body.size(), file) != body.size()) exit(1);
  fflush(file);
  dup2(fileno(file), 0);
  std::vector<double> times;
  for (int i = 0; i < ROUNDS; ++i) {
    lseek(0, 0, SEEK_SET);
    double start = Monotonic_Seconds();
    O_CGI_AGENT agent(0);
    found = agent.Get_Param("act") != nullptr;
    times.push_back((Monotonic_Seconds() - start) * 1000);
  }
  fclose(file);
  std::sort(times.begin(), times.end());
  return times[ROUNDS / 2];
}

void Report(const char* what, const std::string& body) {
  bool found = false;
  double ms = Median_Ms(body, found);
  printf("  %-34s %9.1f KB %9.3f ms   %s\n", what, body.size() / 1024.0, ms,
         found ? "parameters read" : "no parameters");
}

}  // namespace

int main() {
  printf("request body: agent construction\n");
  std::string names = "act=status";
  for (int i = 1; i < (int)CGI_PARAM_MAX; ++i) names += "&name" + std::to_string(i) + "=v";
  Report("256 distinct names", names);
  std::string full = "act=status&pad=";
  full += std::string(CGI_INPUT_MAX - full.size(), 'x');
  Report("32 KiB, 2 names", full);
  std::string field = "act=status";
  for (int i = 0; i < 200000; ++i) field += "&n" + std::to_string(i % 1000) + "=";
  Report("200,000 names (over the caps)", field);
  return 0;
}
