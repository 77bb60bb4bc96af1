#include "grow.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

namespace {

struct T_ITEM_ {
  uint32_t key;
  char tag[12];
};

// Growth moves the items by realloc: every item pushed must come back in
// order and intact across many doublings, from the smallest first room.
TEST(Grow, ItemsSurviveEveryGrowthInOrder) {
  T_GROW_<T_ITEM_> items(1);
  for (uint32_t i = 0; i < 5000; ++i) {
    T_ITEM_ item = {i * 7, {}};
    snprintf(item.tag, sizeof item.tag, "n%u", i);
    ASSERT_TRUE(items.Push(item));
  }
  ASSERT_EQ(5000u, items.Size());
  for (uint32_t i = 0; i < 5000; ++i) {
    char tag[12];
    snprintf(tag, sizeof tag, "n%u", i);
    ASSERT_EQ(i * 7, items[i].key);
    ASSERT_STREQ(tag, items[i].tag);
  }
}

// A run of bytes appended at once, larger than the room doubled once, and
// an empty append to an array that holds nothing yet.
TEST(Grow, AppendsRunsOfAnyLength) {
  T_GROW_<char> text(4);
  EXPECT_TRUE(text.Append("", 0));
  EXPECT_EQ(0u, text.Size());
  EXPECT_EQ(nullptr, text.Items()) << "nothing held, nothing taken";
  ASSERT_TRUE(text.Append("abc", 3));
  const char line[] = "a line longer than twice the first room\n";
  ASSERT_TRUE(text.Append(line, sizeof line - 1));
  ASSERT_TRUE(text.Push('!'));
  EXPECT_EQ(std::string("abc") + line + "!", std::string(text.Items(), text.Size()));
}

// A size that would overflow is refused before any memory is asked for, and
// the array stays as it was.
TEST(Grow, AnOverflowingSizeIsRefusedAndChangesNothing) {
  T_GROW_<uint32_t> numbers;
  ASSERT_TRUE(numbers.Push(41));
  ASSERT_TRUE(numbers.Push(42));
  EXPECT_FALSE(numbers.Reserve(SIZE_MAX));
  EXPECT_FALSE(numbers.Reserve(SIZE_MAX / sizeof(uint32_t) - 1));
  uint32_t one = 7;
  EXPECT_FALSE(numbers.Append(&one, SIZE_MAX / sizeof(uint32_t)));
  ASSERT_EQ(2u, numbers.Size());
  EXPECT_EQ(41u, numbers[0]);
  EXPECT_EQ(42u, numbers[1]);
  EXPECT_TRUE(numbers.Push(43));
  EXPECT_EQ(43u, numbers[2]);
}

}  // namespace
