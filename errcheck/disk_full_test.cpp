/*
 * Pins down the results of the disk-full helpers at their edges. Tables put accepted and refused
 * spellings side by side, while single assertions sit on both sides of a limit, such as the
 * longest path that fits and the one a character longer. The path tests first unset VELLORA_ROOT,
 * which belongs to the whole process, so that their expected paths can begin at /volume1.
 */
#include "disk_full.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace {

TEST(ShareName, FirstComponentOfTheFolder) {
  const struct {
    const char* folder;
    const char* share;
  } cases[] = {
      {"/Public/photos", "Public"}, {"/Public", "Public"}, {"/Public/", "Public"},
      {"", ""},                     {"/", ""},            {"//Public", ""},
      {"Public/x", "Public"},
  };
  for (const auto& c : cases) {
    char out[SETTING_BUF_SIZE];
    Share_Name_Of(c.folder, out, sizeof out);
    EXPECT_STREQ(c.share, out) << c.folder;
  }
  // "Public" needs seven bytes with its terminator; four must give an empty name, since a cut
  // "Pub" could name another share.
  char small[4];
  Share_Name_Of("/Public", small, sizeof small);
  EXPECT_STREQ("", small);
}

// Only a file that lies inside the sync folder, by its spelling, is ever
// measured or deleted.
TEST(PartialFilePath, OnlyInsideTheSyncFolder) {
  unsetenv("VELLORA_ROOT");
  const struct {
    const char* folder;
    const char* relative;
    const char* path;  // null: no file
  } cases[] = {
      {"/Public", "/photos/a.jpg", "/volume1/Public/photos/a.jpg"},
      {"/Public/photos", "/a.jpg", "/volume1/Public/photos/a.jpg"},
      {"/Public/", "a.jpg", "/volume1/Public/a.jpg"},
      {"/Public", "/..hidden", "/volume1/Public/..hidden"},
      {"/Public", "/./a", "/volume1/Public/./a"},
      {"/Public", "/../x", nullptr},
      {"/Public", "/a/../../x", nullptr},
      {"/Public", "/a/..", nullptr},
      {"/Public/..", "/x", nullptr},
      {"/../etc", "/passwd", nullptr},
      {"/..", "/etc/passwd", nullptr},
      {"/.", "/x", nullptr},
      {"", "/x", nullptr},
      {"/", "/x", nullptr},
      {"//Public", "/x", nullptr},
      {"Public", "/x", nullptr},
      {"/Public", "", nullptr},
      {"/Public", "/", nullptr},
      {"/Public", "/./", nullptr},
      {"/Public", "hotos/a.jpg", nullptr},
  };
  // The separator may come from either part. The last row has none: joined as it stands it would
  // give /volume1/Publichotos/a.jpg, which lies in a different share.
  for (const auto& c : cases) {
    T_LINE_ path;
    bool found = Partial_File_Path(c.folder, c.relative, path);
    EXPECT_EQ(c.path != nullptr, found) << c.folder << " + " << c.relative;
    EXPECT_STREQ(c.path != nullptr ? c.path : "", path.Text()) << c.folder << " + " << c.relative;
  }
  T_LINE_ path;
  EXPECT_FALSE(Partial_File_Path("/Public", nullptr, path));
}

TEST(PartialFilePath, NothingShortened) {
  unsetenv("VELLORA_ROOT");
  T_LINE_ path;
  // A folder that fills its 128-byte buffer may be the cut front of a longer one.
  std::string folder = "/Public/" + std::string(SETTING_BUF_SIZE - 1 - 8, 'f');
  EXPECT_FALSE(Partial_File_Path(folder.c_str(), "/a", path));
  folder.pop_back();
  EXPECT_TRUE(Partial_File_Path(folder.c_str(), "/a", path));
  std::string relative = "/" + std::string(4095 - 8 - 7 - 1, 'r');
  // "/volume1" is 8 characters, "/Public" 7 and relative 4080, which makes exactly 4095.
  EXPECT_TRUE(Partial_File_Path("/Public", relative.c_str(), path));
  EXPECT_EQ(4095u, path.Length());
  relative += "r";
  EXPECT_FALSE(Partial_File_Path("/Public", relative.c_str(), path));
  // path still held the 4095 characters of the accepted call, so this shows that a refusal clears
  // an earlier result.
  EXPECT_STREQ("", path.Text());
}

TEST(StoredSize, ReadLikeADecimalNumber) {
  const struct {
    const char* text;
    int64_t size;
  } cases[] = {
      {"123", 123},
      {"  42x", 42},
      {"\t9", 9},
      {"-7", -7},
      {"+8", 8},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {"0x10", 0},
      {"5368709120", 5368709120LL},
      {"99999999999999999999", INT64_MAX},
      {"-99999999999999999999", INT64_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(c.size, Size_From_Text(c.text)) << c.text;
}

TEST(FreeSpace, SizePlusMarginNotBelowTheFreeBytesIsShort) {
  const int64_t gib5 = 5LL << 30;
  // Equality counts as short: 0 plus the margin is exactly the free space.
  EXPECT_TRUE(Is_Space_Short(0, SIZE_MARGIN));
  EXPECT_FALSE(Is_Space_Short(0, SIZE_MARGIN + 1));
  EXPECT_TRUE(Is_Space_Short(gib5, gib5 + SIZE_MARGIN));
  EXPECT_FALSE(Is_Space_Short(gib5, gib5 + SIZE_MARGIN + 1));
  // Cut to 32 bits, 5 GiB would be 1 GiB and fit into 2 GiB.
  EXPECT_TRUE(Is_Space_Short(gib5, 2LL << 30));
  EXPECT_TRUE(Is_Space_Short(INT64_MAX, INT64_MAX));
  EXPECT_FALSE(Is_Space_Short(-2 * SIZE_MARGIN, 0));
  // Taking the margin off the free bytes instead of adding it to the size would overflow here.
  EXPECT_TRUE(Is_Space_Short(INT64_MIN, INT64_MIN));
}

}  // namespace
