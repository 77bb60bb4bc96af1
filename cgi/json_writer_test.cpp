#include "json_writer.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform.h"

namespace {

struct T_CASE_ {
  std::string in;
  std::string decoded;  // what a JSON reader must give back, as UTF-8
};

// Invalid UTF-8 comes back as one Latin-1 character per byte.
const T_CASE_ CASES[] = {
    {"", ""},
    {"say \"hi\"", "say \"hi\""},
    {"C:\\dir\\", "C:\\dir\\"},
    {"100% %s %d", "100% %s %d"},
    {"a\nb\rc\td\be\ff", "a\nb\rc\td\be\ff"},
    {"\x01\x1f\x7f", "\x01\x1f\x7f"},
    {"</script>", "</script>"},
    {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
    {"\xe2\x80\xa8|\xe2\x80\xa9", "\xe2\x80\xa8|\xe2\x80\xa9"},
    {"\xff", "\xc3\xbf"},
    {"\xc3", "\xc3\x83"},                                      // cut short at the end
    {"\xe2\x82x", "\xc3\xa2\xc2\x82x"},                        // cut short before ASCII
    {"\xc0\xaf", "\xc3\x80\xc2\xaf"},                          // overlong "/"
    {"\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80"},              // UTF-16 surrogate
    {"\xf4\x90\x80\x80", "\xc3\xb4\xc2\x90\xc2\x80\xc2\x80"},  // past U+10FFFF
    {"\x80" "a", "\xc2\x80" "a"},                              // stray continuation
    {std::string("a\0b", 3), std::string("a\0b", 3)},          // a NUL inside a log
    {std::string(70000, 'x') + "\"", std::string(70000, 'x') + "\""},
};

// How the platform's builder writes the string as a member's value.
std::string Builder_String(const std::string& in) {
  T_JSON_* json = Json_Dict_Init();
  Json_Dict_Add_Str(json, "k", in.c_str());
  std::string text = Json_To_String(json);
  Json_Free(json);
  const std::string head = "{ \"k\": ";
  return text.substr(head.size(), text.size() - head.size() - 2);
}

std::string Writer_String(const std::string& in) {
  T_JSON_WRITER_ w;
  w.Str(in.data(), in.size());
  return w.Text();
}

std::string Hex(const std::string& bytes) {
  static const char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += {DIGITS[c >> 4], DIGITS[c & 15]};
  return out;
}

// Python's strict reader: the text must be UTF-8, and each string of
// "strings" is printed back as the hex of its UTF-8 bytes (a lone surrogate
// cannot be encoded and fails the run), then "rest" as compact JSON.
std::string Read_With_Python(const std::string& text, int* status) {
  char path[] = "/tmp/json_writer_test.XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "";
  bool written = write(fd, text.data(), text.size()) == (ssize_t)text.size();
  close(fd);
  std::string out;
  if (written) {
    std::string command =
        "python3 -c 'import json, sys\n"
        "d = json.loads(sys.stdin.buffer.read().decode(\"utf-8\"))\n"
        "print(\" \".join(s.encode(\"utf-8\").hex() for s in d[\"strings\"]))\n"
        "print(json.dumps(d[\"rest\"], separators=(\",\", \":\")))' <" +
        std::string(path);
    FILE* p = popen(command.c_str(), "r");
    if (p != nullptr) {
      char buf[65536];
      for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      *status = pclose(p);
    }
  }
  unlink(path);
  return out;
}

TEST(JsonWriter, StringsAreWrittenAsThePlatformBuilderWritesThem) {
  for (const T_CASE_& c : CASES) {
    if (c.in.find('\0') != std::string::npos) continue;  // the builder takes C texts
    EXPECT_EQ(Writer_String(c.in), Builder_String(c.in)) << Hex(c.in);
  }
  // A NUL is a control character like any other.
  EXPECT_EQ(Writer_String(std::string("a\0b", 3)), "\"a\\u0000b\"");
  // The text form alone stops at its NUL; null is the empty string.
  T_JSON_WRITER_ w;
  w.Begin_Array();
  w.Str("a\0b");
  w.Str(nullptr);
  w.End_Array();
  EXPECT_EQ(w.Text(), "[\"a\", \"\"]");
}

TEST(JsonWriter, APythonReaderGetsBackEveryStringAndValue) {
  T_JSON_WRITER_ w;
  w.Begin_Object();
  w.Key("strings");
  w.Begin_Array();
  std::string expected;
  for (const T_CASE_& c : CASES) {
    w.Str(c.in.data(), c.in.size());
    expected += (&c == CASES ? "" : " ") + Hex(c.decoded);
  }
  w.End_Array();
  w.Key("rest");
  w.Begin_Object();
  w.Key("empty_object");
  w.Begin_Object();
  w.End_Object();
  w.Key("empty_array");
  w.Begin_Array();
  w.End_Array();
  w.Key("ints");
  w.Begin_Array();
  for (int64_t v : {INT64_MIN, INT64_MAX, (int64_t)0, (int64_t)-1, (int64_t)1766000000}) w.Int(v);
  w.End_Array();
  w.Key("objects");
  w.Begin_Array();
  for (int i = 0; i < 2; ++i) {
    w.Begin_Object();
    w.Bool_Member("b", i == 0);
    w.Int_Member("n", i);
    w.End_Object();
  }
  w.End_Array();
  // A key of any bytes, as strings are.
  w.Str_Member("k\"\n\xff", "v");
  w.End_Object();
  w.End_Object();

  int status = -1;
  std::string out = Read_With_Python(w.Text(), &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(out, expected + "\n" +
                     "{\"empty_object\":{},\"empty_array\":[],"
                     "\"ints\":[-9223372036854775808,9223372036854775807,0,-1,1766000000],"
                     "\"objects\":[{\"b\":true,\"n\":0},{\"b\":false,\"n\":1}],"
                     "\"k\\\"\\n\\u00ff\":\"v\"}\n");
}

// The spacing is the builder's, so that a reply moved from the builder to
// the writer stays the same text.
TEST(JsonWriter, LayoutIsTheBuilders) {
  T_JSON_WRITER_ empty;
  empty.Begin_Object();
  empty.End_Object();
  T_JSON_* json = Json_Dict_Init();
  EXPECT_EQ(empty.Text(), Json_To_String(json));

  T_JSON_WRITER_ w;
  w.Begin_Object();
  w.Bool_Member("success", true);
  w.Str_Member("path", "/");
  Json_Dict_Add_Bool(json, "success", 1);
  Json_Dict_Add_Str(json, "path", "/");
  Json_Dict_Add_Int(json, "n", -5);
  w.Int_Member("n", -5);
  w.Key("folders");
  w.Begin_Array();
  w.Str("a");
  w.Str("b");
  w.End_Array();
  w.Key("none");
  w.Begin_Array();
  w.End_Array();
  w.End_Object();
  std::string builder = Json_To_String(json);
  Json_Free(json);
  EXPECT_EQ(w.Text(), builder.substr(0, builder.size() - 2) +
                          ", \"folders\": [\"a\", \"b\"], \"none\": [] }");
}

}  // namespace
