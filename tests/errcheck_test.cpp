// vellora-errcheck as a wrapper run leaves it: the installed program, run in
// a sandbox root against a run log, the user's settings and a partial file
// in the sync folder. Free space is set through VELLORA_TEST_AVAIL_BYTES.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"
#include "sandbox.h"
#include "user_lock.h"

namespace {

using namespace std::string_literals;

const int64_t MARGIN = 10485760;
const int64_t GIB = 1LL << 30;

const std::string USER = "alice";
const std::string BASE_SETTINGS = "[user]\npaused=\"No\"\nfolder=\"/Public\"\nsync=\"sync\"\n";
const std::string KEPT = "2024-01-01 10:00:00  Downloading \"./photos/a.jpg\"\n";
const std::string DISK_FULL = "error: curl: (23) Failed writing body\n";
const std::string FAILED = "error: HTTP 500 from the server\n";

// The value of a key of section "user"; nullopt when the key is absent.
std::optional<std::string> Setting(const std::string& conf, const char* key) {
  char buffer[4096];
  int size = sizeof buffer;
  if (Get_Conf_File_String_Value(conf.c_str(), "user", key, buffer, &size) != 0) {
    return std::nullopt;
  }
  return std::string(buffer);
}

void Make_Sparse(const std::string& path, int64_t size) {
  Sandbox::Write_File(path, "");
  ASSERT_EQ(0, truncate(path.c_str(), (off_t)size)) << path;
}

struct T_RECORD_CASE_ {
  const char* name;
  std::optional<std::string> log;  // no run log at all when absent
  std::string extra_settings;      // lines after the base settings
  int64_t partial_size;            // volume1/Public/photos/a.jpg; -1: none
  int64_t avail;                   // free bytes of every share
  // Afterwards.
  int status;
  bool unchanged;  // the settings file byte for byte as before
  std::optional<std::string> error, paused, last_file_size;
  bool partial_left;
};

const std::optional<std::string> NONE;

std::vector<T_RECORD_CASE_> Record_Cases() {
  const int64_t a = 3000;  // the partial file's size
  return {
      {"no log", std::nullopt, "", a, 0, 0, true, NONE, NONE, NONE, true},
      {"disk full before any error line",
       KEPT + "write: No space left on device\n" + FAILED, "", a, 0, 0, true, NONE, NONE,
       NONE, true},
      {"error lines without disk full", "start\n" + KEPT + FAILED + "error: again\n", "", a,
       0, 255, false, "-1", "Yes", NONE, true},
      {"error in capitals or after a blank is no error line",
       KEPT + "Error: x\n error: y\nERROR\n\terror\n", "", a, 0, 0, true, NONE, NONE, NONE,
       true},
      {"errors is an error line", KEPT + "errors: 2\n", "", a, 0, 255, false, "-1", "Yes",
       NONE, true},
      {"worked example, too little space", KEPT + DISK_FULL, "", a, 1 << 20, 255, false, "5",
       "Yes", "3000", false},
      {"free exactly size plus margin is too little", KEPT + DISK_FULL, "", a, a + MARGIN, 255,
       false, "5", "Yes", "3000", false},
      {"one byte more is enough", KEPT + DISK_FULL, "", a, a + MARGIN + 1, 0, false, "0", "No",
       NONE, true},
      {"stored size used instead of measuring", KEPT + DISK_FULL,
       "last_file_size=\"20000000\"\n", a, a + MARGIN + 1, 255, false, "5", "Yes", "20000000",
       false},
      {"stored size with blanks and sign", KEPT + DISK_FULL, "last_file_size=\" +1000x\"\n", a,
       1000 + MARGIN, 255, false, "5", "Yes", "1000", false},
      {"stored size that is no number counts 0", KEPT + DISK_FULL,
       "last_file_size=\"abc\"\n", 20 << 20, MARGIN + 1, 0, false, "0", "No", "abc", true},
      {"enough space leaves the stored size", KEPT + DISK_FULL, "last_file_size=\"1000\"\n",
       a, 1000 * GIB, 0, false, "0", "No", "1000", true},
      {"kept line is the one before the first error line",
       "get \"./other.jpg\"\n" + KEPT + "error: 1\nget \"./other.jpg\"\n" + DISK_FULL, "", a,
       0, 255, false, "5", "Yes", "3000", false},
      // A pass ended by a stop leaves the log as it was when the engine was
      // signalled: lines up to the file in transfer, no error line.
      {"pass ended by a stop",
       "2024-01-01 10:00:00  Synchronizing files\n2 files to synchronize\n"
       "2024-01-01 10:00:00  CountEnd\n" + KEPT,
       "", a, 0, 0, true, NONE, NONE, NONE, true},
      {"no quoted path deletes nothing", "no quotes here\n" + DISK_FULL, "", a, 0, 255, false,
       "5", "Yes", "0", true},
      // From <root>/volume1/Public the path climbs to <root>/etc/victim.
      {"quoted path with dot-dot deletes nothing",
       "get \"./../../etc/victim\"\n" + DISK_FULL, "", a, 0, 255, false, "5",
       "Yes", "0", true},
      {"NUL bytes",
       "\0\0get \"./photos/a.jpg\"\0\n"s + "error\0: No space left on device\n"s,
       "", a, 0, 255, false, "5", "Yes", "3000", false},
      {"5 GiB sparse partial file, too little space", KEPT + DISK_FULL, "", 5 * GIB, 2 * GIB,
       255, false, "5", "Yes", "5368709120", false},
      {"5 GiB sparse partial file, one byte more than needed", KEPT + DISK_FULL, "", 5 * GIB,
       5 * GIB + MARGIN + 1, 0, false, "0", "No", NONE, true},
      // 3 GiB: negative if cut to a signed 32-bit number, and then any free
      // space would do.
      {"stored size above 2^31, too little space", KEPT + DISK_FULL,
       "last_file_size=\"3221225472\"\n", a, 3 * GIB + MARGIN, 255, false, "5", "Yes",
       "3221225472", false},
      {"stored size above 2^31, one byte more than needed", KEPT + DISK_FULL,
       "last_file_size=\"3221225472\"\n", a, 3 * GIB + MARGIN + 1, 0, false, "0", "No",
       "3221225472", true},
  };
}

// The user config folder with its settings and run log, and the files a
// run could have left behind: the partial file, another file of the share,
// and a file outside every share.
void Lay_Out(const Sandbox& box, const std::optional<std::string>& log,
             const std::string& settings, int64_t partial_size) {
  Sandbox::Make_Dirs(box.User_Dir(USER));
  Sandbox::Make_Dirs(box.Volume() + "/Public/photos");
  Sandbox::Write_File(box.User_Dir(USER) + "/.config", settings);
  if (log) Sandbox::Write_File(box.User_Dir(USER) + "/grivelog", *log);
  if (partial_size >= 0) Make_Sparse(box.Volume() + "/Public/photos/a.jpg", partial_size);
  Sandbox::Write_File(box.Volume() + "/Public/other.jpg", "other");
  Sandbox::Write_File(box.Root() + "/etc/victim", "victim");
}

T_RUN_RESULT_ Run_Errcheck(const Sandbox& box, int64_t avail, const std::string& user = USER) {
  return box.Run({box.Bin() + "vellora-errcheck", user},
                 {{"VELLORA_TEST_AVAIL_BYTES", std::to_string(avail)}});
}

TEST(RecorderTable, ResultSettingsAndPartialFile) {
  for (const T_RECORD_CASE_& c : Record_Cases()) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    std::string conf = box.User_Dir(USER) + "/.config";
    Lay_Out(box, c.log, BASE_SETTINGS + c.extra_settings, c.partial_size);
    std::string before = Sandbox::Read_File(conf);

    T_RUN_RESULT_ r = Run_Errcheck(box, c.avail);

    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ("", r.out);
    if (c.unchanged) {
      EXPECT_EQ(before, Sandbox::Read_File(conf));
    } else {
      EXPECT_EQ(c.error, Setting(conf, "error"));
      EXPECT_EQ(c.paused, Setting(conf, "paused"));
      EXPECT_EQ(c.last_file_size, Setting(conf, "last_file_size"));
      // Nothing else of the settings is touched.
      EXPECT_EQ("/Public", Setting(conf, "folder"));
      EXPECT_EQ("sync", Setting(conf, "sync"));
    }
    EXPECT_EQ(c.partial_left, Sandbox::Exists(box.Volume() + "/Public/photos/a.jpg"));
    EXPECT_EQ("other", Sandbox::Read_File(box.Volume() + "/Public/other.jpg"));
    EXPECT_EQ("victim", Sandbox::Read_File(box.Root() + "/etc/victim"));
  }
}

