// Request parameter decoding: the real request agent is made for a request
// whose QUERY_STRING and POST body come from the input, and every parameter
// it gives must be what a plain reading of the form encoding says: "+" a
// blank, %XX a byte, the first occurrence of a name wins, and a pair that
// does not decode cleanly (a broken escape, or a NUL that would cut the text
// short) reads as absent. A request over the size or pair cap carries no
// parameters at all.
//
// Input: one byte of flags, the query up to the first NUL (the environment
// cannot carry more), then the body.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "cgi_agent.h"

namespace {

enum : uint8_t {
  POST = 1,           // a POST with a form body
  LENGTH_LONG = 2,    // CONTENT_LENGTH claims more than arrives
  LENGTH_SHORT = 4,   // CONTENT_LENGTH covers half the body
  LENGTH_BROKEN = 8,  // CONTENT_LENGTH is no number
  TYPE_CHARSET = 16,  // the content type carries a charset
  TYPE_OTHER = 32,    // a body of another content type
};

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// False when the text does not decode cleanly.
bool Form_Decode(const std::string& s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      c = ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size() || Hex(s[i + 1]) < 0 || Hex(s[i + 2]) < 0) return false;
      c = (char)(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      i += 2;
    }
    if (c == '\0') return false;
    *out += c;
  }
  return true;
}

struct T_EXPECTED_ {
  std::vector<std::string> names;  // first occurrences, in order
  std::map<std::string, std::pair<bool, std::string>> params;  // name: (readable, value)
};

void Expect_Encoded(const std::string& s, T_EXPECTED_* e) {
  size_t start = 0;
  while (start <= s.size()) {
    size_t amp = s.find('&', start);
    std::string pair = s.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    start = amp == std::string::npos ? s.size() + 1 : amp + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string name, value;
    if (!Form_Decode(pair.substr(0, eq), &name) || name.empty()) continue;
    if (e->params.count(name) != 0) continue;
    bool readable = Form_Decode(eq == std::string::npos ? "" : pair.substr(eq + 1), &value);
    e->names.push_back(name);
    e->params[name] = {readable, value};
  }
}

// Pairs as the caps count them: every non-empty piece between "&"s.
size_t Count_Pairs(const std::string& s) {
  size_t count = 0, start = 0;
  while (start <= s.size()) {
    size_t amp = s.find('&', start);
    size_t end = amp == std::string::npos ? s.size() : amp;
    if (end > start) count++;
    start = end + 1;
  }
  return count;
}

int g_body_fd = -1;

void Set_Body(const char* data, size_t n) {
  if (g_body_fd < 0) {
    g_body_fd = memfd_create("body", 0);
    if (g_body_fd < 0 || dup2(g_body_fd, 0) < 0) abort();
  }
  if (ftruncate(0, 0) != 0 || pwrite(0, data, n, 0) != (ssize_t)n) abort();
  if (lseek(0, 0, SEEK_SET) != 0) abort();
}

void Fail(const char* what, const std::string& name) {
  fprintf(stderr, "%s: parameter \"%s\"\n", what, name.c_str());
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t flags = data[0];
  const char* rest = (const char*)data + 1;
  size_t rest_len = size - 1;
  size_t query_len = strnlen(rest, rest_len);
  std::string query(rest, query_len);
  std::string body;
  if (query_len < rest_len) body.assign(rest + query_len + 1, rest_len - query_len - 1);

  setenv("QUERY_STRING", query.c_str(), 1);
  Set_Body(body.data(), body.size());
  size_t claimed = body.size();
  if (flags & LENGTH_LONG) claimed += 100;
  if (flags & LENGTH_SHORT) claimed /= 2;
  std::string length = std::to_string(claimed);
  if (flags & LENGTH_BROKEN) length = "12abc";
  setenv("REQUEST_METHOD", (flags & POST) ? "POST" : "GET", 1);
  setenv("CONTENT_LENGTH", length.c_str(), 1);
  setenv("CONTENT_TYPE",
         (flags & TYPE_OTHER)     ? "multipart/form-data; boundary=x"
         : (flags & TYPE_CHARSET) ? "application/x-www-form-urlencoded; charset=UTF-8"
                                  : "application/x-www-form-urlencoded",
         1);

  T_EXPECTED_ expected;
  bool body_read = (flags & POST) && !(flags & LENGTH_BROKEN) && !(flags & TYPE_OTHER) && claimed > 0;
  std::string body_seen = body_read ? body.substr(0, claimed) : std::string();
  // A request over either cap carries no parameters at all.
  bool over = query.size() > CGI_INPUT_MAX || (body_read && claimed > CGI_INPUT_MAX) ||
              Count_Pairs(query) + Count_Pairs(body_seen) > CGI_PARAM_MAX;
  if (!over) {
    Expect_Encoded(query, &expected);
    if (body_read) Expect_Encoded(body_seen, &expected);
  }

  O_CGI_AGENT agent(0);
  for (const std::string& name : expected.names) {
    const auto& want = expected.params[name];
    const char* got = agent.Get_Param(name.c_str());
    if (!want.first) {
      if (got != nullptr) Fail("a broken value is read", name);
      continue;
    }
    if (got == nullptr) Fail("a parameter is missing", name);
    if (want.second != got) Fail("a parameter reads wrong", name);
    int b = -1;
    int rc = agent.Get_Boolean_Param(name.c_str(), b);
    bool yes = !strcasecmp(got, "true") || !strcasecmp(got, "yes") || !strcmp(got, "1");
    bool no = !strcasecmp(got, "false") || !strcasecmp(got, "no") || !strcmp(got, "0");
    if ((rc == 0) != (yes || no) || (rc == 0 && b != (yes ? 1 : 0))) Fail("a boolean reads wrong", name);
  }
  // Names the request does not carry read as absent, and so do the app's
  // own names unless the input carries them.
  static const char* const app_names[] = {"sid", "act", "token", "name", "callback",
                                           "folder", "sync", "paused", "no such name"};
  for (const char* name : app_names) {
    if (expected.params.count(name) == 0 && agent.Get_Param(name) != nullptr) {
      Fail("an absent parameter is read", name);
    }
  }
  return 0;
}
