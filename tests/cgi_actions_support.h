// What the whole-program tests of the endpoint's actions share: the exact
// reply texts, requests, and a user prepared the way the status report
// leaves one.
#ifndef VELLORA_TESTS_CGI_ACTIONS_SUPPORT_H
#define VELLORA_TESTS_CGI_ACTIONS_SUPPORT_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform.h"
#include "sandbox.h"

const std::string JSON_HEADER = "Content-type: application/json; charset=utf-8\n\n";
const std::string SCRIPT_HEADER = "Content-type: text/javascript; charset=utf-8\n\n";
const std::string SUCCESS_BODY = "{ \"success\": true }";

inline std::string Code_Body(int code) {
  return "{ \"success\": false, \"error_code\": " + std::to_string(code) + " }\n";
}

inline std::string Message_Body(const std::string& message) {
  return "{ \"success\": false, \"error_code\": 5302, \"error_msg\": \"" + message + "\" }\n";
}

// Whole replies under the JSON header.
inline std::string Json_Success() { return JSON_HEADER + SUCCESS_BODY; }
inline std::string Json_Code(int code) { return JSON_HEADER + Code_Body(code); }
inline std::string Json_Message(const std::string& message) {
  return JSON_HEADER + Message_Body(message);
}

// A query string of act and the given parameters, each value URL-encoded.
inline std::string Query(const std::string& act,
                         const std::vector<std::pair<std::string, std::string>>& params = {}) {
  std::string q = "act=" + Url_Encode(act);
  for (const auto& p : params) q += "&" + p.first + "=" + Url_Encode(p.second);
  return q;
}

// Settings are read and written through the platform's own calls, so the
// tests hold nothing of the file's layout.
inline std::string Settings_Path(const Sandbox& sbx, const std::string& user) {
  return sbx.User_Dir(user) + "/.config";
}

// Read with room to spare, so that a long value shows whole.
inline std::string Setting(const Sandbox& sbx, const std::string& user, const std::string& key) {
  std::vector<char> value(16384);
  int size = (int)value.size();
  Get_Conf_File_String_Value(Settings_Path(sbx, user).c_str(), "user", key.c_str(), value.data(),
                             &size);
  return value.data();
}

inline void Put_Setting(const Sandbox& sbx, const std::string& user, const std::string& key,
                        const std::string& value) {
  Set_Conf_File_String_Value(Settings_Path(sbx, user).c_str(), "user", key.c_str(),
                             value.c_str());
}

// A user config folder (mode 0777) with the settings given; by default those
// that the status report writes for a new user.
inline void Make_User(const Sandbox& sbx, const std::string& user,
                      const std::map<std::string, std::string>& settings = {{"paused", "Yes"},
                                                                            {"folder", ""}}) {
  Sandbox::Make_Dirs(sbx.User_Dir(user));
  chmod(sbx.User_Dir(user).c_str(), 0777);
  for (const auto& kv : settings) Put_Setting(sbx, user, kv.first, kv.second);
}

inline int Mode_Of(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (int)(st.st_mode & 07777) : -1;
}

// A sync folder below the share Public, with the files given (relative
// name, content). Returns its share path.
inline std::string Make_Sync_Folder(const Sandbox& sbx, const std::string& sub,
                                    const std::map<std::string, std::string>& files = {}) {
  std::string phy = sbx.Volume() + "/Public/" + sub;
  Sandbox::Make_Dirs(phy);
  for (const auto& f : files) Sandbox::Write_File(phy + "/" + f.first, f.second);
  return "/Public/" + sub;
}

// The stand-in crontab's entries whose user field (the sixth) is user.
inline std::vector<std::string> Schedule_Of(const Sandbox& sbx, const std::string& user) {
  std::vector<std::string> out;
  std::istringstream in(Sandbox::Read_File(sbx.Crontab()));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 6; ++i) fields >> field;
    if (field == user) out.push_back(line);
  }
  return out;
}