class Recorder : public ::testing::Test {
 protected:
  std::string Conf() const { return box.User_Dir(USER) + "/.config"; }
  std::string Partial() const { return box.Volume() + "/Public/photos/a.jpg"; }
  void Lay_Out(const std::optional<std::string>& log, const std::string& settings,
               int64_t partial_size) {
    ::Lay_Out(box, log, settings, partial_size);
  }
  T_RUN_RESULT_ Run(int64_t avail, const std::string& user = USER) {
    return Run_Errcheck(box, avail, user);
  }

  Sandbox box;
};

TEST_F(Recorder, TheOpenCasesStillRecordTheFailure) {
  // No share in the settings: no free space can be found, so the space
  // counts as short whatever the shares have free, and nothing is deleted.
  Lay_Out(KEPT + DISK_FULL, "[user]\npaused=\"No\"\nfolder=\"\"\n", 3000);
  T_RUN_RESULT_ r = Run(1000 * GIB);
  EXPECT_EQ(255, r.status);
  EXPECT_EQ("5", Setting(Conf(), "error"));
  EXPECT_EQ("Yes", Setting(Conf(), "paused"));
  EXPECT_EQ("0", Setting(Conf(), "last_file_size"));
  EXPECT_TRUE(Sandbox::Exists(Partial()));

  // A settings file without any section gets a "user" section.
  Sandbox::Write_File(Conf(), "");
  Sandbox::Write_File(box.User_Dir(USER) + "/grivelog", KEPT + FAILED);
  r = Run(0);
  EXPECT_EQ(255, r.status);
  EXPECT_EQ("-1", Setting(Conf(), "error"));
  EXPECT_EQ("Yes", Setting(Conf(), "paused"));
}

