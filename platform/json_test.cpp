/*
 * Builds objects through the Json_Dict functions and compares the whole text, blanks included.
 * Between them the tests cover member order, escaping of keys and values, and null arguments. Each
 * object is released with Json_Free, which also ends the life of its text.
 */
#include <string>

#include <gtest/gtest.h>

#include "platform.h"

namespace {

std::string Str_Object(const char* key, const char* value) {
  T_JSON_* json = Json_Dict_Init();
  Json_Dict_Add_Str(json, key, value);
  // Copied into a string before Json_Free releases the buffer it points to.
  std::string text = Json_To_String(json);
  Json_Free(json);
  return text;
}

TEST(Json, MembersKeepTheirOrder) {
  T_JSON_* json = Json_Dict_Init();
  EXPECT_STREQ(Json_To_String(json), "{ }");
  Json_Dict_Add_Bool(json, "success", 1);
  // The smallest int32_t, written as a subtraction because 2147483648 does not fit an int.
  Json_Dict_Add_Int(json, "err_msg", -2147483647 - 1);
  Json_Dict_Add_Str(json, "status", "idle");
  Json_Dict_Add_Bool(json, "paused", 0);
  EXPECT_STREQ(Json_To_String(json),
               "{ \"success\": true, \"err_msg\": -2147483648, \"status\": \"idle\", "
               "\"paused\": false }");
  // Taking the text does not end the object.
  Json_Dict_Add_Int(json, "n", 5009);
  // The new member overwrites the " }" that the earlier call wrote past the counted length.
  EXPECT_STREQ(Json_To_String(json),
               "{ \"success\": true, \"err_msg\": -2147483648, \"status\": \"idle\", "
               "\"paused\": false, \"n\": 5009 }");
  Json_Free(json);
}

TEST(Json, EveryByteStringBecomesValidJson) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "\"\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "\"C:\\\\dir\\\\\""},
      {"100% %s %d", "\"100% %s %d\""},
      {"a\nb\rc\td\be\ff", "\"a\\nb\\rc\\td\\be\\ff\""},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\\u007f\""},
      {"</script>", "\"</script>\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", "\"\\u2028|\\u2029\""},
      {"\xff", "\"\\u00ff\""},
      {"\xc3", "\"\\u00c3\""},                                // cut short at the end
      {"\xe2\x82x", "\"\\u00e2\\u0082x\""},                  // cut short before ASCII
      {"\xc0\xaf", "\"\\u00c0\\u00af\""},                    // overlong "/"
      {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},         // UTF-16 surrogate
      {"\xf4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},  // past U+10FFFF
      {"\x80" "a", "\"\\u0080a\""},                          // stray continuation
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Str_Object("k", c.in), std::string("{ \"k\": ") + c.out + " }") << c.in;
  }
  // Keys go through the same escaping as values.
  EXPECT_EQ(Str_Object("a\"b\n", "v"), "{ \"a\\\"b\\n\": \"v\" }");
}

TEST(Json, NullHandleAndNullTextsAreHarmless) {
  Json_Dict_Add_Str(nullptr, "k", "v");
  EXPECT_STREQ(Json_To_String(nullptr), "{ }");
  Json_Free(nullptr);
  EXPECT_EQ(Str_Object("k", nullptr), "{ \"k\": \"\" }");
}

}  // namespace
