/*
 * Exercises a settings-file library against real files on disk: values go in through the setters
 * or node lists and come back through the getters, a node-list read, or a comparison of the raw
 * file text. The library's calls return 0 on success, so the checks turn on zero or nonzero.
 * Helpers at the top fill their output with a marker before a read, so a getter that writes
 * nothing is noticed. Later groups fork children to compete for the folder lock, run a shared
 * table of writers over files with unusual owners, links and FIFOs, and probe the size cap. The
 * ownership tests skip themselves unless run as root.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ostream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform.h"
#include "test_support.h"

namespace {

// The buffer starts as "stale", so a getter that leaves it alone cannot pass for one that returned
// an empty string. The size goes in as the capacity and must come back as 4096, not as the length
// of the value. The return code is ignored, which lets callers use this for absent values too.
std::string Get_String(const std::string& path, const char* key, const char* section = "user") {
  char buffer[4096];
  int size = sizeof buffer;
  strcpy(buffer, "stale");
  Get_Conf_File_String_Value(path.c_str(), section, key, buffer, &size);
  EXPECT_EQ(size, 4096);
  return buffer;
}

// Starts from 7, which is neither 0 nor 1, so a getter that fails to store its default shows up in
// the result.
int Get_Bool(const std::string& path, const char* key) {
  int value = 7;
  Get_Conf_File_Boolean_Value(path.c_str(), "user", key, &value);
  return value;
}

// The starting 7 differs from the 0 expected for absent or non-numeric text, so a missing store is
// visible there.
int32_t Get_Int(const std::string& path, const char* key) {
  int32_t value = 7;
  Get_Conf_File_Integer_Value(path.c_str(), "user", key, &value);
  return value;
}

// Leaves out "." and "..". The order is whatever readdir gives, which does not matter to callers
// here because they expect a single entry. A folder that cannot be opened gives an empty list,
// which fails those comparisons.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
  }
  return names;
}

TEST(Settings, StringValuesRoundTripExactly) {
  std::string path = Test_Folder("roundtrip") + "/.config";
  // The values hold what the line layout itself uses: quotes, backslashes, line breaks, "=" and
  // section headers. The last one, if stored unescaped, would read back as an extra [other]
  // section.
  const std::vector<std::string> values = {
      "", "plain", "a \"quoted\" word", "back\\slash\\", "\\\"", "two\nlines\r\n",
      "tab\there", "key=value", "[user]", "  blanks around  ", "%s %d %%", "caf\xc3\xa9",
      "\"", "ends with backslash\\", "x=\"y\"\n[other]\nk=v"};
  for (size_t i = 0; i < values.size(); ++i) {
    std::string key = "k" + std::to_string(i);
    EXPECT_EQ(Set_Conf_File_String_Value(path.c_str(), "user", key.c_str(), values[i].c_str()), 0);
  }
  // Read back only after all are written: no value may disturb the others.
  for (size_t i = 0; i < values.size(); ++i) {
    std::string key = "k" + std::to_string(i);
    EXPECT_EQ(Get_String(path, key.c_str()), values[i]) << key;
  }
  // The same file read as a node list holds one section with every key in order.
  T_STR_SECT_NODE_* list = nullptr;
  ASSERT_EQ(Read_Conf_File(path.c_str(), &list), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->name, "user");
  EXPECT_EQ(list->next, nullptr);
  // Counts the pairs while walking the list. The ASSERT_LT inside the loop stops an excess pair
  // from indexing past the end of values, and the comparison after the loop catches a list that
  // ends early.
  size_t i = 0;
  for (T_STR_PAIR_NODE_* p = list->pairs; p != nullptr; p = p->next, ++i) {
    ASSERT_LT(i, values.size());
    EXPECT_EQ(p->key, "k" + std::to_string(i));
    EXPECT_EQ(p->value, values[i]);
  }
  EXPECT_EQ(i, values.size());
  Release_Sect_List(list);
}

TEST(Settings, BooleansReadFromTheirText) {
  std::string path = Test_Folder("booleans") + "/.config";
  // The text must match as a whole and in any letter case: "YES" is true, but "Yess" and " Yes"
  // are false, so neither a prefix nor a leading blank inside the quotes is forgiven. Numbers
  // other than 1, such as "2", are false as well.
  const struct {
    const char* text;
    int value;
  } cases[] = {{"Yes", 1}, {"yes", 1}, {"YES", 1}, {"true", 1}, {"1", 1},   {"No", 0},
               {"no", 0},  {"0", 0},   {"", 0},    {"Yess", 0}, {" Yes", 0}, {"2", 0}};
  for (const auto& c : cases) {
    Set_Conf_File_String_Value(path.c_str(), "user", "paused", c.text);
    EXPECT_EQ(Get_Bool(path, "paused"), c.value) << '"' << c.text << '"';
  }
  // Any nonzero int is stored as "Yes"; storing "5" would read back as false, as "2" does above.
  EXPECT_EQ(Set_Conf_File_Boolean_Value(path.c_str(), "user", "paused", 5), 0);
  EXPECT_EQ(Get_String(path, "paused"), "Yes");
  EXPECT_EQ(Set_Conf_File_Boolean_Value(path.c_str(), "user", "paused", 0), 0);
  EXPECT_EQ(Get_String(path, "paused"), "No");
  EXPECT_EQ(Get_Bool(path, "paused"), 0);
}

TEST(Settings, IntegersAreSignedDecimalAndReadAsLow32Bits) {
  std::string path = Test_Folder("integers") + "/.config";
  // The setter writes all 64 bits as text, while the getter returns only the low 32 bits as a
  // signed number. 5368709120 is 4294967296 + 1073741824, so it reads as 1073741824; 2147483648
  // has just bit 31 set and reads as INT32_MIN; INT64_MAX has its low 32 bits all set and reads as
  // -1.
  const struct {
    int64_t value;
    const char* text;
    int32_t low;
  } cases[] = {{0, "0", 0},
               {5, "5", 5},
               {-1, "-1", -1},
               {INT32_MIN, "-2147483648", INT32_MIN},
               {INT64_C(2147483648), "2147483648", INT32_MIN},
               {5368709120LL, "5368709120", 1073741824},
               {4294967296LL + 7, "4294967303", 7},
               {INT64_MAX, "9223372036854775807", -1},
               {INT64_MIN, "-9223372036854775808", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(Set_Conf_File_Integer_Value(path.c_str(), "user", "last_file_size", c.value), 0);
    EXPECT_EQ(Get_String(path, "last_file_size"), c.text);
    EXPECT_EQ(Get_Int(path, "last_file_size"), c.low) << c.text;
  }
  // Parsing skips leading blanks, accepts a sign and stops at the first character that is no
  // digit, so "-5 apples" gives -5. Text without a number gives 0 rather than an error.
  const struct {
    const char* text;
    int32_t value;
  } texts[] = {{"  42", 42}, {"+7", 7}, {"-5 apples", -5}, {"none", 0}, {"", 0}};
  for (const auto& t : texts) {
    Set_Conf_File_String_Value(path.c_str(), "user", "error", t.text);
    EXPECT_EQ(Get_Int(path, "error"), t.value) << '"' << t.text << '"';
  }
}

TEST(Settings, AbsentValuesReadEmptyFalseAndZero) {
  std::string folder = Test_Folder("absent");
  std::string path = folder + "/.config";
  // The keys paused and error exist only under [other], so a getter that ignored the section name
  // would return "Yes", 1 and 5 in the loop below.
  Sandbox::Write_File(path, "[user]\nfolder=\"/Public\"\n[other]\npaused=\"Yes\"\nerror=\"5\"\n");
  for (const std::string& p : {folder + "/missing", path}) {
    EXPECT_EQ(Get_String(p, "paused"), "");
    EXPECT_EQ(Get_Bool(p, "paused"), 0);
    EXPECT_EQ(Get_Int(p, "error"), 0);
    char buffer[16] = "stale";
    int size = sizeof buffer;
    // Absence is reported twice: by a nonzero return and by an emptied buffer. A caller that
    // ignores the return code still does not see old contents.
    EXPECT_NE(Get_Conf_File_String_Value(p.c_str(), "user", "sync", buffer, &size), 0);
    EXPECT_STREQ(buffer, "");
  }
  EXPECT_EQ(Get_String(path, "folder", "nosuch"), "");
  // A folder where the file should be reads as no file.
  EXPECT_EQ(Get_String(folder, "folder"), "");
}

TEST(Settings, StringGetterStopsAtCapacity) {
  std::string path = Test_Folder("capacity") + "/.config";
  Set_Conf_File_String_Value(path.c_str(), "user", "folder", "/Public/photos");
  char buffer[8];
  memset(buffer, 'x', sizeof buffer);
  // The capacity counts the terminator: 5 leaves room for the four characters "/Pub" and a zero
  // byte. Cutting the value is not an error, size is left at 5, and the byte at index 5, just past
  // the stated capacity, must still be 'x'.
  int size = 5;
  EXPECT_EQ(Get_Conf_File_String_Value(path.c_str(), "user", "folder", buffer, &size), 0);
  EXPECT_STREQ(buffer, "/Pub");
  EXPECT_EQ(size, 5);
  EXPECT_EQ(buffer[5], 'x');
}

TEST(Settings, ForeignLinesAreReadLeniently) {
  std::string path = Test_Folder("garbage") + "/.config";
  Sandbox::Write_File(path,
                      "orphan=\"before any section\"\n"
                      "garbage line\n"
                      "\n"
                      "  [ user ]  \r\n"
                      "folder=/Public/raw value \r\n"
                      "  sync = \"upload\"  \n"
                      "broken=\"no closing quote\n"
                      "=\"no key\"\n"
                      "sync=\"second wins not\"\n"
                      "[other]\n"
                      "paused=\"No\"\n"
                      "[user]\n"
                      "paused=\"Yes\"\n"
                      "folder=\"later folder\"");
  // An unquoted value loses its outer blanks and the carriage return but keeps the blank inside.
  // The first occurrence wins, so "later folder" in the second [user] block is ignored.
  EXPECT_EQ(Get_String(path, "folder"), "/Public/raw value");
  EXPECT_EQ(Get_String(path, "sync"), "upload");
  // A value with an opening quote but no closing one makes the whole line garbage, so the key
  // counts as absent; the rewrite below has no "broken" line either.
  EXPECT_EQ(Get_String(path, "broken"), "");
  // This key stands only in the second [user] block, so blocks of the same name must be merged for
  // it to be found.
  EXPECT_EQ(Get_Bool(path, "paused"), 1);
  EXPECT_EQ(Get_String(path, "orphan"), "");

  // A rewrite keeps every value and drops what was not a setting.
  EXPECT_EQ(Set_Conf_File_String_Value(path.c_str(), "user", "error", "0"), 0);
  // The two [user] blocks come out as one at the place of the first. Values are all quoted now,
  // and the new key goes to the end of its own section, ahead of [other].
  EXPECT_EQ(Sandbox::Read_File(path),
            "[user]\n"
            "folder=\"/Public/raw value\"\n"
            "sync=\"upload\"\n"
            "paused=\"Yes\"\n"
            "error=\"0\"\n"
            "[other]\n"
            "paused=\"No\"\n");
}

TEST(Settings, SettersCreateFileAndSectionAndKeepTheMode) {
  std::string folder = Test_Folder("create");
  std::string path = folder + "/.config";
  // A new file is its owner's alone, whatever the creation mask says.
  mode_t old_mask = umask(0);
  EXPECT_EQ(Set_Conf_File_String_Value(path.c_str(), "user", "folder", "/Public"), 0);
  umask(old_mask);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Mode 0777 differs from the 0600 given at creation, so a rewrite that built the file anew
  // without carrying the mode over would be caught. The same call also has to add a section that
  // does not exist yet.
  ASSERT_EQ(chmod(path.c_str(), 0777), 0);
  EXPECT_EQ(Set_Conf_File_String_Value(path.c_str(), "extra", "k", "v"), 0);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  EXPECT_EQ(Get_String(path, "folder"), "/Public");
  EXPECT_EQ(Get_String(path, "k", "extra"), "v");
  // Nothing but the file is left in the folder.
  EXPECT_EQ(Entries(folder), std::vector<std::string>{".config"});
}

TEST(Settings, NamesTheLayoutCannotCarryAreRefused) {
  std::string path = Test_Folder("names") + "/.config";
  // Each name would break the line it is written on: "=" ends a key early, a line break splits it,
  // and "]" closes the header early. The refusal comes before anything is created, which is why
  // the file must not exist at the end.
  EXPECT_NE(Set_Conf_File_String_Value(path.c_str(), "user", "a=b", "v"), 0);
  EXPECT_NE(Set_Conf_File_String_Value(path.c_str(), "user", "a\nb", "v"), 0);
  EXPECT_NE(Set_Conf_File_String_Value(path.c_str(), "user", "", "v"), 0);
  EXPECT_NE(Set_Conf_File_String_Value(path.c_str(), "us]er", "k", "v"), 0);
  EXPECT_FALSE(Sandbox::Exists(path));
}

// What the reader takes in, the writer can put back: a file read for the
// recorder's read-change-write must not become unwritable. Lines naming what
// the layout cannot carry are dropped as garbage, with a bad header's keys.
TEST(Settings, NamesTheLayoutCannotCarryAreDroppedOnRead) {
  std::string path = Test_Folder("unwritable") + "/.config";
  // Kept as a char array because it holds a zero byte: building a std::string from the bare
  // literal would stop there. The explicit length, sizeof text - 1, keeps that byte and drops only
  // the final terminator.
  const char text[] =
      "[user]\npaused=\"Yes\"\n"
      "\0lost=\"1\"\nk\rey=\"2\"\n"
      "[a]b]\nin_bad=\"3\"\n[]\nin_empty=\"4\"\n"
      "[user]\nfolder=\"/Public\"\n";
  Sandbox::Write_File(path, std::string(text, sizeof text - 1));
  T_STR_SECT_NODE_* list = nullptr;
  ASSERT_EQ(Read_Conf_File(path.c_str(), &list), 0);
  EXPECT_EQ(Write_Conf_File(path.c_str(), list), 0);
  Release_Sect_List(list);
  // The keys "\0lost" and "k\rey" go because of the bytes in their names. in_bad and in_empty go
  // with their headers "[a]b]" and "[]", instead of slipping into the [user] section before them.
  // The second [user] block is merged into the first.
  EXPECT_EQ(Sandbox::Read_File(path), "[user]\npaused=\"Yes\"\nfolder=\"/Public\"\n");
}

TEST(Settings, NodeListsWriteReadAndUpdate) {
  std::string folder = Test_Folder("nodes");
  std::string path = folder + "/.config";
  // Create_Sect_Node has to set the pointer without looking at its old value; following this one
  // would crash.
  T_STR_SECT_NODE_* list = reinterpret_cast<T_STR_SECT_NODE_*>(0x1);  // not read
  ASSERT_EQ(Create_Sect_Node(&list, "user"), 0);
  Set_Sect_Boolean_Value(list, "user", "paused", 1);
  Set_Sect_String_Value(list, "user", "folder", "");
  Set_Sect_String_Value(list, "user", "paused", "No");  // replaces, keeps its place
  EXPECT_EQ(Write_Conf_File(path.c_str(), list), 0);
  Release_Sect_List(list);
  EXPECT_EQ(Sandbox::Read_File(path), "[user]\npaused=\"No\"\nfolder=\"\"\n");

  list = nullptr;
  ASSERT_EQ(Read_Conf_File(path.c_str(), &list), 0);
  ASSERT_NE(list, nullptr);
  char buffer[128];
  int size = sizeof buffer;
  EXPECT_EQ(Get_Pair_String_Value(list->pairs, "paused", buffer, &size), 0);
  EXPECT_STREQ(buffer, "No");
  EXPECT_EQ(Get_Pair_String_Value(list->pairs, "folder", buffer, &size), 0);
  EXPECT_STREQ(buffer, "");
  // The previous read left the buffer empty, so it is filled again; otherwise the check that a
  // missing key clears it would prove nothing.
  strcpy(buffer, "stale");
  EXPECT_NE(Get_Pair_String_Value(list->pairs, "error", buffer, &size), 0);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(size, 128);

  // The pair setters take the address of the list head. An existing key is changed where it
  // stands, and a new one is appended, as the order in the file text below shows.
  EXPECT_EQ(Set_Pair_String_Value(&list->pairs, "paused", "Yes"), 0);
  EXPECT_EQ(Set_Pair_Integer_Value(&list->pairs, "error", -1), 0);
  // 6442450944 does not fit in 32 bits, so this catches a setter that narrows the number before
  // turning it into text.
  EXPECT_EQ(Set_Pair_Integer_Value(&list->pairs, "last_file_size", 6442450944LL), 0);
  // A null list address and a null key are both refused with a nonzero code, and the list is left
  // as it was, as the file text below confirms.
  EXPECT_NE(Set_Pair_String_Value(nullptr, "k", "v"), 0);
  EXPECT_NE(Set_Pair_String_Value(&list->pairs, nullptr, "v"), 0);
  EXPECT_EQ(Update_Conf_File(path.c_str(), list), 0);
  Release_Sect_List(list);
  EXPECT_EQ(Sandbox::Read_File(path),
            "[user]\npaused=\"Yes\"\nfolder=\"\"\nerror=\"-1\"\nlast_file_size=\"6442450944\"\n");
  EXPECT_EQ(Get_Bool(path, "paused"), 1);
  EXPECT_EQ(Get_Int(path, "error"), -1);

  // A new section's pair list starts empty; the setter makes its head.
  T_STR_SECT_NODE_* fresh = nullptr;
  ASSERT_EQ(Create_Sect_Node(&fresh, "user"), 0);
  EXPECT_EQ(fresh->pairs, nullptr);
  EXPECT_EQ(Set_Pair_String_Value(&fresh->pairs, "k", "v"), 0);
  ASSERT_NE(fresh->pairs, nullptr);
  EXPECT_STREQ(fresh->pairs->value, "v");
  Release_Sect_List(fresh);
}

TEST(Settings, ReadConfFileFailsWithoutARegularFile) {
  std::string folder = Test_Folder("readfail");
  T_STR_SECT_NODE_* list = nullptr;
  EXPECT_LT(Read_Conf_File((folder + "/missing").c_str(), &list), 0);
  EXPECT_LT(Read_Conf_File(folder.c_str(), &list), 0);
  EXPECT_EQ(list, nullptr);
  std::string path = folder + "/.config";
  // The child returns 0 only if the read of the mode 0 file fails and its list pointer is still
  // null, so an rc of 0 means both held.
  int rc = Run_In_Child(
      [&] {
        Sandbox::Write_File(path, "[user]\npaused=\"Yes\"\n");
        chmod(path.c_str(), 0);
        T_STR_SECT_NODE_* l = nullptr;
        return Read_Conf_File(path.c_str(), &l) < 0 && l == nullptr ? 0 : 1;
      },
      true);
  EXPECT_EQ(rc, 0);
}

// An account without write access to the folder changes nothing.
TEST(Settings, FailedWriteLeavesTheOldFileWhole) {
  std::string folder = Test_Folder("readonly");
  std::string path = folder + "/.config";
  const std::string old_text = "[user]\npaused=\"Yes\"\nfolder=\"/Public\"\n";
  Sandbox::Write_File(path, old_text);
  // The file itself is open to writing by everyone and only the folder is closed, so the failures
  // below come from the folder's mode.
  chmod(path.c_str(), 0666);
  chmod(folder.c_str(), 0555);
  int rc = Run_In_Child(
      [&] {
        int failures = 0;
        failures += Set_Conf_File_String_Value(path.c_str(), "user", "sync", "upload") != 0;
        failures += Set_Conf_File_Boolean_Value(path.c_str(), "user", "paused", 0) != 0;
        failures += Set_Conf_File_Integer_Value(path.c_str(), "user", "error", 5) != 0;
        T_STR_SECT_NODE_* list = nullptr;
        // 100 lies outside the possible failure counts of 0 to 5, so a failed read is not mistaken
        // for a number of refused writes. The file is still readable here, and the list is needed
        // for the last two writers.
        if (Read_Conf_File(path.c_str(), &list) != 0 || list == nullptr) return 100;
        Set_Pair_String_Value(&list->pairs, "paused", "No");
        failures += Update_Conf_File(path.c_str(), list) != 0;
        failures += Write_Conf_File(path.c_str(), list) != 0;
        Release_Sect_List(list);
        return failures;
      },
      true);
  chmod(folder.c_str(), 0777);
  // One failure for each of the three setters, Update_Conf_File and Write_Conf_File.
  EXPECT_EQ(rc, 5);
  EXPECT_EQ(Sandbox::Read_File(path), old_text);
  EXPECT_EQ(Entries(folder), std::vector<std::string>{".config"});
}

TEST(Settings, FileThatCannotBeReadIsNotReplacedBySetter) {
  std::string folder = Test_Folder("unreadable");
  std::string path = folder + "/.config";
  const std::string old_text = "[user]\nfolder=\"/Public\"\n";
  Sandbox::Write_File(path, old_text);
  // Mode 0200 allows writing but not reading. A setter has to read the other keys before it
  // rewrites the file; one that took an unreadable file for an empty one would lose the folder
  // key.
  chmod(path.c_str(), 0200);
  int rc = Run_In_Child(
      [&] { return Set_Conf_File_String_Value(path.c_str(), "user", "sync", "upload") != 0 ? 0 : 1; },
      true);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Sandbox::Read_File(path), old_text);
}

// Many writer processes set keys of their own while a reader keeps reading:
// the reader never sees a file without its first key or with a cut value,
// and afterwards every writer's every key is there.
TEST(Settings, ConcurrentWritersLoseNothingAndReadersSeeWholeFiles) {
  std::string path = Test_Folder("concurrent") + "/.config";
  // All keys together stay below the size cap of a settings file.
  const std::string big(1000, 'v');
  ASSERT_EQ(Set_Conf_File_String_Value(path.c_str(), "user", "anchor", big.c_str()), 0);

  constexpr int WRITERS = 8;
  constexpr int KEYS = 25;
  // The writers are forked before the reader thread starts (a fork beside a
  // running thread may copy a held allocator lock) and wait for the go.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> writers;
  for (int w = 0; w < WRITERS; ++w) {
    pid_t pid = fork();
    if (pid == 0) {
      // Without this the child's own copy of the write end would keep the pipe open, and its read
      // below would never see the end of file.
      close(go[1]);
      char c;
      // Nobody writes to the pipe: the go signal is its end of file, for which read returns 0.
      // That releases all writers together once the parent closes its write end.
      if (read(go[0], &c, 1) != 0) _exit(100);
      int failures = 0;
      for (int k = 0; k < KEYS; ++k) {
        std::string key = "w" + std::to_string(w) + "_" + std::to_string(k);
        failures += Set_Conf_File_String_Value(path.c_str(), "user", key.c_str(), big.c_str()) != 0;
      }
      // The exit status carries the number of failed writes, at most 25, so it fits. _exit ends
      // the child here without running the rest of the test or flushing inherited output.
      _exit(failures);
    }
    writers.push_back(pid);
  }
  close(go[0]);

  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      T_STR_SECT_NODE_* list = nullptr;
      // The anchor was written before the writers started, so a missing or empty file at any
      // moment counts as torn.
      if (Read_Conf_File(path.c_str(), &list) != 0 || list == nullptr) {
        torn++;
      } else {
        char value[4096];
        int size = sizeof value;
        if (Get_Pair_String_Value(list->pairs, "anchor", value, &size) != 0 || value != big) torn++;
        // Every key holds the same 1000 characters, so each pair can be checked without knowing
        // which writer stored it; a shorter value means a cut one.
        for (T_STR_PAIR_NODE_* p = list->pairs; p != nullptr; p = p->next) {
          if (strcmp(p->value, big.c_str()) != 0) torn++;
        }
      }
      Release_Sect_List(list);
      reads++;
    }
  });
  close(go[1]);  // go
  for (pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Set only after all writers have exited, so the reader keeps reading through the whole period
  // of writing.
  done = true;
  reader.join();

  EXPECT_EQ(torn, 0);
  // Without this, a reader that never completed a pass would leave torn at 0 and look like
  // success.
  EXPECT_GT(reads, 0);
  for (int w = 0; w < WRITERS; ++w) {
    for (int k = 0; k < KEYS; ++k) {
      std::string key = "w" + std::to_string(w) + "_" + std::to_string(k);
      ASSERT_EQ(Get_String(path, key.c_str()), big) << key;
    }
  }
  EXPECT_EQ(Entries(Test_Root().Path("t/concurrent")), std::vector<std::string>{".config"});
}

}  // namespace

// ---- The folder lock ----------------------------------------------------------

namespace lock_tests {

// A process that holds the lock of path's folder (flock on the folder, as
// the writers take it) until told to let go; it answers 0 on its pipe once
// it holds the lock, 1 when it could not.
struct T_HOLDER_ {
  // A pid of -1 means there is no child to wait for, and a release of -1 means there is no pipe
  // end to close; Stop relies on both.
  pid_t pid = -1;
  int release = -1;

  // Returns only once the child has answered, so after true the lock is known to be held. Two
  // pipes are used: ready carries the child's answer, and closing the parent's end of go tells the
  // child to leave.
  bool Start(const std::string& path) {
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) return false;
    fflush(stdout);
    pid = fork();
    if (pid == 0) {
      close(ready[0]);
      // The child must give up its copy of the write end, or its own read of go would never reach
      // end of file.
      close(go[1]);
      std::string folder = path.substr(0, path.rfind('/'));
      int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      // LOCK_NB turns a lock already held by someone else into the answer 1 instead of an endless
      // wait. The descriptor stays open on purpose: the lock lasts until the child exits.
      char c = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1;
      if (write(ready[1], &c, 1) != 1) _exit(2);
      ssize_t ignored = read(go[0], &c, 1);  // until the parent lets go
      (void)ignored;
      _exit(0);
    }
    close(ready[1]);
    close(go[0]);
    release = go[1];
    // Starts as 1 and needs a full one-byte read, so a child that dies before answering counts as
    // a failure to take the lock.
    char c = 1;
    bool ok = read(ready[0], &c, 1) == 1 && c == 0;
    close(ready[0]);
    return ok;
  }

  // Closing the pipe lets the child exit, and waiting for it means the lock is gone when this
  // returns. Resetting both fields makes a second call do nothing, which the destructor depends on
  // after an explicit Stop.
  void Stop() {
    if (release >= 0) close(release);
    release = -1;
    if (pid > 0) waitpid(pid, nullptr, 0);
    pid = -1;
  }

  // Frees the lock and reaps the child even when a failed ASSERT leaves the test early.
  ~T_HOLDER_() { Stop(); }
};

// Each writer in a child of its own, all at once, so that their bounded
// waits overlap; gives how many of them succeeded.
int Writers_That_Succeed(const std::string& path) {
  // A whole list of one key handed to a list writer.
  auto with_list = [&](int (*write)(const char*, T_STR_SECT_NODE_*), const char* key,
                       const char* value) {
    T_STR_SECT_NODE_* list = nullptr;
    Create_Sect_Node(&list, "user");
    Set_Sect_String_Value(list, "user", key, value);
    int rc = write(path.c_str(), list);
    Release_Sect_List(list);
    return rc;
  };
  std::vector<std::function<int()>> writers = {
      [&] { return Set_Conf_File_String_Value(path.c_str(), "user", "sync", "upload"); },
      [&] { return Set_Conf_File_Boolean_Value(path.c_str(), "user", "paused", 0); },
      [&] { return Set_Conf_File_Integer_Value(path.c_str(), "user", "error", 5); },
      [&] { return with_list(Write_Conf_File, "folder", "/Other"); },
      [&] { return with_list(Update_Conf_File, "paused", "No"); },
  };
  std::vector<pid_t> pids;
  fflush(stdout);
  for (auto& writer : writers) {
    pid_t pid = fork();
    // _exit keeps the child from going on with the loop and forking writers of its own. The
    // library's code is reduced to 0 or 1 for the exit status.
    if (pid == 0) _exit(writer() == 0 ? 0 : 1);
    pids.push_back(pid);
  }
  int succeeded = 0;
  for (pid_t pid : pids) {
    int status = 0;
    // A child ended by a signal is not counted as a success.
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      succeeded++;
    }
  }
  return succeeded;
}

TEST(SettingsLock, WritersGiveUpOnALockHeldElsewhereAndLeaveTheFile) {
  std::string folder = Test_Folder("held_elsewhere");
  std::string path = folder + "/.config";
  // Every one of the five writers would change this text: sync and error are absent, folder is
  // empty and paused is "Yes". An unchanged file therefore shows that none of them wrote.
  const std::string old_text = "[user]\npaused=\"Yes\"\nfolder=\"\"\n";
  Sandbox::Write_File(path, old_text);

  T_HOLDER_ holder;
  ASSERT_TRUE(holder.Start(path));
  EXPECT_EQ(Writers_That_Succeed(path), 0);
  holder.Stop();

  EXPECT_EQ(Sandbox::Read_File(path), old_text);
  EXPECT_EQ(Entries(folder), std::vector<std::string>{".config"});
}

TEST(SettingsLock, WriterWaitingForTheLockGetsItWhenReleased) {
  std::string path = Test_Folder("released") + "/.config";
  T_HOLDER_ holder;
  ASSERT_TRUE(holder.Start(path));
  // Lets go of the lock after 200 ms, while the setter on the main thread should still be waiting
  // for it.
  std::thread release([&] {
    usleep(200 * 1000);
    holder.Stop();
  });
  int rc = Set_Conf_File_String_Value(path.c_str(), "user", "sync", "upload");
  // Joined before the holder goes out of scope, so that its destructor does not run Stop at the
  // same time as this thread.
  release.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Get_String(path, "sync"), "upload");
}

}  // namespace lock_tests

// ---- Owners, modes and links ----------------------------------------------------

namespace owner_tests {

struct T_FILE_OWNER_ {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool operator==(const T_FILE_OWNER_& o) const {
    return uid == o.uid && gid == o.gid && mode == o.mode;
  }
};

// Gives the test output a readable owner, group and octal mode when a comparison fails. std::dec
// puts the stream back to decimal for whatever is printed next.
std::ostream& operator<<(std::ostream& out, const T_FILE_OWNER_& o) {
  return out << o.uid << ":" << o.gid << " " << std::oct << o.mode << std::dec;
}

// Uses lstat, so a link is described itself and not its target. A path that cannot be examined
// gives ids of -1 and mode 0, which match none of the expected owners; 07777 strips the file type
// from the mode.
T_FILE_OWNER_ Owner_Of(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return {(uid_t)-1, (gid_t)-1, 0};
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

// Every way the library writes one settings file, by name.
const std::vector<std::pair<const char*, std::function<int(const std::string&)>>>& Writers() {
  // Built once and shared by the tests below. Each entry returns the library's own code, and its
  // name serves in failure messages and in folder names.
  static const std::vector<std::pair<const char*, std::function<int(const std::string&)>>> all = {
      {"string setter",
       [](const std::string& p) {
         return Set_Conf_File_String_Value(p.c_str(), "user", "sync", "upload");
       }},
      {"boolean setter",
       [](const std::string& p) {
         return Set_Conf_File_Boolean_Value(p.c_str(), "user", "paused", 0);
       }},
      {"integer setter",
       [](const std::string& p) {
         return Set_Conf_File_Integer_Value(p.c_str(), "user", "error", 5);
       }},
      {"Write_Conf_File",
       [](const std::string& p) {
         T_STR_SECT_NODE_* list = nullptr;
         Create_Sect_Node(&list, "user");
         Set_Sect_Boolean_Value(list, "user", "paused", 1);
         int rc = Write_Conf_File(p.c_str(), list);
         Release_Sect_List(list);
         return rc;
       }},
      {"Update_Conf_File",
       [](const std::string& p) {
         T_STR_SECT_NODE_* list = nullptr;
         Create_Sect_Node(&list, "user");
         Set_Sect_String_Value(list, "user", "folder", "/Public");
         int rc = Update_Conf_File(p.c_str(), list);
         Release_Sect_List(list);
         return rc;
       }},
  };
  return all;
}

// chown takes plain numbers, so no account with these ids has to exist.
constexpr uid_t OTHER_UID = 54321;
constexpr gid_t OTHER_GID = 54322;

TEST(SettingsOwner, RewriteByRootKeepsOwnerAndMode) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own files as another account";
  for (const auto& writer : Writers()) {
    // A folder per writer, so each one meets an untouched file and not the result of the writer
    // before it.
    std::string folder = Test_Folder(std::string("keep_owner_") + writer.first);
    std::string path = folder + "/.config";
    Sandbox::Write_File(path, "[user]\npaused=\"Yes\"\n");
    ASSERT_EQ(chown(path.c_str(), OTHER_UID, OTHER_GID), 0);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    EXPECT_EQ(writer.second(path), 0) << writer.first;
    // The extra parentheses keep the macro from splitting the braced value at its commas.
    EXPECT_EQ(Owner_Of(path), (T_FILE_OWNER_{OTHER_UID, OTHER_GID, 0640})) << writer.first;
    EXPECT_EQ(Entries(folder), std::vector<std::string>{".config"}) << writer.first;
  }
}

TEST(SettingsOwner, NewFileBelongsToTheFolderOwnerAtMode0600) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  for (const auto& writer : Writers()) {
    std::string folder = Test_Folder(std::string("new_owner_") + writer.first);
    ASSERT_EQ(chown(folder.c_str(), OTHER_UID, OTHER_GID), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
    std::string path = folder + "/.config";
    // With the mask cleared, the 0600 expected below can only come from the library.
    mode_t old_mask = umask(0);
    EXPECT_EQ(writer.second(path), 0) << writer.first;
    umask(old_mask);
    EXPECT_EQ(Owner_Of(path), (T_FILE_OWNER_{OTHER_UID, OTHER_GID, 0600})) << writer.first;
  }
}

// An account that cannot give the file its owner writes nothing rather than
// take the file from its owner.
TEST(SettingsOwner, WriterThatCannotKeepTheOwnerLeavesTheFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own files as another account";
  std::string folder = Test_Folder("foreign_file");
  std::string path = folder + "/.config";
  const std::string old_text = "[user]\npaused=\"Yes\"\n";
  Sandbox::Write_File(path, old_text);
  ASSERT_EQ(chown(path.c_str(), OTHER_UID, OTHER_GID), 0);
  // Mode 0666 lets any account write the file's contents, so the refusal below does not come from
  // the mode of the file.
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  int failures = Run_In_Child(
      [&] {
        int n = 0;
        for (const auto& writer : Writers()) n += writer.second(path) != 0;
        return n;
      },
      true);
  EXPECT_EQ(failures, (int)Writers().size());
  EXPECT_EQ(Sandbox::Read_File(path), old_text);
  EXPECT_EQ(Owner_Of(path), (T_FILE_OWNER_{OTHER_UID, OTHER_GID, 0666}));
  EXPECT_EQ(Entries(folder), std::vector<std::string>{".config"});
}

// A settings file that is a link, to a file or to nothing, is never followed
// and never replaced: every writer fails, the readers see no settings, and
// the link and its target stay as they were.
TEST(SettingsOwner, SettingsFileThatIsALinkIsNotFollowed) {
  std::string outside = Test_Folder("link_outside");
  std::string target = outside + "/target";
  const std::string target_text = "[user]\nfolder=\"/Public\"\n";
  for (bool dangling : {false, true}) {
    std::string folder = Test_Folder(dangling ? "dangling_link" : "file_link");
    std::string path = folder + "/.config";
    // Written again in each round; the dangling round then removes it, so the link points to
    // nothing.
    Sandbox::Write_File(target, target_text);
    if (dangling) unlink(target.c_str());
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);

    for (const auto& writer : Writers()) {
      EXPECT_NE(writer.second(path), 0) << writer.first << (dangling ? " dangling" : "");
    }
    EXPECT_EQ(Get_String(path, "folder"), "");
    T_STR_SECT_NODE_* list = nullptr;
    EXPECT_LT(Read_Conf_File(path.c_str(), &list), 0);
    EXPECT_EQ(list, nullptr);

    // readlink adds no terminator. The zeroed buffer and the one byte held back supply it.
    char link_text[4096] = {};
    ASSERT_GT(readlink(path.c_str(), link_text, sizeof link_text - 1), 0);
    EXPECT_EQ(std::string(link_text), target);
    if (dangling) {
      // A writer that opened the path through the link would have created the target here.
      EXPECT_FALSE(Sandbox::Exists(target));
    } else {
      EXPECT_EQ(Sandbox::Read_File(target), target_text);
    }
    EXPECT_EQ(Entries(folder), std::vector<std::string>{".config"});
  }
}

// A FIFO where the file should be must not hang a reader or a writer.
TEST(SettingsOwner, FifoIsNoSettingsFile) {
  std::string folder = Test_Folder("fifo");
  std::string path = folder + "/.config";
  ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
  // A plain open of a FIFO for reading blocks until some process opens it for writing, and nobody
  // does here. Every broken expectation adds one to bad, so 0 means all calls returned and all
  // refused.
  int rc = Run_In_Child([&] {
    alarm(20);  // a hang ends the child instead of the test run
    int bad = 0;
    char buffer[64] = "stale";
    int size = sizeof buffer;
    bad += Get_Conf_File_String_Value(path.c_str(), "user", "folder", buffer, &size) == 0;
    bad += buffer[0] != '\0';
    T_STR_SECT_NODE_* list = nullptr;
    bad += Read_Conf_File(path.c_str(), &list) >= 0;
    for (const auto& writer : Writers()) bad += writer.second(path) == 0;
    return bad;
  });
  EXPECT_EQ(rc, 0);
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  // The writers must also not have put a regular file in place of the FIFO.
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace owner_tests

// ---- Large files ----------------------------------------------------------------

namespace size_tests {

// A distinct short key for every n: three characters hold 62^3 of them.
std::string Short_Key(int n) {
  static const char digits[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string key;
  // Writes n in base 62, lowest digit first: 0 gives "aaa", 1 gives "baa" and 62 gives "aba". Keys
  // are distinct for n from 0 to 238,327; beyond that they repeat.
  for (int i = 0; i < 3; ++i, n /= 62) key += digits[n % 62];
  return key;
}

// 40,000 keys in two sections, the first of them named again with some of
// its keys repeated: the file is parsed whole, the first occurrence of each
// key wins and the order is kept.
TEST(SettingsSize, ManyKeysParseCompletely) {
  std::string path = Test_Folder("many_keys") + "/.config";
  constexpr int KEYS = 40000;
  std::string text = "[user]\n";
  for (int i = 0; i < KEYS / 2; ++i) text += Short_Key(i) + "=1\n";
  text += "[other]\n";
  for (int i = KEYS / 2; i < KEYS; ++i) text += Short_Key(i) + "=2\n";
  text += "[user]\n";
  // Every tenth key of the first half comes again with the value 9, so a parser that let the later
  // one win would show 9 where 1 is expected.
  for (int i = 0; i < KEYS / 2; i += 10) text += Short_Key(i) + "=9\n";
  text += "paused=\"Yes\"\n";
  // 42,000 lines of 6 bytes and 35 bytes of headers and the paused line make 252,035 bytes, just
  // under the cap of 262,144. Longer keys or more repeats would make the file unreadable.
  ASSERT_LT(text.size(), 256u * 1024);
  Sandbox::Write_File(path, text);

  T_STR_SECT_NODE_* list = nullptr;
  ASSERT_EQ(Read_Conf_File(path.c_str(), &list), 0);
  ASSERT_NE(list, nullptr);
  ASSERT_NE(list->next, nullptr);
  EXPECT_EQ(list->next->next, nullptr);
  // Each entry is the number of the next key expected in that section and ends as a check on the
  // count: the first runs from 0 to 20,001, including paused from the repeated [user] block, the
  // second from 20,000 to 40,000.
  int expected[2] = {0, KEYS / 2};
  int bad = 0;
  T_STR_SECT_NODE_* sect = list;
  for (int s = 0; s < 2; ++s, sect = sect->next) {
    for (T_STR_PAIR_NODE_* p = sect->pairs; p != nullptr; p = p->next, ++expected[s]) {
      bool last_user_key = s == 0 && expected[s] == KEYS / 2;
      std::string want_key = last_user_key ? "paused" : Short_Key(expected[s]);
      std::string want_value = last_user_key ? "Yes" : s == 0 ? "1" : "2";
      bad += p->key != want_key || p->value != want_value;
    }
  }
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(expected[0], KEYS / 2 + 1);
  EXPECT_EQ(expected[1], KEYS);
  Release_Sect_List(list);
  EXPECT_EQ(Get_Bool(path, "paused"), 1);
  EXPECT_EQ(Get_String(path, Short_Key(KEYS / 2 - 1).c_str()), "1");
  EXPECT_EQ(Get_String(path, Short_Key(KEYS - 1).c_str(), "other"), "2");
}

// Up to the cap a file is read; one byte over it, the file is unreadable:
// the getters give their defaults, the node reader fails, and no setter
// replaces it. No writer makes a file over the cap either.
TEST(SettingsSize, FileOverTheCapIsUnreadableAndKept) {
  constexpr size_t CAP = 256 * 1024;
  const std::string head = "[user]\npaused=\"Yes\"\npad=\"";
  const std::string tail = "\"\n";
  for (size_t size : {CAP, CAP + 1, (size_t)349 * 1024}) {
    std::string folder = Test_Folder("cap_" + std::to_string(size));
    std::string path = folder + "/.config";
    // The padding makes the file exactly the wanted size: head and tail take 27 bytes, so at the
    // cap there are 262,117 x characters.
    const std::string text = head + std::string(size - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(text.size(), size);
    Sandbox::Write_File(path, text);
    bool readable = size <= CAP;
    T_STR_SECT_NODE_* list = nullptr;
    EXPECT_EQ(Read_Conf_File(path.c_str(), &list) == 0, readable) << size;
    Release_Sect_List(list);
    EXPECT_EQ(Get_Bool(path, "paused"), readable ? 1 : 0) << size;
    if (readable) {
      // At the cap already, one more key would take it over.
      EXPECT_NE(Set_Conf_File_String_Value(path.c_str(), "user", "sync", "upload"), 0);
    } else {
      // "No" is one byte shorter than "Yes", so for the file one byte over the cap the result
      // would just fit. The refusal must therefore come from the file being unreadable, not from
      // the size of the new text.
      EXPECT_NE(Set_Conf_File_Boolean_Value(path.c_str(), "user", "paused", 0), 0) << size;
    }
    EXPECT_EQ(Sandbox::Read_File(path), text) << size;
    EXPECT_EQ(Entries(folder), std::vector<std::string>{".config"});
  }
  // 40,000 keys of ordinary length are over the cap: no settings.
  std::string path = Test_Folder("field_file") + "/.config";
  std::string text = "[user]\npaused=\"Yes\"\n";
  for (int i = 0; i < 40000; ++i) text += "key" + std::to_string(i) + "=\"\"\n";
  ASSERT_GT(text.size(), CAP);
  Sandbox::Write_File(path, text);
  // paused is the first key in the file, so reading 0 shows that an oversized file is rejected
  // whole and not parsed up to the cap.
  EXPECT_EQ(Get_Bool(path, "paused"), 0);
}

}  // namespace size_tests
