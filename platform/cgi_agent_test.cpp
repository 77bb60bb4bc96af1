/*
 * Lays out whole CGI requests in the environment and on standard input, builds an O_CGI_AGENT from
 * them and checks the parameters it reports. A Request must exist before its agent, because the
 * agent reads everything in its constructor. Several tests also look at what is left on standard
 * input afterwards, which shows how much of the body the agent consumed. The cases run from
 * decoding and broken escapes over body handling to the size caps, repeated names, boolean words
 * and the reply header.
 */
#include "cgi_agent.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

// Sets the CGI variables of one request and makes standard input a file
// that holds its body (a file, not a pipe, so that a body of any size can
// be laid out before the agent reads); both are put back afterwards.
class Request {
 public:
  // A null argument leaves its variable unset, which the agent treats differently from an empty
  // one. The length is passed as text and need not match the body, so tests can announce too much,
  // too little or no number at all.
  explicit Request(const char* query, const char* method = "GET", const char* type = nullptr,
                   const char* length = nullptr, const std::string& body = "") {
    Set("QUERY_STRING", query);
    Set("REQUEST_METHOD", method);
    Set("CONTENT_TYPE", type);
    Set("CONTENT_LENGTH", length);
    FILE* file = tmpfile();
    if (file == nullptr) abort();
    int fd = fileno(file);
    // Writing to the descriptor directly leaves nothing in the stream's buffer, so the agent sees
    // the full body once the offset is back at 0.
    if (write(fd, body.data(), body.size()) != (ssize_t)body.size()) abort();
    if (lseek(fd, 0, SEEK_SET) != 0) abort();
    m_saved_stdin = dup(0);
    dup2(fd, 0);
    // Descriptor 0 is a duplicate and keeps the unnamed temporary file alive after this close.
    fclose(file);
  }
  ~Request() {
    dup2(m_saved_stdin, 0);
    close(m_saved_stdin);
    for (const char* name : {"QUERY_STRING", "REQUEST_METHOD", "CONTENT_TYPE", "CONTENT_LENGTH"}) {
      unsetenv(name);
    }
  }
  // What is left unread on standard input.
  std::string Unread() const {
    // Reading goes on from the offset where the agent stopped, and uses the rest up: a second call
    // would return an empty text.
    std::string rest;
    int flags = fcntl(0, F_GETFL);
    fcntl(0, F_SETFL, flags | O_NONBLOCK);
    char buffer[256];
    ssize_t n;
    while ((n = read(0, buffer, sizeof buffer)) > 0) rest.append(buffer, (size_t)n);
    fcntl(0, F_SETFL, flags);
    return rest;
  }

