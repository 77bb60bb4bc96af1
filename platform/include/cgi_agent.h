// The platform's CGI request agent.
#ifndef VELLORA_PLATFORM_CGI_AGENT_H
#define VELLORA_PLATFORM_CGI_AGENT_H

// The longest user name an agent holds.
constexpr int CGI_AGENT_USER_NAME_MAX = 128;

// One request's parameters (libcgi). Parameters come from QUERY_STRING and,
// for a POST of application/x-www-form-urlencoded, from the body
// (CONTENT_LENGTH bytes); "+" is a blank and %XX a byte; the first
// occurrence of a name wins. A pair holding an invalid escape or a NUL
// (escaped, or raw in a body) is dropped, so that parameter reads as absent.
//
// Requests are bounded far above what the app's pages send: a query string
// or a CONTENT_LENGTH over CGI_INPUT_MAX bytes (the body is then not read),
// or more than CGI_PARAM_MAX pairs in query and body together, and the
// request carries no parameters at all, so it is answered as one without
// "act".
constexpr unsigned CGI_INPUT_MAX = 32 * 1024;
constexpr unsigned CGI_PARAM_MAX = 256;

class O_CGI_AGENT {
 public:
  explicit O_CGI_AGENT(int flags);
  virtual ~O_CGI_AGENT();
  O_CGI_AGENT(const O_CGI_AGENT&) = delete;
  O_CGI_AGENT& operator=(const O_CGI_AGENT&) = delete;

  // The decoded value, or null when the request does not carry it. Valid
  // while the agent lives.
  const char* Get_Param(const char* name);
  // 0 with value set (0 false, 1 true) when the parameter reads as a boolean
  // ("true", "yes", "1" / "false", "no", "0", any letter case); non-zero
  // when it is absent or no boolean.
  int Get_Boolean_Param(const char* name, int& value);
  // The content-type header of a JSON reply, ended by its empty line.
  void Print_Content_Type_Header();

 private:
  struct T_PARAMS_;
  T_PARAMS_* m_params;
};

// The agent of an app page (libquessel): it also knows the logged-in user.
// Without "sid", the user is the CGI variable REMOTE_USER, which the web
// server sets once it has authenticated the request. A name that is not a
// usable user name (see user_name.h) establishes no user.
class O_APP_CGI_AGENT : public O_CGI_AGENT {
 public:
  explicit O_APP_CGI_AGENT(int flags);
  ~O_APP_CGI_AGENT() override;

  // Revives the login session named by the request's "sid": 0 when the
  // session is valid and m_User_Name is its user; non-zero otherwise, and
  // then no user is established.
  int Revive_Session(int flags, const char* app_name);

  // The session user name; the empty text when no user is established.
  char m_User_Name[CGI_AGENT_USER_NAME_MAX + 1];
};

#endif
