// Whether a reply of vellora-cgi is well formed, whatever the request held:
// one of the JSON replies under the JSON header, or the token action's
// script reply. The JSON is read by a strict reader of its own (strings in
// well-formed UTF-8, no raw control characters, no duplicate keys), so that
// a byte of the request that slipped into a reply unescaped shows up here.
#ifndef VELLORA_TESTS_REPLY_CHECK_H
#define VELLORA_TESTS_REPLY_CHECK_H

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace reply_check {

const std::string JSON_HEAD = "Content-type: application/json; charset=utf-8\n\n";
const std::string SCRIPT_HEAD = "Content-type: text/javascript; charset=utf-8\n\n";

enum T_KIND_ { K_STRING, K_NUMBER, K_BOOL, K_NULL, K_OBJECT, K_ARRAY };

struct T_MEMBER_ {
  std::string key;  // decoded
  T_KIND_ kind;
  std::string value;  // decoded for a string, the raw text otherwise
};

// A recursive-descent reader of RFC 8259 JSON over a byte string.
class T_READER_ {
 public:
  explicit T_READER_(const std::string& text, size_t at = 0) : m_s(text), m_at(at) {}
  size_t At() const { return m_at; }

  // One object at the current position, with its members in order.
  bool Object(std::vector<T_MEMBER_>* members) {
    if (!Take('{')) return false;
    Blank();
    std::set<std::string> keys;
    if (Take('}')) return true;
    for (;;) {
      Blank();
      T_MEMBER_ m;
      if (!String(&m.key) || !keys.insert(m.key).second) return false;
      Blank();
      if (!Take(':')) return false;
      Blank();
      if (!Value(&m.kind, &m.value)) return false;
      if (members != nullptr) members->push_back(m);
      Blank();
      if (Take('}')) return true;
      if (!Take(',')) return false;
    }
  }

 private:
  bool More() const { return m_at < m_s.size(); }
  unsigned char Peek() const { return More() ? (unsigned char)m_s[m_at] : 0; }
  bool Take(char c) {
    if (!More() || m_s[m_at] != c) return false;
    ++m_at;
    return true;
  }
  bool Word(const char* w) {
    size_t n = std::char_traits<char>::length(w);
    if (m_s.compare(m_at, n, w) != 0) return false;
    m_at += n;
    return true;
  }
  void Blank() {
    while (More() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) {
      ++m_at;
    }
  }
  static bool Is_Digit(unsigned char c) { return c >= '0' && c <= '9'; }

  bool Value(T_KIND_* kind, std::string* text) {
    size_t start = m_at;
    unsigned char c = Peek();
    bool ok;
    if (c == '"') {
      *kind = K_STRING;
      return String(text);
    } else if (c == '{') {
      *kind = K_OBJECT;
      ok = Object(nullptr);
    } else if (c == '[') {
      *kind = K_ARRAY;
      ok = Array();
    } else if (c == 't' || c == 'f') {
      *kind = K_BOOL;
      ok = Word("true") || Word("false");
    } else if (c == 'n') {
      *kind = K_NULL;
      ok = Word("null");
    } else {
      *kind = K_NUMBER;
      ok = Number();
    }
    if (ok) *text = m_s.substr(start, m_at - start);
    return ok;
  }

  bool Array() {
    if (!Take('[')) return false;
    Blank();
    if (Take(']')) return true;
    for (;;) {
      Blank();
      T_KIND_ kind;
      std::string ignored;
      if (!Value(&kind, &ignored)) return false;
      Blank();
      if (Take(']')) return true;
      if (!Take(',')) return false;
    }
  }

  bool Number() {
    Take('-');
    if (Take('0')) {
    } else if (Is_Digit(Peek())) {
      while (Is_Digit(Peek())) ++m_at;
    } else {
      return false;
    }
    if (Take('.')) {
      if (!Is_Digit(Peek())) return false;
      while (Is_Digit(Peek())) ++m_at;
    }
    if (Take('e') || Take('E')) {
      if (!Take('+')) Take('-');
      if (!Is_Digit(Peek())) return false;
      while (Is_Digit(Peek())) ++m_at;
    }
    return true;
  }

  bool Hex4(unsigned* v) {
    *v = 0;
    for (int i = 0; i < 4; ++i) {
      unsigned char c = Peek();
      unsigned d;
      if (Is_Digit(c)) {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return false;
      }
      *v = *v * 16 + d;
      ++m_at;
    }
    return true;
  }

  static void Put_Utf8(std::string* out, unsigned cp) {
    if (cp < 0x80) {
      *out += (char)cp;
    } else if (cp < 0x800) {
      *out += (char)(0xC0 | (cp >> 6));
      *out += (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *out += (char)(0xE0 | (cp >> 12));
      *out += (char)(0x80 | ((cp >> 6) & 0x3F));
      *out += (char)(0x80 | (cp & 0x3F));
    } else {
      *out += (char)(0xF0 | (cp >> 18));
      *out += (char)(0x80 | ((cp >> 12) & 0x3F));
      *out += (char)(0x80 | ((cp >> 6) & 0x3F));
      *out += (char)(0x80 | (cp & 0x3F));
    }
  }

  // A \u escape; a UTF-16 surrogate only as a high-low pair.
  bool Unicode_Escape(std::string* out) {
    unsigned cp;
    if (!Hex4(&cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      unsigned lo;
      if (!Word("\\u") || !Hex4(&lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    }
    Put_Utf8(out, cp);
    return true;
  }

  // Length of the well-formed UTF-8 sequence here (shortest form, no
  // surrogates, nothing past U+10FFFF), or 0.
  size_t Utf8_Here() const {
    auto at = [&](size_t i) { return m_at + i < m_s.size() ? (unsigned char)m_s[m_at + i] : 0; };
    auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
    unsigned char c = at(0);
    if (c >= 0xC2 && c <= 0xDF) return cont(at(1)) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
      return at(1) >= lo && at(1) <= hi && cont(at(2)) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
      return at(1) >= lo && at(1) <= hi && cont(at(2)) && cont(at(3)) ? 4 : 0;
    }
    return 0;
  }

  bool String(std::string* out) {
    out->clear();
    if (!Take('"')) return false;
    while (More()) {
      unsigned char c = Peek();
      if (c == '"') {
        ++m_at;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        size_t n = Utf8_Here();
        if (n == 0) return false;
        out->append(m_s, m_at, n);
        m_at += n;
        continue;
      }
      ++m_at;
      if (c != '\\') {
        *out += (char)c;
        continue;
      }
      unsigned char e = Peek();
      ++m_at;
      switch (e) {
        case '"':
          *out += '"';
          break;
        case '\\':
          *out += '\\';
          break;
        case '/':
          *out += '/';
          break;
        case 'b':
          *out += '\b';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'n':
          *out += '\n';
          break;
        case 'r':
          *out += '\r';
          break;
        case 't':
          *out += '\t';
          break;
        case 'u':
          if (!Unicode_Escape(out)) return false;
          break;
        default:
          return false;
      }
    }
    return false;
  }

  const std::string& m_s;
  size_t m_at;
};

// The error bodies that the endpoint may write, each with its line feed.
inline bool Is_Error_Body(const std::string& body) {
  static const std::set<int> CODES = {5000, 5001, 5006, 5029, 5611};
  static const std::set<std::string> MESSAGES = {"act=NULL",  "unknown act",   "token=null",
                                                 "name=null", "callback=null", "folder=null",
                                                 "sync=null", "paused=null"};
  const std::string start = "{ \"success\": false, \"error_code\": ";
  if (body.compare(0, start.size(), start) != 0) return false;
  if (body == start + "5402, \"error_msg\": \"Out-of-memory!\" }\n") return true;
  for (int code : CODES) {
    if (body == start + std::to_string(code) + " }\n") return true;
  }
  for (const std::string& m : MESSAGES) {
    if (body == start + "5302, \"error_msg\": \"" + m + "\" }\n") return true;
  }
  const std::string result = start + "5401, \"error_msg\": \"Is_Regular_File failed. (";
  if (body.compare(0, result.size(), result) != 0) return false;
  size_t close = body.find(")\" }\n", result.size());
  if (close == std::string::npos || close + 5 != body.size()) return false;
  std::string number = body.substr(result.size(), close - result.size());
  return number.find_first_not_of("-0123456789") == std::string::npos && !number.empty();
}

// The members of a status report in their one possible order, with types.
inline ::testing::AssertionResult Is_Status_Shape(const std::vector<T_MEMBER_>& m) {
  auto fail = [&](const std::string& why) {
    std::string keys;
    for (const T_MEMBER_& x : m) keys += x.key + " ";
    return ::testing::AssertionFailure() << "status report: " << why << " [" << keys << "]";
  };
  size_t i = 0;
  auto next = [&](const char* key, T_KIND_ kind) {
    if (i < m.size() && m[i].key == key && m[i].kind == kind) {
      ++i;
      return true;
    }
    return false;
  };
  if (!next("r55", K_BOOL)) return fail("r55");
  std::string token = i < m.size() ? m[i].value : "";
  if (!next("token", K_STRING) || (token != "true" && token != "false" && !token.empty())) {
    return fail("token");
  }
  if (token.empty() && !next("url", K_STRING)) return fail("url");
  if (token == "true") {
    for (const char* key : {"name", "total", "used", "used_aggr", "used_trash"}) {
      if (!next(key, K_STRING)) return fail(key);
    }
  }
  if (!next("paused", K_BOOL) || !next("folder", K_STRING) || !next("sync", K_STRING) ||
      !next("last_exec", K_BOOL)) {
    return fail("settings");
  }
  // A paused user whose "error" the recorder did not write has no state.
  std::string status = i < m.size() ? m[i].value : "";
  if (next("status", K_STRING)) {
    if (status == "error") {
      static const std::set<std::string> CODES = {"5009", "5039", "5601", "5611", "5616"};
      if (i >= m.size() || !CODES.count(m[i].value) || !next("err_msg", K_NUMBER)) {
        return fail("err_msg");
      }
    } else if (status == "sync") {
      if (!next("file_sum", K_NUMBER) || !next("file_sync_end", K_NUMBER)) return fail("counts");
    } else if (status != "stop" && status != "idle") {
      return fail("status value");
    }
  }
  // After every other key: when the last pass ended, and the engine's words
  // on a pass that failed.
  next("last_time", K_NUMBER);
  next("last_error", K_STRING);
  // A pass under way that waits for its turn: how many go before it.
  if (status == "sync") next("queued", K_NUMBER);
  // An account at uid 0, and the report's own time for a page that asks.
  next("root_account", K_BOOL);
  next("answer_ms", K_NUMBER);
  return i == m.size() ? ::testing::AssertionSuccess() : fail("trailing members");
}

// A body as it follows the header: the builder's object with nothing after
// it, or one of the error texts.
inline ::testing::AssertionResult Is_Body(const std::string& body) {
  if (Is_Error_Body(body)) return ::testing::AssertionSuccess();
  std::vector<T_MEMBER_> members;
  T_READER_ reader(body);
  if (!reader.Object(&members) || reader.At() != body.size()) {
    return ::testing::AssertionFailure() << "no JSON object: " << body.substr(0, 300);
  }
  if (members.empty() || members[0].key != "success" || members[0].value != "true") {
    return ::testing::AssertionFailure() << "no success first: " << body.substr(0, 300);
  }
  if (members.size() == 1) return ::testing::AssertionSuccess();
  // The kept passes, and the newest log's end: one member after "success".
  if (members.size() == 2 && ((members[1].key == "passes" && members[1].kind == K_ARRAY) ||
                              (members[1].key == "log" && members[1].kind == K_STRING))) {
    return ::testing::AssertionSuccess();
  }
  members.erase(members.begin());
  return Is_Status_Shape(members);
}

// Every reply of the endpoint: the JSON header and a body, or the script
// reply: its header, the callback name (empty only for a refused
// parameter), "(", the body, ")".
inline ::testing::AssertionResult Is_Well_Formed_Reply(const std::string& out) {
  if (out.compare(0, JSON_HEAD.size(), JSON_HEAD) == 0) {
    return Is_Body(out.substr(JSON_HEAD.size()));
  }
  if (out.compare(0, SCRIPT_HEAD.size(), SCRIPT_HEAD) != 0) {
    return ::testing::AssertionFailure() << "no header: " << out.substr(0, 300);
  }
  size_t open = out.find('(', SCRIPT_HEAD.size());
  if (open == std::string::npos || out.empty() || out.back() != ')') {
    return ::testing::AssertionFailure() << "no call: " << out.substr(0, 300);
  }
  std::string callback = out.substr(SCRIPT_HEAD.size(), open - SCRIPT_HEAD.size());
  if (callback.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                 "0123456789_$.") != std::string::npos) {
    return ::testing::AssertionFailure() << "callback name: " << callback.substr(0, 100);
  }
  std::string body = out.substr(open + 1, out.size() - open - 2);
  if (callback.empty() && body.find("\"error_code\": 5302,") == std::string::npos) {
    return ::testing::AssertionFailure() << "no callback name: " << body.substr(0, 300);
  }
  return Is_Body(body);
}

}  // namespace reply_check

#endif
