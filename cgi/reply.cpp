// The reply forms: one header, then one body, for every run.
#include <stdio.h>
#include <string.h>

#include "json_writer.h"
#include "replies.h"
#include "vellora.h"

namespace {

// The code-only error reply with the outcome's word after the code, for a
// page that asked which outcome stood behind it. The words are the
// program's own fixed texts.
#define REPLY_CODE_REASON "{ \"success\": false, \"error_code\": %d, \"reason\": \"%s\" }\n"

// "explain=1" and nothing else asks: every other request is answered as it
// always was.
bool Explain_Asked(O_APP_CGI_AGENT& agent) {
  const char* explain = agent.Get_Param("explain");
  return explain != nullptr && strcmp(explain, "1") == 0;
}

}  // namespace

void Reply_Session_Error(O_APP_CGI_AGENT& agent) {
  agent.Print_Content_Type_Header();
  fputs(REPLY_SESSION, stdout);
}

void Reply_Message(O_APP_CGI_AGENT& agent, int code, const char* message) {
  agent.Print_Content_Type_Header();
  printf(REPLY_MESSAGE, code, message);
}

const char* Need_Param(O_APP_CGI_AGENT& agent, const char* name, const char* message) {
  const char* value = agent.Get_Param(name);
  if (value == nullptr) Reply_Message(agent, ERR_MISSING_PARAM, message);
  return value;
}

void Write_Json(T_JSON_* json) {
  const char* text = Json_To_String(json);
  fwrite(text, 1, strlen(text), stdout);
}

void Reply_Json(O_APP_CGI_AGENT& agent, T_JSON_* json) {
  agent.Print_Content_Type_Header();
  Write_Json(json);
}

void Reply_Text(O_APP_CGI_AGENT& agent, const T_JSON_WRITER_& writer) {
  agent.Print_Content_Type_Header();
  fwrite(writer.Text().data(), 1, writer.Text().size(), stdout);
}

void Reply_Success(O_APP_CGI_AGENT& agent, T_REPLY_OBJECT_& reply) {
  Json_Dict_Add_Bool(reply.json, "success", 1);
  Reply_Json(agent, reply.json);
}

void Print_Failure(O_APP_CGI_AGENT& agent, T_OUTCOME_ outcome) {
  const int code = Outcome_Code(outcome);
  const char* reason = Outcome_Reason(outcome);
  if (reason != nullptr && Explain_Asked(agent)) {
    printf(REPLY_CODE_REASON, code, reason);
  } else {
    printf(REPLY_CODE, code);
  }
}

void Reply_Failure(O_APP_CGI_AGENT& agent, T_OUTCOME_ outcome) {
  agent.Print_Content_Type_Header();
  Print_Failure(agent, outcome);
}

void Reply_Outcome(O_APP_CGI_AGENT& agent, T_REPLY_OBJECT_& reply, T_OUTCOME_ outcome) {
  if (outcome == OUTCOME_DONE) {
    Reply_Success(agent, reply);
  } else {
    Reply_Failure(agent, outcome);
  }
}
