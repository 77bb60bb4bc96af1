#include "volume_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "paths.h"

namespace {

// The volume dir is fixed on first use: one sandbox root for this program,
// its volume dir reached through a link, as the appliance's may be.
//   <root>/disk/Public/photos/a.jpg
//   <root>/volume1 -> disk
//   <root>/disk/Public/away -> <root>/outside
//   <root>/disk/Public/photos/b.jpg -> <root>/outside/b.jpg
//   <root>/disk/Linked -> <root>/data/linked        (a share that is a link)
//   <root>/data/linked/sub/, <root>/data/linked/away -> <root>/outside
//   <root>/disk/Dangling -> <root>/data/missing, <root>/disk/File -> <root>/outside/b.jpg
class VolumeFolder : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vellora-volume-XXXXXX";
    s_root = mkdtemp(tmpl);
    setenv("VELLORA_ROOT", s_root.c_str(), 1);
    for (const char* dir : {"/disk", "/disk/Public", "/disk/Public/photos", "/outside",
                            "/volume10", "/data", "/data/linked", "/data/linked/sub"}) {
      mkdir((s_root + dir).c_str(), 0755);
    }
    close(creat((s_root + "/disk/Public/photos/a.jpg").c_str(), 0644));
    close(creat((s_root + "/outside/b.jpg").c_str(), 0644));
    symlink("disk", (s_root + "/volume1").c_str());
    symlink((s_root + "/outside").c_str(), (s_root + "/disk/Public/away").c_str());
    symlink((s_root + "/outside/b.jpg").c_str(), (s_root + "/disk/Public/photos/b.jpg").c_str());
    symlink((s_root + "/data/linked").c_str(), (s_root + "/disk/Linked").c_str());
    symlink((s_root + "/outside").c_str(), (s_root + "/data/linked/away").c_str());
    symlink((s_root + "/data/missing").c_str(), (s_root + "/disk/Dangling").c_str());
    symlink((s_root + "/outside/b.jpg").c_str(), (s_root + "/disk/File").c_str());
  }
  static void TearDownTestSuite() {
    std::string rm = "rm -rf '" + s_root + "'";
    EXPECT_EQ(0, system(rm.c_str()));
  }

  // The folder the descriptor is open on, as an inode to compare.
  static ino_t Inode(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
  }
  static ino_t Inode(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  static std::string s_root;
};

std::string VolumeFolder::s_root;

TEST_F(VolumeFolder, OpensOnlyRealFoldersBelowTheVolumeDir) {
  const std::string volume = Volume_Dir();
  ASSERT_EQ(s_root + "/volume1", volume);
  const struct {
    std::string path;
    const char* folder;  // below <root>; null: refused
  } cases[] = {
      // The share's own entry is resolved; nothing below it is.
      {volume + "/Linked", "/data/linked"},
      {volume + "/Linked/", "/data/linked"},
      {volume + "/Linked/sub", "/data/linked/sub"},
      {volume + "/Linked/away", nullptr},
      {volume + "/Linked/away/x", nullptr},
      {volume + "/Dangling", nullptr},
      {volume + "/File", nullptr},
      {volume, "/disk"},
      {volume + "/Public/photos", "/disk/Public/photos"},
      {volume + "//Public/./photos/", "/disk/Public/photos"},
      {volume + "/Public/photos/..", nullptr},
      {volume + "/Public/../Public", nullptr},
      {volume + "/Public/away", nullptr},
      {volume + "/Public/away/x", nullptr},
      {volume + "/Public/photos/a.jpg", nullptr},
      {volume + "/Public/missing", nullptr},
      {volume + "0", nullptr},
      {s_root + "/outside", nullptr},
      {"Public", nullptr},
  };
  for (const auto& c : cases) {
    int fd = Open_Volume_Folder(c.path.c_str(), c.path.size());
    if (c.folder == nullptr) {
      EXPECT_EQ(-1, fd) << c.path;
    } else {
      EXPECT_EQ(Inode(s_root + c.folder), Inode(fd)) << c.path;
    }
    if (fd >= 0) close(fd);
  }
  // Only the first len bytes count.
  std::string path = volume + "/Public/photos/a.jpg";
  int fd = Open_Volume_Folder(path.c_str(), path.size() - 13);
  EXPECT_EQ(Inode(s_root + "/disk/Public"), Inode(fd));
  if (fd >= 0) close(fd);
}

TEST_F(VolumeFolder, ParentOfAFileAndItsName) {
  const std::string volume = Volume_Dir();
  const struct {
    std::string path;
    const char* name;  // null: refused
  } cases[] = {
      {volume + "/Public/photos/a.jpg", "a.jpg"},
      {volume + "/Public/photos/b.jpg", "b.jpg"},  // a link is named, not followed
      {volume + "/Public/away/b.jpg", nullptr},
      {volume + "/Public/photos/", nullptr},
      {volume + "/Public/photos/.", nullptr},
      {volume + "/Public/photos/..", nullptr},
      {volume + "/Linked/sub/c.jpg", "c.jpg"},
      {volume + "/Linked/away/b.jpg", nullptr},
      {"a.jpg", nullptr},
  };
  for (const auto& c : cases) {
    const char* name = nullptr;
    int fd = Open_Volume_Parent(c.path.c_str(), &name);
    if (c.name == nullptr) {
      EXPECT_EQ(-1, fd) << c.path;
      continue;
    }
    ASSERT_GE(fd, 0) << c.path;
    EXPECT_STREQ(c.name, name);
    const std::string parent = c.path.substr(0, c.path.rfind('/'));
    const std::string real = parent.find("/Linked/") != std::string::npos ? s_root + "/data/linked/sub"
                                                                          : s_root + "/disk/Public/photos";
    EXPECT_EQ(Inode(real), Inode(fd)) << c.path;
    close(fd);
  }
}

}  // namespace
