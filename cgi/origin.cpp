#include "origin.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace {

// A host and its port as a header writes them. The port is 0 where none is
// written.
struct T_AUTHORITY_ {
  const char* host = nullptr;  // not terminated: host_len bytes
  size_t host_len = 0;
  long port = 0;
};

// "host", "host:port", "[v6]" or "[v6]:port", and nothing else. An empty
// port counts as none written.
bool Parse_Authority(const char* text, T_AUTHORITY_& out) {
  const char* end_of_host;
  if (text[0] == '[') {
    end_of_host = strchr(text, ']');
    if (end_of_host == nullptr) return false;
    ++end_of_host;
  } else {
    end_of_host = text + strcspn(text, ":");
  }
  out.host = text;
  out.host_len = (size_t)(end_of_host - text);
  if (out.host_len == 0 || strcspn(text, "/?#@ \t") < out.host_len) return false;
  out.port = 0;
  if (*end_of_host == '\0') return true;
  if (*end_of_host != ':') return false;
  const char* digits = end_of_host + 1;
  if (*digits == '\0') return true;
  size_t n = strspn(digits, "0123456789");
  if (n != strlen(digits) || n > 5) return false;
  out.port = strtol(digits, nullptr, 10);
  return out.port > 0 && out.port <= 65535;
}

// An Origin header, "scheme://host[:port]", its port filled in from the
// scheme where none is written. "null" (a sandboxed frame, a redirect
// across sites, a local file) is nobody's origin.
bool Parse_Origin(const char* text, T_AUTHORITY_& origin) {
  static const struct {
    const char* scheme;
    long port;
  } SCHEMES[] = {{"http", 80}, {"https", 443}};
  for (const auto& row : SCHEMES) {
    size_t n = strlen(row.scheme);
    if (strncasecmp(text, row.scheme, n) != 0 || strncmp(text + n, "://", 3) != 0) continue;
    if (!Parse_Authority(text + n + 3, origin)) return false;
    if (origin.port == 0) origin.port = row.port;
    return true;
  }
  return false;
}

// The appliance's HTTPS front hands requests on to the web server as plain
// HTTP, so the scheme the CGI sees says nothing of the page's. What the
// browser was talking to is the Host header: the same host, and the port it
// names or, where it names none, either of the two standard ports.
bool Is_Own_Origin(const char* text) {
  const char* host_header = getenv("HTTP_HOST");
  T_AUTHORITY_ host, origin;
  if (host_header == nullptr || !Parse_Authority(host_header, host) || !Parse_Origin(text, origin)) {
    return false;
  }
  if (host.host_len != origin.host_len || strncasecmp(host.host, origin.host, host.host_len) != 0) {
    return false;
  }
  if (host.port != 0) return origin.port == host.port;
  return origin.port == 80 || origin.port == 443;
}

}  // namespace

bool Is_From_Own_Page() {
  const char* site = getenv("HTTP_SEC_FETCH_SITE");
  if (site != nullptr) return strcmp(site, "same-origin") == 0 || strcmp(site, "none") == 0;
  const char* origin = getenv("HTTP_ORIGIN");
  return origin == nullptr || Is_Own_Origin(origin);
}
