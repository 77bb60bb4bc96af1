// The CGI request agent: a request's parameters and its reply header.
//
// Parameters are decoded once, when the agent is made, in one pass over a
// request of bounded size. A pair whose name or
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

constexpr char FORM_TYPE[] = "application/x-www-form-urlencoded";

// Hash slots for the names: twice the most names there can be, so probes
// stay short.
constexpr size_t NAME_SLOTS = 2 * CGI_PARAM_MAX;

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

size_t Hash(const char* name) {
  size_t h = 2166136261u;
  for (const unsigned char* p = (const unsigned char*)name; *p != '\0'; ++p) {
    h = (h ^ *p) * 16777619u;
  }
  return h;
}

// The number of "&"-separated pairs in n bytes, empty ones not counted.
size_t Count_Pairs(const char* s, size_t n) {
  size_t count = 0;
  const char* end = s + n;
  while (s < end) {
    const char* amp = (const char*)memchr(s, '&', (size_t)(end - s));
    const char* stop = amp == nullptr ? end : amp;
    if (stop > s) count++;
    s = amp == nullptr ? end : amp + 1;
  }
  return count;
}

// What a request hands over: its query string and, for a form POST, its
// body. over is set when either is larger than the app ever sends.
struct T_INPUT_ {
  const char* query = "";
  size_t query_len = 0;
  char* body = nullptr;
  size_t body_len = 0;
  bool over = false;

  void Read() {
    const char* q = getenv("QUERY_STRING");
    if (q != nullptr) {
      size_t n = strnlen(q, CGI_INPUT_MAX + 1);
      if (n > CGI_INPUT_MAX) {
        over = true;
        return;
      }
      query = q;
      query_len = n;
    }
    Read_Body();
  }

  // CONTENT_LENGTH bytes of standard input, or what arrives of them; a
  // length over the cap is not read at all.
  void Read_Body() {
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
    if (errno != 0 || want > CGI_INPUT_MAX) {
      over = true;
      return;
    }
    body = (char*)malloc((size_t)want);
    if (body == nullptr) return;
    while (body_len < want) {
      ssize_t n = read(0, body + body_len, (size_t)want - body_len);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      body_len += (size_t)n;
    }
  }

  ~T_INPUT_() { free(body); }
};

}  // namespace

// The decoded pairs in their order, and a hash index of their names so that
// the first-occurrence rule costs one probe per pair, not a scan.
struct O_CGI_AGENT::T_PARAMS_ {
  char* names[CGI_PARAM_MAX];
  char* values[CGI_PARAM_MAX];
  size_t count;
  short slots[NAME_SLOTS];  // index + 1 into names; 0: free

  // The slot that holds name, or the free slot where it would go.
  short* Slot(const char* name) {
    for (size_t i = Hash(name) % NAME_SLOTS;; i = (i + 1) % NAME_SLOTS) {
      if (slots[i] == 0 || strcmp(names[slots[i] - 1], name) == 0) return &slots[i];
    }
  }

  // Null also for a name whose first occurrence did not decode.
  const char* Find(const char* name) {
    short* slot = Slot(name);
    return *slot == 0 ? nullptr : values[*slot - 1];
  }

  // One "name=value" (or bare "name") of n bytes. When only the value is
  // broken, the name is still recorded, without a value: a later
  // occurrence must not stand in for the first.
  void Add_Pair(const char* s, size_t n) {
    const char* eq = (const char*)memchr(s, '=', n);
    size_t name_len = eq == nullptr ? n : (size_t)(eq - s);
    char* name = Decode(s, name_len);
    short* slot = name == nullptr || name[0] == '\0' ? nullptr : Slot(name);
    if (slot == nullptr || *slot != 0 || count == CGI_PARAM_MAX) {
      free(name);
      return;
    }
    names[count] = name;
    values[count] = eq == nullptr ? Decode("", 0) : Decode(eq + 1, n - name_len - 1);
    count++;
    *slot = (short)count;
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

  void Release() {
    for (size_t i = 0; i < count; ++i) {
      free(names[i]);
      free(values[i]);
    }
  }
};

// A request over either cap carries no parameters at all: taking the first
// few would act on a request that nobody sent whole.
O_CGI_AGENT::O_CGI_AGENT(int /*flags*/) : m_params(nullptr) {
  m_params = (T_PARAMS_*)calloc(1, sizeof *m_params);
  if (m_params == nullptr) return;
  T_INPUT_ input;
  input.Read();
  if (input.over || Count_Pairs(input.query, input.query_len) +
                            Count_Pairs(input.body, input.body_len) >
                        CGI_PARAM_MAX) {
    return;
  }
  m_params->Add_Encoded(input.query, input.query_len);
  m_params->Add_Encoded(input.body, input.body_len);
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
