// The CGI request agent: a request's parameters and its reply header.
//
// Parameters are decoded once, when the agent is made. A pair whose name or
// value does not decode cleanly (a broken escape, or a NUL, escaped or raw,
// that would cut the text short) is dropped whole: reading a different value than
// the client sent would be worse than reading none.
#include "cgi_agent.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

namespace {

// A form body larger than this is not one of the app's requests.
constexpr size_t BODY_MAX = 8 * 1024 * 1024;

constexpr char FORM_TYPE[] = "application/x-www-form-urlencoded";

int Hex_Value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes n bytes of form encoding into a new text; null when it holds an
// invalid escape or a NUL (escaped or raw), or memory runs out.
char* Decode(const char* s, size_t n) {
  char* out = (char*)malloc(n + 1);
  if (out == nullptr) return nullptr;
  size_t len = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[i];
    if (c == '+') {
      c = ' ';
    } else if (c == '%') {
      int hi = i + 2 < n ? Hex_Value(s[i + 1]) : -1;
      int lo = hi < 0 ? -1 : Hex_Value(s[i + 2]);
      if (lo < 0 || (hi == 0 && lo == 0)) {
        free(out);
        return nullptr;
      }
      c = (char)(hi * 16 + lo);
      i += 2;
    } else if (c == '\0') {
      // A body may carry a raw NUL too; it would cut the text short as well.
      free(out);
      return nullptr;
    }
    out[len++] = c;
  }
  out[len] = '\0';
  return out;
}

}  // namespace

struct O_CGI_AGENT::T_PARAMS_ {
  char** names;
  char** values;
  size_t count;
  size_t cap;

  bool Has(const char* name) const {
    for (size_t i = 0; i < count; ++i) {
      if (strcmp(names[i], name) == 0) return true;
    }
    return false;
  }

  // Null also for a name whose first occurrence did not decode.
  const char* Find(const char* name) const {
    for (size_t i = 0; i < count; ++i) {
      if (strcmp(names[i], name) == 0) return values[i];
    }
    return nullptr;
  }

  bool Grow() {
    size_t want = cap == 0 ? 16 : cap * 2;
    char** n = (char**)realloc(names, want * sizeof *n);
    if (n == nullptr) return false;
    names = n;
    char** v = (char**)realloc(values, want * sizeof *v);
    if (v == nullptr) return false;
    values = v;
    cap = want;
    return true;
  }

  // One "name=value" (or bare "name") of n bytes. When only the value is
  // broken, the name is still recorded, without a value: a later
  // occurrence must not stand in for the first.
  void Add_Pair(const char* s, size_t n) {
    const char* eq = (const char*)memchr(s, '=', n);
    size_t name_len = eq == nullptr ? n : (size_t)(eq - s);
    char* name = Decode(s, name_len);
    char* value = eq == nullptr ? Decode("", 0) : Decode(eq + 1, n - name_len - 1);
    bool keep = name != nullptr && name[0] != '\0' && !Has(name) && (count < cap || Grow());
    if (!keep) {
      free(name);
      free(value);
      return;
    }
    names[count] = name;
    values[count] = value;
    count++;
  }

  void Add_Encoded(const char* s, size_t n) {
    const char* end = s + n;
    while (s < end) {
      const char* amp = (const char*)memchr(s, '&', (size_t)(end - s));
      const char* stop = amp == nullptr ? end : amp;
      if (stop > s) Add_Pair(s, (size_t)(stop - s));
      s = amp == nullptr ? end : amp + 1;
    }
  }

  // The form body of a POST: CONTENT_LENGTH bytes of standard input, or
  // what arrives of them.
  void Add_Body() {
    const char* method = getenv("REQUEST_METHOD");
    const char* type = getenv("CONTENT_TYPE");
    const char* length = getenv("CONTENT_LENGTH");
    if (method == nullptr || strcmp(method, "POST") != 0 || type == nullptr ||
        strncasecmp(type, FORM_TYPE, sizeof FORM_TYPE - 1) != 0 || length == nullptr) {
      return;
    }
    if (length[0] < '0' || length[0] > '9') return;
    char* end = nullptr;
    errno = 0;
    unsigned long long want = strtoull(length, &end, 10);
    if (*end != '\0' || want == 0) return;
    // Past the cap (or past what strtoull can hold) only the cap is read.
    if (errno != 0) want = BODY_MAX;
    if (want > BODY_MAX) want = BODY_MAX;
    char* body = (char*)malloc((size_t)want);
    if (body == nullptr) return;
    size_t got = 0;
    while (got < want) {
      ssize_t n = read(0, body + got, (size_t)want - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += (size_t)n;
    }
    Add_Encoded(body, got);
    free(body);
  }

  void Release() {
    for (size_t i = 0; i < count; ++i) {
      free(names[i]);
      free(values[i]);
    }
    free(names);
    free(values);
  }
};

O_CGI_AGENT::O_CGI_AGENT(int /*flags*/) : m_params(nullptr) {
  m_params = (T_PARAMS_*)calloc(1, sizeof *m_params);
  if (m_params == nullptr) return;
  const char* query = getenv("QUERY_STRING");
  if (query != nullptr) m_params->Add_Encoded(query, strlen(query));
  m_params->Add_Body();
}

O_CGI_AGENT::~O_CGI_AGENT() {
  if (m_params == nullptr) return;
  m_params->Release();
  free(m_params);
}

const char* O_CGI_AGENT::Get_Param(const char* name) {
  if (m_params == nullptr || name == nullptr) return nullptr;
  return m_params->Find(name);
}

int O_CGI_AGENT::Get_Boolean_Param(const char* name, int& value) {
  static const struct {
    const char* text;
    int value;
  } words[] = {{"true", 1}, {"yes", 1}, {"1", 1}, {"false", 0}, {"no", 0}, {"0", 0}};
  const char* text = Get_Param(name);
  if (text == nullptr) return -1;
  for (const auto& word : words) {
    if (strcasecmp(text, word.text) == 0) {
      value = word.value;
      return 0;
    }
  }
  return -1;
}

void O_CGI_AGENT::Print_Content_Type_Header() {
  fputs("Content-type: application/json; charset=utf-8\n\n", stdout);
}