TEST_F(Recorder, FolderThatLeavesTheShareDeletesNothing) {
  // The file named by the log lies inside the folder, but the folder itself
  // climbs out of the share.
  Lay_Out(KEPT + DISK_FULL, "[user]\nfolder=\"/Public/../../etc\"\n", 3000);
  Sandbox::Make_Dirs(box.Root() + "/etc/photos");
  Sandbox::Write_File(box.Root() + "/etc/photos/a.jpg", "not in a share");
  T_RUN_RESULT_ r = Run(0);
  EXPECT_EQ(255, r.status);
  EXPECT_EQ("5", Setting(Conf(), "error"));
  EXPECT_EQ("not in a share", Sandbox::Read_File(box.Root() + "/etc/photos/a.jpg"));
  EXPECT_TRUE(Sandbox::Exists(Partial()));
}

TEST_F(Recorder, SettingsThatCannotBeReadRecordNothing) {
  Lay_Out(KEPT + DISK_FULL, "", 3000);
  ASSERT_EQ(0, unlink(Conf().c_str()));
  // No settings file at all.
  T_RUN_RESULT_ r = Run(0);
  EXPECT_EQ(255, r.status);
  EXPECT_FALSE(Sandbox::Exists(Conf()));
  EXPECT_TRUE(Sandbox::Exists(Partial()));
  // A folder where the settings file should be.
  Sandbox::Make_Dirs(Conf());
  r = Run(0);
  EXPECT_EQ(255, r.status);
  EXPECT_EQ("", r.out);
  struct stat st;
  ASSERT_EQ(0, stat(Conf().c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(Sandbox::Exists(Partial()));
}

TEST_F(Recorder, LogWithA50MegabyteLine) {
  Lay_Out(std::nullopt, BASE_SETTINGS, 3000);
  std::string log = KEPT + "error: " + std::string(50 << 20, 'x') + " No space left on device\n";
  Sandbox::Write_File(box.User_Dir(USER) + "/grivelog", log);
  T_RUN_RESULT_ r = Run(0);
  EXPECT_EQ(255, r.status);
  EXPECT_EQ("5", Setting(Conf(), "error"));
  EXPECT_FALSE(Sandbox::Exists(Partial()));

  // A 50 MB kept line holds its name within its first bytes.
  Lay_Out(std::nullopt, BASE_SETTINGS, 3000);
  log = "get \"./photos/a.jpg\" " + std::string(50 << 20, 'y') + "\n" + DISK_FULL;
  Sandbox::Write_File(box.User_Dir(USER) + "/grivelog", log);
  r = Run(0);
  EXPECT_EQ(255, r.status);
  EXPECT_FALSE(Sandbox::Exists(Partial()));
}

TEST_F(Recorder, UserNamesWithShellMetacharactersAreUsedLiterally) {
  const std::string user = "a;touch pwned$(touch pwned2)`touch pwned3`'\"&|";
  Sandbox::Make_Dirs(box.User_Dir(user));
  Sandbox::Write_File(box.User_Dir(user) + "/.config", BASE_SETTINGS);
  Sandbox::Write_File(box.User_Dir(user) + "/grivelog", KEPT + FAILED);
  T_RUN_RESULT_ r = Run(0, user);
  EXPECT_EQ(255, r.status);
  EXPECT_EQ("-1", Setting(box.User_Dir(user) + "/.config", "error"));
  for (const std::string& where : {box.Root(), box.Etc(), std::string(".")}) {
    for (const char* name : {"/pwned", "/pwned2", "/pwned3"}) {
      EXPECT_FALSE(Sandbox::Exists(where + name)) << where << name;
    }
  }
}

TEST_F(Recorder, UnusableUserNamesReadAndWriteNothing) {
  // ".." would make the app directory the user's folder: give it a log and
  // settings that would otherwise be recorded.
  std::string app = box.Root() + "/usr/local/Quessel/vellora";
  Sandbox::Write_File(app + "/grivelog", KEPT + FAILED);
  Sandbox::Write_File(app + "/.config", BASE_SETTINGS);
  Sandbox::Make_Dirs(box.Etc() + "a/b");
  Sandbox::Write_File(box.Etc() + "a/b/grivelog", KEPT + FAILED);
  Sandbox::Write_File(box.Etc() + "a/b/.config", BASE_SETTINGS);
  std::vector<std::string> tree = Sandbox::List_Tree(box.Root());
  std::string settings = Sandbox::Read_File(app + "/.config");

  for (const char* user : {"", ".", "..", "a/b", "-x", "../etc"}) {
    T_RUN_RESULT_ r = Run(0, user);
    EXPECT_EQ(255, r.status) << user;
    EXPECT_EQ("", r.out) << user;
  }
  T_RUN_RESULT_ r = box.Run({box.Bin() + "vellora-errcheck"});
  EXPECT_EQ(255, r.status);
  EXPECT_EQ(tree, Sandbox::List_Tree(box.Root()));
  EXPECT_EQ(settings, Sandbox::Read_File(app + "/.config"));
  EXPECT_EQ(BASE_SETTINGS, Sandbox::Read_File(box.Etc() + "a/b/.config"));
}

// The user's lock, held here as a folder choice holds it while it writes.
class Held_Settings_Lock {
 public:
  explicit Held_Settings_Lock(const std::string& conf) {
    const std::string folder = conf.substr(0, conf.rfind('/'));
    int etc = open(folder.substr(0, folder.rfind('/')).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    m_lock.Take_In(etc, folder.substr(folder.rfind('/') + 1).c_str(), 5000);
    if (etc >= 0) close(etc);
  }
  bool Held() const { return m_lock.Held(); }
  void Release() { m_lock.Release(); }

 private:
  T_USER_LOCK_ m_lock;
};

TEST_F(Recorder, AFolderChoiceWrittenWhileTheRecorderWorksSurvives) {
  Lay_Out(KEPT + FAILED, BASE_SETTINGS, 3000);
  // A read of the settings shows on this watch: a recorder that reads before
  // it has the lock has read what the folder choice is about to replace.
  int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, Conf().c_str(), IN_ACCESS), 0);

  Held_Settings_Lock lock(Conf());
  ASSERT_TRUE(lock.Held());
  T_RUN_RESULT_ r;
  std::thread recorder([&] { r = Run(0); });
  // Give the recorder the time to read, if it reads without the lock.
  pollfd ready = {watch, POLLIN, 0};
  poll(&ready, 1, 3000);
  close(watch);
  // The folder choice, inside the lock it holds.
  Set_Conf_File_String_Value(Conf().c_str(), "user", "folder", "/Public/chosen");
  lock.Release();
  recorder.join();

  EXPECT_EQ(255, r.status);
  EXPECT_EQ("-1", Setting(Conf(), "error"));
  EXPECT_EQ("Yes", Setting(Conf(), "paused"));
  EXPECT_EQ("/Public/chosen", Setting(Conf(), "folder"));
}

TEST_F(Recorder, SettingsLockNotGotRecordsAndDeletesNothing) {
  Lay_Out(KEPT + DISK_FULL, BASE_SETTINGS, 3000);
  std::string before = Sandbox::Read_File(Conf());
  Held_Settings_Lock lock(Conf());
  ASSERT_TRUE(lock.Held());
  T_RUN_RESULT_ r = Run(0);
  EXPECT_EQ(255, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ(before, Sandbox::Read_File(Conf()));
  EXPECT_TRUE(Sandbox::Exists(Partial()));
}

// A run log that is no regular file of the config folder is not read: a
// FIFO would hold the recorder for ever, and a link would hand it a log and
// a file to delete of someone else's choosing.
TEST_F(Recorder, RunLogThatIsAFifoOrALinkIsNotRead) {
  Lay_Out(std::nullopt, BASE_SETTINGS + "last_file_size=\"99999999999\"\n", 3000);
  std::string log = box.User_Dir(USER) + "/grivelog";
  std::string before = Sandbox::Read_File(Conf());

  ASSERT_EQ(0, mkfifo(log.c_str(), 0666));
  T_RUN_RESULT_ r = Run(0);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(before, Sandbox::Read_File(Conf()));

  ASSERT_EQ(0, unlink(log.c_str()));
  Sandbox::Write_File(box.Root() + "/forged", KEPT + DISK_FULL);
  ASSERT_EQ(0, symlink((box.Root() + "/forged").c_str(), log.c_str()));
  r = Run(0);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(before, Sandbox::Read_File(Conf()));
  EXPECT_TRUE(Sandbox::Exists(Partial()));
}

// On many appliances a share is a link to where its data lies: the share's
// own entry is followed, so the partial file is measured and a full disk
// is recorded as one, never as enough space.
TEST_F(Recorder, AShareThatIsALinkIsMeasured) {
  const std::string data = box.Root() + "/data/Public";
  Sandbox::Make_Dirs(data + "/photos");
  Make_Sparse(data + "/photos/a.jpg", 5 * GIB);
  ASSERT_EQ(0, rmdir((box.Volume() + "/Public").c_str()));
  ASSERT_EQ(0, symlink(data.c_str(), (box.Volume() + "/Public").c_str()));
  Sandbox::Make_Dirs(box.User_Dir(USER));
  Sandbox::Write_File(Conf(), BASE_SETTINGS);
  Sandbox::Write_File(box.User_Dir(USER) + "/grivelog", KEPT + DISK_FULL);

  T_RUN_RESULT_ r = Run(2 * GIB);

  EXPECT_EQ(255, r.status);
  EXPECT_EQ("5", Setting(Conf(), "error"));
  EXPECT_EQ("Yes", Setting(Conf(), "paused"));
  EXPECT_EQ("5368709120", Setting(Conf(), "last_file_size"));
  EXPECT_FALSE(Sandbox::Exists(data + "/photos/a.jpg"));
}

// The sync folder is the user's, and so are links in it: the partial file is
// reached without following one. Where the named file lies behind a link,
// the failure is still recorded, but nothing outside the sync folder is
// measured or deleted.
TEST_F(Recorder, LinksInTheSyncFolderAreNotFollowed) {
  const std::string outside = box.Root() + "/outside";
  const std::string photos = box.Volume() + "/Public/photos";
  struct {
    const char* name;
    std::string stored;   // last_file_size, or "" for none
    bool folder_is_link;  // photos links to outside; else photos/a.jpg does
  } cases[] = {
      {"a link on the way, with a forged stored size", "last_file_size=\"99999999999\"\n",
       true},
      {"a link on the way", "", true},
      {"the file itself a link", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox::Make_Dirs(outside);
    Make_Sparse(outside + "/a.jpg", 5 * GIB);
    Lay_Out(KEPT + DISK_FULL, BASE_SETTINGS + c.stored, -1);
    if (c.folder_is_link) {
      ASSERT_EQ(0, rmdir(photos.c_str()));
      ASSERT_EQ(0, symlink(outside.c_str(), photos.c_str()));
    } else {
      ASSERT_EQ(0, symlink((outside + "/a.jpg").c_str(), (photos + "/a.jpg").c_str()));
    }

    T_RUN_RESULT_ r = Run(0);

    EXPECT_EQ(255, r.status);
    EXPECT_EQ("5", Setting(Conf(), "error"));
    EXPECT_EQ("Yes", Setting(Conf(), "paused"));
    // The 5 GiB behind the link was not measured.
    if (c.stored.empty()) {
      EXPECT_EQ("0", Setting(Conf(), "last_file_size"));
    }
    struct stat st;
    ASSERT_EQ(0, stat((outside + "/a.jpg").c_str(), &st));
    EXPECT_EQ(5 * GIB, (int64_t)st.st_size);
    // A link in the file's place is deleted itself, as the partial file.
    EXPECT_EQ(c.folder_is_link, Sandbox::Exists(photos + "/a.jpg"));

    unlink(photos.c_str());
    rmdir(photos.c_str());
    unlink(Conf().c_str());
  }
}

}  // namespace
