// The endpoint's JSON writer against the platform's builder: for every byte
// string, the writer's string is the builder's text for it, so replies made
// by either read the same and are as valid as the builder's (which the json
// target checks). A string holding NUL bytes, which only the writer takes,
// is its NUL-free pieces joined by \u0000.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "json_writer.h"
#include "platform.h"

namespace {

std::string Builder_String(const std::string& text) {
  T_JSON_* json = Json_Dict_Init();
  if (json == nullptr) abort();
  Json_Dict_Add_Str(json, "k", text.c_str());
  std::string object = Json_To_String(json);
  Json_Free(json);
  const std::string head = "{ \"k\": ";
  return object.substr(head.size(), object.size() - head.size() - 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  while (in.remaining_bytes() > 0) {
    std::string bytes = in.ConsumeRandomLengthString(4096);
    T_JSON_WRITER_ writer;
    writer.Str(bytes.data(), bytes.size());
    std::string expected = "\"";
    size_t from = 0;
    for (;;) {
      size_t nul = bytes.find('\0', from);
      std::string piece = Builder_String(bytes.substr(from, nul - from));
      expected += piece.substr(1, piece.size() - 2);
      if (nul == std::string::npos) break;
      expected += "\\u0000";
      from = nul + 1;
    }
    expected += "\"";
    if (writer.Text() != expected) {
      fprintf(stderr, "writer: %s\nbuilder: %s\n", writer.Text().c_str(), expected.c_str());
      abort();
    }
  }
  return 0;
}