 private:
  static void Set(const char* name, const char* value) {
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  // A duplicate of the real standard input, owned by this object; the destructor puts it back on
  // descriptor 0 and closes it.
  int m_saved_stdin;
};

const char* FORM = "application/x-www-form-urlencoded";

// Expected value, or null for absent.
void Expect_Params(O_CGI_AGENT& agent, const std::map<std::string, const char*>& expected) {
  for (const auto& kv : expected) {
    const char* got = agent.Get_Param(kv.first.c_str());
    if (kv.second == nullptr) {
      EXPECT_EQ(got, nullptr) << kv.first << " is " << got;
    } else {
      // A failed ASSERT leaves this helper only, before the comparison with a null text; the
      // calling test goes on.
      ASSERT_NE(got, nullptr) << kv.first;
      EXPECT_STREQ(got, kv.second) << kv.first;
    }
  }
}

// Besides the escapes (%41 is 4 * 16 + 1 = 65, "A"), this covers a pair with an empty name, which
// is dropped, a second "act", which loses to the first, and the empty pair in "&&".
TEST(CgiAgent, QueryStringIsDecoded) {
  Request request("act=status&name=a+b%20c&path=%2FPublic%2Fph%C3%B6tos&pct=100%25&bare&"
                  "empty=&=orphan&act=second&x%41y=1&amp=%26&plus=%2B&&last=z");
  O_CGI_AGENT agent(0);
  Expect_Params(agent, {{"act", "status"},
                        {"name", "a b c"},
                        {"path", "/Public/ph\xc3\xb6tos"},
                        {"pct", "100%"},
                        {"bare", ""},
                        {"empty", ""},
                        {"", nullptr},
                        {"xAy", "1"},
                        {"amp", "&"},
                        {"plus", "+"},
                        {"last", "z"},
                        {"missing", nullptr}});
  EXPECT_EQ(agent.Get_Param(nullptr), nullptr);
}

TEST(CgiAgent, BrokenEscapesMakeTheParameterAbsent) {
  // A broken value still claims its name, so "a=later" and "d=later" cannot stand in for the first
  // "a" and "d". A broken name, as in "f%zz=1", records nothing. "%4" fails because two digits
  // must follow the percent sign, while %0a is a valid line feed.
  Request request("a=%zz&b=%4&c=%&d=%00&e=x%00y&f%zz=1&%=2&g=%4G&h=ok&a=later&d=later&i=%0a");
  O_CGI_AGENT agent(0);
  Expect_Params(agent, {{"a", nullptr},
                        {"b", nullptr},
                        {"c", nullptr},
                        {"d", nullptr},
                        {"e", nullptr},
                        {"f%zz", nullptr},
                        {"f", nullptr},
                        {"g", nullptr},
                        {"h", "ok"},
                        {"i", "\n"}});
}

TEST(CgiAgent, NoQueryStringMeansNoParameters) {
  Request request(nullptr);
  O_CGI_AGENT agent(0);
  EXPECT_EQ(agent.Get_Param("act"), nullptr);
}

TEST(CgiAgent, PostBodyFollowsTheQueryString) {
  // The query's pairs are added before the body's, so "sync" keeps "q" and the body's "upload" is
  // ignored.
  Request request("act=folder&sync=q", "POST", FORM, "37", "sync=upload&folder=%2FPublic&x=1&y=2");
  O_CGI_AGENT agent(0);
  Expect_Params(agent, {{"act", "folder"}, {"sync", "q"}, {"folder", "/Public"}, {"x", "1"},
                        {"y", "2"}});
}

TEST(CgiAgent, PostBodyIsReadToItsLengthOnly) {
  std::string body = "a=1&b=2";
  // Five bytes are "a=1&b", which turns "b" into a bare name with an empty value. The content type
  // is compared by its beginning, so the charset after it does no harm.
  Request request("", "POST", "application/x-www-form-urlencoded; charset=UTF-8", "5",
                  body + "&c=3");
  O_CGI_AGENT agent(0);
  Expect_Params(agent, {{"a", "1"}, {"b", ""}, {"c", nullptr}});
  EXPECT_EQ(request.Unread(), "=2&c=3");
}

TEST(CgiAgent, RawNulInABodyDropsItsPair) {
  // The length 16 carries both NULs into the string. The first spoils the value of "a", the second
  // the name "b\0c"; the pair after them is still read.
  const std::string body("a=x\0y&b\0c=1&d=ok", 16);
  Request request("", "POST", FORM, "16", body);
  O_CGI_AGENT agent(0);
  Expect_Params(agent, {{"a", nullptr}, {"b", nullptr}, {"d", "ok"}});
}

TEST(CgiAgent, ShortPostBodyGivesWhatArrived) {
  // Only 13 of the announced 1000 bytes exist; the end of the file stops the reading, and the
  // pairs that came are used.
  Request request("", "POST", FORM, "1000", "token=4%2F0Ab");
  O_CGI_AGENT agent(0);
  Expect_Params(agent, {{"token", "4/0Ab"}});
}

TEST(CgiAgent, BodyIsReadOnlyForAUrlEncodedPost) {
  // Each row breaks one condition for reading a body, and the query's "q" must survive it. "-3"
  // needs the check of the first character, since strtoull accepts a minus sign; "3x" fails on the
  // text after the number.
  const struct {
    const char* method;
    const char* type;
    const char* length;
  } cases[] = {
      {"GET", FORM, "3"},
      {"POST", "multipart/form-data; boundary=x", "3"},
      {"POST", nullptr, "3"},
      {"POST", FORM, nullptr},
      {"POST", FORM, "-3"},
      {"POST", FORM, "3x"},
  };
  for (const auto& c : cases) {
    Request request("q=1", c.method, c.type, c.length, "a=b");
    O_CGI_AGENT agent(0);
    EXPECT_EQ(agent.Get_Param("a"), nullptr) << c.method << " " << (c.type ? c.type : "-");
    EXPECT_STREQ(agent.Get_Param("q"), "1");
    EXPECT_EQ(request.Unread(), "a=b");
  }
}

// n pairs "p0=0&p1=1..." from first on.
std::string Pairs(int n, int first = 0) {
  std::string text;
  for (int i = first; i < first + n; ++i) {
    if (!text.empty()) text += '&';
    text += "p" + std::to_string(i) + "=" + std::to_string(i);
  }
  return text;
}

// Up to the caps a request is read whole; past either of them it carries no
// parameters at all, and an over-long body is not read.
TEST(CgiAgent, RequestsOverTheCapsCarryNoParameters) {
  const size_t MAX = CGI_INPUT_MAX;
  const std::string pad = "act=status&pad=";
  const std::string full_body = pad + std::string(MAX - pad.size(), 'x');
  const std::string long_query = pad + std::string(MAX + 1 - pad.size(), 'x');
  // 200,000 names in a body of over 1 MB.
  std::string names;
  for (int i = 0; i < 200000; ++i) names += "n" + std::to_string(i % 1000) + "=&";
  names = "act=status&" + names;
  // The unread field holds the body bytes that must remain on standard input. A refused length
  // leaves all of them there, even one that overflows strtoull, which reports it through errno.
  const struct {
    const char* what;
    std::string query;
    std::string length;  // "" for no body
    std::string body;
    bool carried;
    size_t unread;
  } cases[] = {
      {"body at the cap", "", std::to_string(MAX), full_body, true, 0},
      // The query's own "act" goes too.
      {"body over the cap", "act=status", std::to_string(MAX + 1), full_body + "y", false, MAX + 1},
      {"length past any number", "act=status", "99999999999999999999999", full_body, false, MAX},
      {"200,000 names", "act=status", std::to_string(names.size()), names, false, names.size()},
      {"query at the cap", long_query.substr(0, MAX), "", "", true, 0},
      {"query over the cap", long_query, "", "", false, 0},
  };
  for (const auto& c : cases) {
    // Null leaves CONTENT_LENGTH unset, so the rows about the query have no body to read.
    const char* length = c.length.empty() ? nullptr : c.length.c_str();
    Request request(c.query.c_str(), "POST", FORM, length, c.body);
    O_CGI_AGENT agent(0);
    const char* act = agent.Get_Param("act");
    EXPECT_EQ(act != nullptr && strcmp(act, "status") == 0, c.carried) << c.what;
    EXPECT_EQ(request.Unread().size(), c.unread) << c.what;
  }

  // The cap covers query and body together: 1 + 100 + 155 = 256 pairs are carried, 1 + 100 + 156 =
  // 257 are not.
  const struct {
    int in_query;
    int in_body;
    bool carried;
  } counts[] = {{255, 0, true}, {0, 255, true}, {100, 155, true}, {256, 0, false},
                {100, 156, false}, {0, 256, false}};
  for (const auto& c : counts) {
    // "act" is one pair more; empty pairs between "&&" count for nothing.
    std::string query = "act=status&&" + Pairs(c.in_query);
    // Numbering goes on where the query stopped, so no name repeats and each pair takes an entry
    // of its own.
    std::string body = Pairs(c.in_body, c.in_query) + "&&";
    Request request(query.c_str(), "POST", FORM, std::to_string(body.size()).c_str(), body);
    O_CGI_AGENT agent(0);
    EXPECT_EQ(agent.Get_Param("act") != nullptr, c.carried) << c.in_query << "+" << c.in_body;
    // The last pair shows that a request at the cap was stored to its end, not just its beginning.
    const char* last = agent.Get_Param(("p" + std::to_string(c.in_query + c.in_body - 1)).c_str());
    EXPECT_EQ(last != nullptr, c.carried) << c.in_query << "+" << c.in_body;
  }
}

// Within the caps, every name keeps its first value, however many repeat.
TEST(CgiAgent, FirstOccurrenceWinsAmongManyNames) {
  // 3 rounds of 80 names make 240 pairs, under the cap of 256; repeats count towards it although
  // only 80 are stored.
  std::string query;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 80; ++i) {
      query += "k" + std::to_string(i) + "=" + std::to_string(round) + "&";
    }
  }
  Request request(query.c_str());
  O_CGI_AGENT agent(0);
  for (int i = 0; i < 80; ++i) {
    const char* value = agent.Get_Param(("k" + std::to_string(i)).c_str());
    ASSERT_NE(value, nullptr) << i;
    EXPECT_STREQ(value, "0") << i;
  }
  EXPECT_EQ(agent.Get_Param("k80"), nullptr);
}

