// The settings file reader: Read_Conf_File on a file holding the input, and
// the round trip: whatever list it reads, Write_Conf_File stores and a second
// Read_Conf_File gives back the same list. The recorder reads a user's file,
// changes it in memory and writes it back, so a file that reads but cannot be
// written, or reads back different, loses that user's settings.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "platform.h"

namespace {

std::string g_dir;

const std::string& Work_Dir() {
  if (g_dir.empty()) {
    // Every write is a rename with fsync: keep it in memory.
    char dir[] = "/dev/shm/vellora-fuzz-settings.XXXXXX";
    char fallback[] = "/tmp/vellora-fuzz-settings.XXXXXX";
    if (mkdtemp(dir) == nullptr && mkdtemp(strcpy(dir, fallback)) == nullptr) abort();
    g_dir = dir;
    atexit([] {
      unlink((g_dir + "/.config").c_str());
      rmdir(g_dir.c_str());
    });
  }
  return g_dir;
}

void Write_File(const std::string& path, const uint8_t* data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) abort();
  if (write(fd, data, size) != (ssize_t)size) abort();
  close(fd);
}

std::string Describe(T_STR_SECT_NODE_* list) {
  std::string out;
  for (; list != nullptr; list = list->next) {
    out += "[" + std::string(list->name != nullptr ? list->name : "(null)") + "]\n";
    for (T_STR_PAIR_NODE_* p = list->pairs; p != nullptr; p = p->next) {
      out += std::string(p->key != nullptr ? p->key : "(null)") + " = <" +
             std::string(p->value != nullptr ? p->value : "(null)") + ">\n";
    }
  }
  return out;
}

void Fail(const char* what, T_STR_SECT_NODE_* list) {
  fprintf(stderr, "%s; the list read:\n%s", what, Describe(list).c_str());
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = Work_Dir() + "/.config";
  Write_File(path, data, size);

  T_STR_SECT_NODE_* first = nullptr;
  if (Read_Conf_File(path.c_str(), &first) < 0) {
    if (first != nullptr) Fail("a failed read left a list", first);
    return 0;
  }
  // Reading every value by name finds what the list holds.
  for (T_STR_SECT_NODE_* s = first; s != nullptr; s = s->next) {
    for (T_STR_PAIR_NODE_* p = s->pairs; p != nullptr; p = p->next) {
      char value[4096];
      int cap = sizeof value;
      if (Get_Conf_File_String_Value(path.c_str(), s->name, p->key, value, &cap) != 0) {
        Fail("a value in the list is not found by name", first);
      }
      if (strncmp(value, p->value, sizeof value - 1) != 0) Fail("a value reads wrong by name", first);
    }
  }
  if (Write_Conf_File(path.c_str(), first) != 0) Fail("a list that was read cannot be written", first);

  T_STR_SECT_NODE_* second = nullptr;
  if (Read_Conf_File(path.c_str(), &second) < 0) Fail("the written file cannot be read", first);
  if (Describe(first) != Describe(second)) {
    fprintf(stderr, "read back:\n%s", Describe(second).c_str());
    Fail("the written file reads back different", first);
  }
  Release_Sect_List(first);
  Release_Sect_List(second);
  return 0;
}
