/*
 * Tries names on both sides of the rules: 128 characters pass and 129 fail, "..." is an ordinary
 * name while ".." is refused, and so is null.
 */
#include "user_name.h"

#include <gtest/gtest.h>

#include <string>

TEST(UserName, OnlyNamesOfOneEntryDirectlyInsideTheEtcFolder) {
  EXPECT_TRUE(Is_User_Name_Usable("alice"));
  EXPECT_TRUE(Is_User_Name_Usable("a%b&c"));
  EXPECT_TRUE(Is_User_Name_Usable("..."));
  EXPECT_TRUE(Is_User_Name_Usable(std::string(128, 'u').c_str()));
  for (const char* bad : {"", ".", "..", "a/b", "/", "../x", "-rf"}) {
    EXPECT_FALSE(Is_User_Name_Usable(bad)) << bad;
  }
  EXPECT_FALSE(Is_User_Name_Usable(std::string(129, 'u').c_str()));
  EXPECT_FALSE(Is_User_Name_Usable(nullptr));
}
