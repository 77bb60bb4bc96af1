// A power cut right after a folder choice: the schedule and the settings
// must come back whole, old or new, with every other user's entries.
//
// The app's etc folder and the schedule's folder live on a file system of
// their own on a loop device: ext4 mounted with noauto_da_alloc (no
// allocation forced when a file is renamed over another), and XFS. After
// the folder choice has answered, an unrelated file on that file system is
// synced, which commits its journal, and so every rename made before it,
// but flushes no other file's data. The loop's backing file is then copied
// as the disk that a cut would leave (the original stays mounted), the copy
// mounted after its journal replay, and its files checked. A writer that
// renamed a copy without syncing it first leaves an empty file there.
//
// Needs root, loop devices, and mkfs.ext4 / mkfs.xfs; skipped where any is
// missing. Mounts and loop devices are removed also when a check fails.
#include <fcntl.h>
#include <stdint.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "cgi_actions_support.h"
#include "sandbox.h"

namespace {

const char USER[] = "alice";
const int OTHERS = 40;

// A command's exit status (its output goes nowhere).
int Sh(const std::string& command) {
  int rc = system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string Sh_Out(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

bool Have(const char* program) { return Sh(std::string("command -v ") + program) == 0; }

// Everything set up for one run, undone in reverse order whatever happens.
class T_MOUNTS_ {
 public:
  T_MOUNTS_() {
    char tmpl[] = "/tmp/vellora-powercut-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) m_dir = tmpl;
  }
  T_MOUNTS_(const T_MOUNTS_&) = delete;
  T_MOUNTS_& operator=(const T_MOUNTS_&) = delete;
  ~T_MOUNTS_() {
    for (auto it = m_undo.rbegin(); it != m_undo.rend(); ++it) {
      if (Sh(*it) != 0 && it->compare(0, 7, "umount ") == 0) Sh("umount -l " + it->substr(7));
    }
    if (!m_dir.empty()) Sh("rm -rf '" + m_dir + "'");
  }
  const std::string& Dir() const { return m_dir; }
  // Attaches a file to a free loop device; "" when none is free.
  std::string Attach(const std::string& file) {
    std::string loop = Sh_Out("losetup -f --show '" + file + "' 2>/dev/null");
    if (!loop.empty()) m_undo.push_back("losetup -d " + loop);
    return loop;
  }
  bool Mount(const std::string& what, const std::string& where, const std::string& options) {
    if (Sh("mount " + options + " '" + what + "' '" + where + "'") != 0) return false;
    m_undo.push_back("umount '" + where + "'");
    return true;
  }

 private:
  std::string m_dir;
  std::vector<std::string> m_undo;
};

struct T_FS_ {
  const char* name;
  const char* mkfs;
  const char* mount_options;  // for the original
  const char* copy_options;   // for the copy: XFS takes no second mount of one UUID
  int64_t size_mb;            // XFS takes no file system under 300 MB
};

const T_FS_ FILE_SYSTEMS[] = {
    {"ext4, noauto_da_alloc", "mkfs.ext4 -q -F", "-o noauto_da_alloc", "", 64},
    {"xfs", "mkfs.xfs -q -f", "", "-o nouuid", 320},
};

std::string Other(int i) {
  char name[16];
  snprintf(name, sizeof name, "user%02d", i);
  return name;
}

std::string Settings_Text(const std::string& paused, const std::string& folder,
                          const std::string& sync) {
  return "[user]\npaused=\"" + paused + "\"\nfolder=\"" + folder + "\"\nsync=\"" + sync +
         "\"\nerror=\"0\"\n";
}

// The users, their settings and entries, with the appliance's own line
// first in the schedule.
void Lay_Out(Sandbox& sbx) {
  Replace_Program(sbx, "grivewrap.sh", "exit 0\n");
  for (const char* sub : {"/Public/a", "/Public/b", "/Public/c"}) Sandbox::Make_Dirs(sbx.Volume() + sub);
  std::string tab = "0 3 * * * root /usr/sbin/logrotate /etc/logrotate.conf\n";
  Sandbox::Make_Dirs(sbx.User_Dir(USER));
  Sandbox::Write_File(Settings_Path(sbx, USER), Settings_Text("No", "/Public/a", "upload"));
  tab += Schedule_Entry(sbx, USER, sbx.Volume() + "/Public/a", " -U") + "\n";
  for (int i = 1; i <= OTHERS; ++i) {
    Sandbox::Make_Dirs(sbx.User_Dir(Other(i)));
    Sandbox::Write_File(Settings_Path(sbx, Other(i)), Settings_Text("No", "/Public/b", "sync"));
    tab += Schedule_Entry(sbx, Other(i), sbx.Volume() + "/Public/b", " -U -D") + "\n";
  }
  Sandbox::Write_File(sbx.Crontab(), tab);
  chmod(sbx.Crontab().c_str(), 0644);
}

// Moves a folder of the sandbox onto the file system mounted at fs, under
// the name sub, and binds it back in place.
bool Move_Onto(T_MOUNTS_& mounts, const std::string& folder, const std::string& fs,
               const std::string& sub) {
  std::string target = fs + "/" + sub;
  return Sh("mkdir -p '" + target + "' && cp -a '" + folder + "/.' '" + target + "/'") == 0 &&
         mounts.Mount(target, folder, "--bind");
}

void Sync_Unrelated_File(const std::string& fs) {
  int fd = open((fs + "/unrelated").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "x\n", 2), 2);
  ASSERT_EQ(fsync(fd), 0);
  close(fd);
}

class PowerCut : public ::testing::TestWithParam<int> {};

TEST_P(PowerCut, AfterAFolderChoiceTheScheduleAndSettingsAreWholeOldOrNew) {
  const T_FS_& fs = FILE_SYSTEMS[GetParam()];
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to make and mount file systems";
  if (access("/dev/loop-control", F_OK) != 0 || !Have("losetup")) {
    GTEST_SKIP() << "no loop devices here";
  }
  std::string mkfs_program = std::string(fs.mkfs).substr(0, std::string(fs.mkfs).find(' '));
  if (!Have(mkfs_program.c_str())) GTEST_SKIP() << mkfs_program << " is not installed";
  SCOPED_TRACE(fs.name);

  Sandbox sbx;
  Lay_Out(sbx);
  // Declared after the sandbox: unmounted before the sandbox is removed.
  T_MOUNTS_ mounts;
  ASSERT_FALSE(mounts.Dir().empty());
  const std::string disk = mounts.Dir() + "/disk", live = mounts.Dir() + "/live";
  const std::string copy = mounts.Dir() + "/cut", seen = mounts.Dir() + "/seen";
  ASSERT_EQ(Sh("truncate -s " + std::to_string(fs.size_mb) + "M '" + disk + "' && mkdir '" +
               live + "' '" + seen + "'"),
            0);
  std::string loop = mounts.Attach(disk);
  if (loop.empty()) GTEST_SKIP() << "no free loop device";
  ASSERT_EQ(Sh(std::string(fs.mkfs) + " " + loop), 0);
  ASSERT_TRUE(mounts.Mount(loop, live, fs.mount_options));
  std::string app_etc = sbx.Etc().substr(0, sbx.Etc().size() - 1);
  ASSERT_TRUE(Move_Onto(mounts, sbx.Root() + "/etc", live, "etc"));
  ASSERT_TRUE(Move_Onto(mounts, app_etc, live, "app"));
  sync();

  const std::string old_tab = Sandbox::Read_File(sbx.Crontab());
  std::map<std::string, std::string> old_settings;
  old_settings[USER] = Sandbox::Read_File(Settings_Path(sbx, USER));
  for (int i = 1; i <= OTHERS; ++i) {
    old_settings[Other(i)] = Sandbox::Read_File(Settings_Path(sbx, Other(i)));
  }

  T_RUN_RESULT_ r = sbx.Cgi_Post("", "act=folder&folder=%2FPublic%2Fc&sync=download", USER);
  ASSERT_EQ(r.out, Json_Success()) << r.err;
  const std::string new_tab = Sandbox::Read_File(sbx.Crontab());
  const std::string new_settings = Sandbox::Read_File(Settings_Path(sbx, USER));
  ASSERT_NE(new_tab, old_tab);

  // The cut: one journal commit by another file's sync, then the disk as
  // it stands.
  Sync_Unrelated_File(live);
  ASSERT_EQ(Sh("cp --sparse=always '" + disk + "' '" + copy + "'"), 0);
  std::string copy_loop = mounts.Attach(copy);
  ASSERT_FALSE(copy_loop.empty()) << "no second free loop device";
  ASSERT_TRUE(mounts.Mount(copy_loop, seen, fs.copy_options)) << "the cut disk does not mount";

  // The schedule: the old or the new file, whole; at most the one step
  // between (the old entry removed, the new one not yet added).
  std::string tab = Sandbox::Read_File(seen + "/etc/crontab");
  std::string between;
  for (size_t at = 0; at < old_tab.size();) {
    size_t end = old_tab.find('\n', at) + 1;
    std::string line = old_tab.substr(at, end - at);
    if (line.find("* " + std::string(USER) + " '") == std::string::npos) between += line;
    at = end;
  }
  EXPECT_TRUE(tab == old_tab || tab == new_tab || tab == between)
      << "the schedule after the cut (" << tab.size() << " bytes):\n" << tab;
  for (int i = 1; i <= OTHERS; ++i) {
    EXPECT_NE(tab.find("* " + Other(i) + " '"), std::string::npos) << Other(i) << "'s entry lost";
  }
  EXPECT_EQ(tab.compare(0, 10, "0 3 * * * "), 0) << "the appliance's own line lost";

  // The settings: old, new, or the new ones still paused.
  std::string settings = Sandbox::Read_File(seen + "/app/" + USER + "/.config");
  std::string paused = new_settings;
  size_t at = paused.find("paused=\"No\"");
  if (at != std::string::npos) paused.replace(at, 11, "paused=\"Yes\"");
  EXPECT_TRUE(settings == old_settings[USER] || settings == new_settings || settings == paused)
      << "the settings after the cut (" << settings.size() << " bytes):\n" << settings;
  for (int i = 1; i <= OTHERS; ++i) {
    EXPECT_EQ(Sandbox::Read_File(seen + "/app/" + Other(i) + "/.config"), old_settings[Other(i)]);
  }
  printf("[ figures  ] power cut on %s: schedule %s, settings %s\n", fs.name,
         tab == new_tab ? "new" : tab == old_tab ? "old" : tab == between ? "between" : "BROKEN",
         settings == new_settings       ? "new"
         : settings == old_settings[USER] ? "old"
         : settings == paused           ? "new, paused"
                                        : "BROKEN");
}

std::string Fs_Name(const ::testing::TestParamInfo<int>& info) {
  return info.param == 0 ? "Ext4NoAutoDaAlloc" : "Xfs";
}

INSTANTIATE_TEST_SUITE_P(FileSystems, PowerCut, ::testing::Range(0, 2), Fs_Name);

}  // namespace
