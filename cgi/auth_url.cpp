// The address is built from this build's settings of the provider
// (VELLORA_AUTH_* in cgi/CMakeLists.txt).
#include "auth_url.h"

#include <stdio.h>

#include "line.h"

namespace {

// The provider's scopes for the e-mail address, the profile and the drive.
const char* const AUTH_SCOPES[] = {"/auth/userinfo.email", "/auth/userinfo.profile",
                                   "/auth/drive"};

// In the address, ":" and "/" of an embedded address are escaped; nothing
// else is.
void Add_Address_Encoded(T_LINE_& line, const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == ':') {
      line.Add("%3A");
    } else if (*p == '/') {
      line.Add("%2F");
    } else {
      line.Add_Bytes(p, 1);
    }
  }
}

}  // namespace

void Get_Url(const char* user_name, char* url) {
  T_LINE_ line;
  line.Add(VELLORA_AUTH_SCHEME).Add("://").Add(VELLORA_AUTH_HOST).Add("/o/oauth2/auth?scope=");
  for (const char* scope : AUTH_SCOPES) {
    Add_Address_Encoded(line, "https://");
    Add_Address_Encoded(line, VELLORA_API_HOST);
    Add_Address_Encoded(line, scope);
    line.Add("+");
  }
  line.Add("&redirect_uri=");
  Add_Address_Encoded(line, VELLORA_REDIRECT_URI);
  line.Add("&response_type=code&client_id=").Add(VELLORA_CLIENT_ID);
  line.Add("&access_type=offline&approval_prompt=force&state=name%3D").Add(user_name);
  // Only build settings of absurd length overflow it; then no address at
  // all rather than a cut one.
  snprintf(url, PATH_BUF_SIZE, "%s", line.Ok() ? line.Text() : "");
}
