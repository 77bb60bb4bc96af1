/*
 * Checks the file operations against real files, links and folders made in test folders and below
 * the sandbox volume. Outputs are preset to values that a correct answer would not give, which
 * tells a stored result from one left alone. The path tests add shares to the common volume, while
 * the others work in folders of their own.
 */
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform.h"
#include "test_support.h"

namespace {

TEST(Files, TypeTestsTellWhatIsThere) {
  std::string folder = Test_Folder("types");
  std::string file = folder + "/file";
  std::string fifo = folder + "/fifo";
  Sandbox::Write_File(file, "x");
  // A fifo is neither folder nor regular file, so both tests must answer -1 for it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(symlink(folder.c_str(), (folder + "/link").c_str()), 0);
  // A single name of 300 characters is over the usual limit of 255, so stat fails with something
  // other than ENOENT or ENOTDIR and the answer is -3.
  const std::string too_long = folder + "/" + std::string(300, 'n');
  const struct {
    std::string path;
    int folder;
    int regular;
  } cases[] = {
      {folder, 1, -1},
      {folder + "/link", 1, -1},  // a link is judged by what it names
      {file, -1, 1},
      {fifo, -1, -1},
      {folder + "/missing", -2, -2},
      {file + "/below", -2, -2},  // below a file: nothing there either
      {too_long, -3, -3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Is_Folder(c.path.c_str()), c.folder) << c.path;
    EXPECT_EQ(Is_Regular_File(c.path.c_str()), c.regular) << c.path;
    EXPECT_EQ(Check_File(c.path.c_str()), c.regular == 1 ? 1 : 0) << c.path;
    // 7 is neither answer, so Check_Folder must store one. It succeeds even when nothing is there;
    // only a null path makes it fail.
    int exists = 7;
    EXPECT_EQ(Check_Folder(c.path.c_str(), &exists), 0) << c.path;
    EXPECT_EQ(exists, c.folder == 1 ? 1 : 0) << c.path;
  }
  int exists = 7;
  EXPECT_EQ(Check_Folder(nullptr, &exists), -1);
}

TEST(Files, ShareSpaceMapsBeneathTheVolume) {
  const Sandbox& root = Test_Root();
  Sandbox::Make_Dirs(root.Volume() + "/Media");
  // A regular file at the place of a share: the name exists, but Is_Folder does not answer 1, so
  // it must not resolve.
  Sandbox::Write_File(root.Volume() + "/Plainfile", "x");
  const struct {
    const char* share_path;
    const char* tail;  // null: does not resolve
  } cases[] = {
      {"/Public", "/Public"},
      {"/Public/", "/Public/"},
      {"/Public/photos/2024", "/Public/photos/2024"},  // sub-folders need not exist
      {"/Public//photos", "/Public//photos"},
      {"/Media/a b/%s", "/Media/a b/%s"},
      {"/Public/.hidden/..x", "/Public/.hidden/..x"},
      {"Public", nullptr},
      {"", nullptr},
      {"/", nullptr},
      {"//Public", nullptr},
      {"/Missing", nullptr},
      {"/Missing/photos", nullptr},
      {"/Plainfile", nullptr},
      {"/..", nullptr},
      {"/.", nullptr},
      {"/../etc", nullptr},
      {"/Public/..", nullptr},
      {"/Public/../Media", nullptr},
      {"/Public/./photos", nullptr},
      {"/Public/photos/..", nullptr},
  };
  for (const auto& c : cases) {
    char* phy = nullptr;
    int rc = Get_Phy_Path(c.share_path, &phy);
    if (c.tail == nullptr) {
      EXPECT_NE(rc, 0) << c.share_path;
    } else {
      ASSERT_EQ(rc, 0) << c.share_path;
      ASSERT_NE(phy, nullptr);
      // The share path is appended as given: doubled and trailing slashes stay, and "%s" is plain
      // text, not a directive.
      EXPECT_EQ(std::string(phy), root.Volume() + c.tail);
    }
  }
  char* phy = nullptr;
  EXPECT_NE(Get_Phy_Path(nullptr, &phy), 0);
  EXPECT_NE(Get_Phy_Path("/Public", nullptr), 0);
}

TEST(Files, PhysicalPathsStayValidAndNeverShortened) {
  const Sandbox& root = Test_Root();
  char* first = nullptr;
  char* second = nullptr;
  ASSERT_EQ(Get_Phy_Path("/Public/a", &first), 0);
  ASSERT_EQ(Get_Phy_Path("/Public/b", &second), 0);
  // Compared only after the second call: a buffer reused between calls would now read "/Public/b"
  // here.
  EXPECT_EQ(std::string(first), root.Volume() + "/Public/a");
  EXPECT_EQ(std::string(second), root.Volume() + "/Public/b");

  std::string prefix = root.Volume();
  // The 8 is the length of "/Public/", so volume, share and padding make exactly 4095 characters.
  // The long name need not exist, since only the share folder is examined.
  std::string fits = "/Public/" + std::string(4095 - prefix.size() - 8, 'x');
  char* phy = nullptr;
  ASSERT_EQ(Get_Phy_Path(fits.c_str(), &phy), 0);
  EXPECT_EQ(strlen(phy), 4095u);
  std::string over = fits + "x";
  // Starts as a valid pointer to show that a failed call leaves the caller's pointer as it was.
  char* untouched = first;
  EXPECT_NE(Get_Phy_Path(over.c_str(), &untouched), 0);
  EXPECT_EQ(untouched, first);
}

TEST(Files, RemoveFileTakesMissingFilesCalmly) {
  std::string folder = Test_Folder("remove");
  std::string file = folder + "/f";
  Sandbox::Write_File(file, "x");
  EXPECT_EQ(Remove_File(file.c_str()), 0);
  EXPECT_FALSE(Sandbox::Exists(file));
  EXPECT_EQ(Remove_File(file.c_str()), 0);
  // unlink refuses a folder with an error other than ENOENT, so this is a failure and the folder
  // stays.
  EXPECT_NE(Remove_File(folder.c_str()), 0);
  EXPECT_EQ(Is_Folder(folder.c_str()), 1);
}

TEST(Files, FileSizeReachesPastFourGiB) {
  std::string folder = Test_Folder("size");
  std::string file = folder + "/sparse";
  // Sparse files. 2.5 GiB is negative in a signed 32-bit size; 5 GiB wraps
  // to a small positive one in any 32-bit size.
  for (int64_t want : {(INT64_C(5) << 29) + 1, (INT64_C(5) << 30) + 3}) {
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data. The sizes are 2684354561, which a signed 32-bit value
    // would show as -1610612735, and 5368709123, which would wrap to 1073741827.
    ASSERT_EQ(ftruncate(fd, (off_t)want), 0);
    close(fd);
    int64_t size = 0;
    EXPECT_EQ(Get_File_Size(file.c_str(), &size), 0);
    EXPECT_EQ(size, want);
  }

  // The 99 must go: Get_File_Size stores 0 before it calls stat, so a missing file leaves 0
  // behind.
  int64_t size = 99;
  Get_File_Size((folder + "/missing").c_str(), &size);
  EXPECT_EQ(size, 0);
}

// A share may hold files dated past January 2038 (a camera with a wrong
// clock, a copy from elsewhere); a 32-bit time_t makes stat fail on them.
TEST(Files, FilesDatedPast2038AreThere) {
  std::string folder = Test_Folder("dated") + "/2100";
  std::string file = folder + "/f";
  Sandbox::Make_Dirs(folder);
  Sandbox::Write_File(file, "12345");
  // Dated by another program, as whatever copies files onto a share would.
  std::string touch = "touch -d @4102444800 '" + file + "' '" + folder + "'";
  // 4102444800 is the start of 2100 in UTC, beyond the 32-bit limit of 2147483647. The dates are
  // set after the file is written, because creating it would give the folder a current date again.
  ASSERT_EQ(system(touch.c_str()), 0);
  EXPECT_EQ(Is_Folder(folder.c_str()), 1);
  EXPECT_EQ(Is_Regular_File(file.c_str()), 1);
  int64_t size = 0;
  EXPECT_EQ(Get_File_Size(file.c_str(), &size), 0);
  EXPECT_EQ(size, 5);
}

}  // namespace