// The schedule entry that a sync of user in the physical folder phy with the
// mode flag words flags ("", " -U", ...) is expected to have.
inline std::string Schedule_Entry(const Sandbox& sbx, const std::string& user,
                                  const std::string& phy, const std::string& flags) {
  return "*/5 * * * * " + user + " '" + sbx.Bin() + "grivewrap.sh' '" + user + "' '" + phy +
         "'" + flags + " # app@vellora";
}

// Replaces an installed program of the sandbox with a shell script.
inline void Replace_Program(const Sandbox& sbx, const std::string& name,
                            const std::string& script) {
  std::string path = sbx.Bin() + name;
  Sandbox::Write_File(path, "#!/bin/sh\n" + script);
  chmod(path.c_str(), 0755);
}

// A wrapper that only notes each run's arguments in <root>/wrap.args, one
// run a line, so that a test sees the immediate run without a real pass
// changing the config folder behind its back.
inline std::string Install_Wrapper_Recorder(const Sandbox& sbx) {
  Replace_Program(sbx, "grivewrap.sh",
                  "for a in \"$@\"; do printf '[%s]' \"$a\"; done >>\"$VELLORA_ROOT/wrap.args\"\n"
                  "echo >>\"$VELLORA_ROOT/wrap.args\"\n");
  return sbx.Path("wrap.args");
}

// The web server's environment for one request of vellora-cgi, sent with
// the app page's method, with the request headers given (as CGI variables:
// HTTP_ORIGIN, HTTPS, ...).
inline std::map<std::string, std::string> Cgi_Env(
    const std::string& query, const std::string& user,
    const std::map<std::string, std::string>& headers = {}) {
  std::map<std::string, std::string> env = Request_Env(query, Page_Method(query));
  for (const auto& kv : headers) env[kv.first] = kv.second;
  if (!user.empty()) env["REMOTE_USER"] = user;
  return env;
}

inline T_RUN_RESULT_ Cgi_With(const Sandbox& sbx, const std::string& query,
                              const std::string& user,
                              const std::map<std::string, std::string>& headers) {
  return sbx.Run({sbx.Bin() + "vellora-cgi"}, Cgi_Env(query, user, headers));
}

inline std::string Shell_Word(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Requests of vellora-cgi started at once, as a web server starts them for
// requests that arrive together: one shell starts them all in the
// background and waits for every one. The replies in the order given.
inline std::vector<T_RUN_RESULT_> Cgi_Together(
    const Sandbox& sbx, const std::vector<std::map<std::string, std::string>>& requests) {
  const std::string dir = sbx.Path("together");
  Sandbox::Make_Dirs(dir);
  std::string script;
  for (size_t i = 0; i < requests.size(); ++i) {
    const std::string n = dir + "/" + std::to_string(i);
    script += "(";
    for (const auto& kv : requests[i]) script += " " + kv.first + "=" + Shell_Word(kv.second);
    script += " " + Shell_Word(sbx.Bin() + "vellora-cgi") + " </dev/null >" + Shell_Word(n + ".out") +
              " 2>/dev/null; echo $? >" + Shell_Word(n + ".rc") + ") &\n";
  }
  T_RUN_RESULT_ shell = sbx.Run({"/bin/sh", "-c", script + "wait\n"});
  EXPECT_EQ(shell.status, 0) << shell.err;
  std::vector<T_RUN_RESULT_> out(requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    const std::string n = dir + "/" + std::to_string(i);
    out[i].out = Sandbox::Read_File(n + ".out");
    std::string rc = Sandbox::Read_File(n + ".rc");
    out[i].status = rc.empty() ? -1 : atoi(rc.c_str());
    unlink((n + ".out").c_str());
    unlink((n + ".rc").c_str());
  }
  rmdir(dir.c_str());
  return out;
}

// The text of a string member of a JSON reply (no escapes expected in it).
inline std::string Member(const std::string& reply, const std::string& key) {
  std::string open = "\"" + key + "\": \"";
  size_t at = reply.find(open);
  if (at == std::string::npos) return "";
  at += open.size();
  return reply.substr(at, reply.find('"', at) - at);
}

#endif
