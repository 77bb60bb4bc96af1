// Figures for reading and writing settings files, printed, not judged.
// Medians of 7 rounds.
//
// 1. Read_Conf_File and one getter on files of 5,000 to 40,000 keys, below
//    the size cap: the time per key stays flat when the parse is linear.
// 2. One setter (read, change, rename) on the 40,000-key file.
// 3. A getter on a file of 40,000 keys that is over the cap: refused by its
//    size before anything is parsed.
//
// Usage: settings_perftest
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "clock.h"
#include "platform.h"

namespace {

constexpr int ROUNDS = 7;

double Median_Ms(const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0; i < ROUNDS; ++i) {
    double start = Monotonic_Seconds();
    work();
    times.push_back((Monotonic_Seconds() - start) * 1000);
  }
  std::sort(times.begin(), times.end());
  return times[ROUNDS / 2];
}

// Distinct keys of three characters keep 40,000 of them under the cap.
std::string Short_Key(int n) {
  static const char digits[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string key;
  for (int i = 0; i < 3; ++i, n /= 62) key += digits[n % 62];
  return key;
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

int main() {
  char folder_template[] = "/tmp/settings_perftest.XXXXXX";
  const char* folder = mkdtemp(folder_template);
  if (folder == nullptr) return 1;
  const std::string path = std::string(folder) + "/.config";

  printf("settings file below the cap: Read_Conf_File, Get_Conf_File_String_Value\n");
  for (int keys : {5000, 10000, 20000, 40000}) {
    std::string text = "[user]\n";
    for (int i = 0; i < keys; ++i) text += Short_Key(i) + "=1\n";
    Write(path, text);
    double read_ms = Median_Ms([&] {
      T_STR_SECT_NODE_* list = nullptr;
      Read_Conf_File(path.c_str(), &list);
      Release_Sect_List(list);
    });
    double get_ms = Median_Ms([&] {
      char value[64];
      int size = sizeof value;
      Get_Conf_File_String_Value(path.c_str(), "user", Short_Key(keys - 1).c_str(), value, &size);
    });
    printf("  %6d keys %7.1f KB   read %7.2f ms (%5.0f ns/key)   get %7.2f ms\n", keys,
           text.size() / 1024.0, read_ms, read_ms * 1e6 / keys, get_ms);
  }
  double set_ms = Median_Ms(
      [&] { Set_Conf_File_String_Value(path.c_str(), "user", "paused", "Yes"); });
  printf("  setter on the 40,000-key file          %7.2f ms\n", set_ms);

  std::string field = "[user]\npaused=\"Yes\"\n";
  for (int i = 0; i < 40000; ++i) field += "key" + std::to_string(i) + "=\"\"\n";
  Write(path, field);
  double refused_ms = Median_Ms([&] {
    int paused = 0;
    Get_Conf_File_Boolean_Value(path.c_str(), "user", "paused", &paused);
  });
  printf("over the cap: %.0f KB, 40,000 keys: getter %.3f ms (refused)\n", field.size() / 1024.0,
         refused_ms);

  unlink(path.c_str());
  rmdir(folder);
  return 0;
}
