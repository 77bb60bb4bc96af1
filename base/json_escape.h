// A byte string as a JSON string, one rule for the app's replies and the
// platform's builder alike. Every byte string becomes valid JSON: invalid
// UTF-8 is written byte by byte as \u00XX (its Latin-1 reading), and
// U+2028/U+2029 are escaped because a reply may be evaluated as script.
#ifndef VELLORA_BASE_JSON_ESCAPE_H
#define VELLORA_BASE_JSON_ESCAPE_H

#include <stddef.h>

// Receives the output in pieces, in order.
typedef void (*T_JSON_PUT_)(void* sink, const char* bytes, size_t len);

// Hands the JSON string of the len bytes at text, quotes included, to put.
void Json_Escape(const char* text, size_t len, T_JSON_PUT_ put, void* sink);

#endif
