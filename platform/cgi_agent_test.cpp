#include "cgi_agent.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

// Sets the CGI variables of one request and, for a body, makes standard
// input a pipe that holds it; both are put back afterwards.
class Request {
 public:
  explicit Request(const char* query, const char* method = "GET", const char* type = nullptr,
                   const char* length = nullptr, const std::string& body = "") {
    Set("QUERY_STRING", query);
    Set("REQUEST_METHOD", method);
    Set("CONTENT_TYPE", type);
    Set("CONTENT_LENGTH", length);
    int fds[2];
    if (pipe(fds) != 0) abort();
    if (write(fds[1], body.data(), body.size()) != (ssize_t)body.size()) abort();
    close(fds[1]);
    m_saved_stdin = dup(0);
    dup2(fds[0], 0);
    close(fds[0]);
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
      ASSERT_NE(got, nullptr) << kv.first;
      EXPECT_STREQ(got, kv.second) << kv.first;
    }
  }
}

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
  Request request("act=folder&sync=q", "POST", FORM, "37", "sync=upload&folder=%2FPublic&x=1&y=2");
  O_CGI_AGENT agent(0);
  Expect_Params(agent, {{"act", "folder"}, {"sync", "q"}, {"folder", "/Public"}, {"x", "1"},
                        {"y", "2"}});
}

TEST(CgiAgent, PostBodyIsReadToItsLengthOnly) {
  std::string body = "a=1&b=2";
  Request request("", "POST", "application/x-www-form-urlencoded; charset=UTF-8", "5",
                  body + "&c=3");
  O_CGI_AGENT agent(0);
  Expect_Params(agent, {{"a", "1"}, {"b", ""}, {"c", nullptr}});
  EXPECT_EQ(request.Unread(), "=2&c=3");
}

TEST(CgiAgent, RawNulInABodyDropsItsPair) {
  const std::string body("a=x\0y&b\0c=1&d=ok", 16);
  Request request("", "POST", FORM, "16", body);
  O_CGI_AGENT agent(0);
  Expect_Params(agent, {{"a", nullptr}, {"b", nullptr}, {"d", "ok"}});
}

TEST(CgiAgent, ShortPostBodyGivesWhatArrived) {
  Request request("", "POST", FORM, "1000", "token=4%2F0Ab");
  O_CGI_AGENT agent(0);
  Expect_Params(agent, {{"token", "4/0Ab"}});
}

TEST(CgiAgent, BodyIsReadOnlyForAUrlEncodedPost) {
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

TEST(CgiAgent, BooleanParameters) {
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
    int value = -1;
    EXPECT_NE(agent.Get_Boolean_Param(name, value), 0) << name;
    EXPECT_EQ(value, -1) << name;
  }
}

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
