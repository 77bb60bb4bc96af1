#include "remove_tree.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace {

class RemoveTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vellora-remove-tree-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base = tmpl;
    dir = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
  }
  void TearDown() override {
    close(dir);
    std::string cmd = "rm -rf '" + base + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  void File(const std::string& rel) {
    int fd = open((base + "/" + rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "x", 1), 1);
    close(fd);
  }
  void Dir(const std::string& rel) { ASSERT_EQ(mkdir((base + "/" + rel).c_str(), 0700), 0); }
  bool There(const std::string& rel) {
    struct stat st;
    return lstat((base + "/" + rel).c_str(), &st) == 0;
  }
  std::string base;
  int dir = -1;
};

// Links (to a folder and to a file outside), a FIFO and nested folders go;
// what the links name stays whole.
TEST_F(RemoveTree, RemovesEverythingAndNothingThatALinkNames) {
  Dir("outside");
  File("outside/keep");
  Dir("t");
  Dir("t/a");
  Dir("t/a/b");
  File("t/a/b/f");
  File("t/g");
  ASSERT_EQ(mkfifo((base + "/t/fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink((base + "/outside").c_str(), (base + "/t/a/to_dir").c_str()), 0);
  ASSERT_EQ(symlink((base + "/outside/keep").c_str(), (base + "/t/to_file").c_str()), 0);
  EXPECT_EQ(Remove_Tree_At(dir, "t"), 0);
  EXPECT_FALSE(There("t"));
  EXPECT_TRUE(There("outside/keep"));
}

// A link in the tree's own place is removed as the link.
TEST_F(RemoveTree, TopThatIsALinkGoesAsTheLink) {
  Dir("outside");
  File("outside/keep");
  ASSERT_EQ(symlink((base + "/outside").c_str(), (base + "/t").c_str()), 0);
  EXPECT_EQ(Remove_Tree_At(dir, "t"), 0);
  EXPECT_FALSE(There("t"));
  EXPECT_TRUE(There("outside/keep"));
}

TEST_F(RemoveTree, MissingEntryIsGoneAndBadNamesRemoveNothing) {
  EXPECT_EQ(Remove_Tree_At(dir, "nothing"), 0);
  for (const char* name : {"", ".", "..", "a/b"}) EXPECT_EQ(Remove_Tree_At(dir, name), -1) << name;
}

// Deeper than the descriptors held at once: the rest goes in a child.
TEST_F(RemoveTree, TreeDeeperThanTheDescriptorBound) {
  std::string rel = "t";
  Dir(rel);
  for (int i = 0; i < 3 * REMOVE_TREE_MAX_DEPTH; ++i) {
    rel += "/d";
    Dir(rel);
    if (i % 10 == 0) File(rel + "/f");
  }
  EXPECT_EQ(Remove_Tree_At(dir, "t"), 0);
  EXPECT_FALSE(There("t"));
}

// A folder of another account inside the tree was not made there by the
// tree's owner: it is left, and the removal says so.
TEST_F(RemoveTree, FolderOfAnotherAccountIsNotEntered) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  Dir("t");
  Dir("t/foreign");
  File("t/foreign/keep");
  ASSERT_EQ(chown((base + "/t/foreign").c_str(), 65534, 65534), 0);
  EXPECT_EQ(Remove_Tree_At(dir, "t"), -1);
  EXPECT_TRUE(There("t/foreign/keep"));
}

}  // namespace
