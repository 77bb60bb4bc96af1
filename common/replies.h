// Error codes of the web endpoint and its fixed reply texts.
#ifndef VELLORA_COMMON_REPLIES_H
#define VELLORA_COMMON_REPLIES_H

enum {
  ERR_NO_SESSION = 5000,      // no valid session or no logged-in user
  ERR_TOKEN_RUN = 5001,       // the token exchange cannot be run
  ERR_USER_FOLDER = 5006,     // a change or a pass refused; its reason: cgi/outcome.h
  ERR_NOT_FINISHED = 5009,    // status: the last pass did not reach its end
  ERR_FOLDER_NOT_EMPTY = 5029,
  ERR_RUN_FAILED = 5039,      // status: paused after a failed run
  ERR_MISSING_PARAM = 5302,
  ERR_FILE_TEST = 5401,
  ERR_NO_MEMORY = 5402,
  ERR_ACCOUNT = 5601,         // status: the account status query failed
  ERR_FOLDER_UNUSABLE = 5611,
  ERR_DISK_FULL = 5616,       // status: paused after a full disk
};

// The five error replies, each ended by one line feed. They are templates
// for printf: the messages put into them are the program's own fixed texts.
#define REPLY_SESSION "{ \"success\": false, \"error_code\": 5000 }\n"
#define REPLY_CODE "{ \"success\": false, \"error_code\": %d }\n"
#define REPLY_MESSAGE "{ \"success\": false, \"error_code\": %d, \"error_msg\": \"%s\" }\n"
#define REPLY_RESULT "{ \"success\": false, \"error_code\": %d, \"error_msg\": \"%s (%d)\" }\n"
#define REPLY_NO_MEMORY \
  "{ \"success\": false, \"error_code\": 5402, \"error_msg\": \"Out-of-memory!\" }\n"

// Messages of the message and result forms.
#define MSG_ACT_NULL "act=NULL"
#define MSG_UNKNOWN_ACT "unknown act"
#define MSG_TOKEN_NULL "token=null"
#define MSG_NAME_NULL "name=null"
#define MSG_CALLBACK_NULL "callback=null"
#define MSG_FOLDER_NULL "folder=null"
#define MSG_SYNC_NULL "sync=null"
#define MSG_PAUSED_NULL "paused=null"
#define MSG_FILE_TEST_FAILED "Is_Regular_File failed."

#endif
