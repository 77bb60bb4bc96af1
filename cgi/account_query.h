// The engine's account status query: the linked account's name and quota.
#ifndef VELLORA_CGI_ACCOUNT_QUERY_H
#define VELLORA_CGI_ACCOUNT_QUERY_H

#include "account_cache.h"

// The query's answer, each line without its line feed: one kept for this
// very ".grive" in the last minute, or a new one from the engine, run as
// the user in the user config folder. True when the engine ended with
// status 0 within its time (or a kept answer stood in for it).
bool Answer_Account(const char* user, T_ACCOUNT_LINES_& lines);

#endif