TEST(CgiAgent, BooleanParameters) {
  // Case does not matter, but the whole text must match: "yes%20" decodes to "yes" with a trailing
  // space and is refused.
  Request request("t1=true&t2=YES&t3=1&t4=True&f1=false&f2=No&f3=0&n1=&n2=on&n3=2&n4=yes%20");
  O_CGI_AGENT agent(0);
  for (const char* name : {"t1", "t2", "t3", "t4"}) {
    int value = -1;
    EXPECT_EQ(agent.Get_Boolean_Param(name, value), 0) << name;
    EXPECT_EQ(value, 1) << name;
  }
  for (const char* name : {"f1", "f2", "f3"}) {
    int value = -1;
    EXPECT_EQ(agent.Get_Boolean_Param(name, value), 0) << name;
    EXPECT_EQ(value, 0) << name;
  }
  for (const char* name : {"n1", "n2", "n3", "n4", "absent"}) {
    // On failure the caller's variable must stay as it was, so a default set beforehand survives.
    int value = -1;
    EXPECT_NE(agent.Get_Boolean_Param(name, value), 0) << name;
    EXPECT_EQ(value, -1) << name;
  }
}

// The empty line is part of the expected text because it ends the CGI header; whatever is printed
// next belongs to the reply body.
TEST(CgiAgent, ContentTypeHeader) {
  Request request("");
  O_CGI_AGENT agent(0);
  testing::internal::CaptureStdout();
  agent.Print_Content_Type_Header();
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Content-type: application/json; charset=utf-8\n\n");
}

}  // namespace
