// Reading the run log as its readers do, for the tests of the stand-in
// engine and of whole passes.
#ifndef VELLORA_TESTS_ENGINE_RUN_LOG_TEST_H
#define VELLORA_TESTS_ENGINE_RUN_LOG_TEST_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

inline std::vector<std::string> Split_Nul(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t at; (at = text.find('\0', start)) != std::string::npos; start = at + 1) {
    out.push_back(text.substr(start, at - start));
  }
  return out;
}

// The message of a run-log line: the text after its 21-character time prefix.
inline std::string Message(const std::string& line) { return line.size() < 21 ? "" : line.substr(21); }

// What the run-error recorder takes for the file in transfer: the second
// piece of the line split at double quotes, without its first character.
inline std::string Quoted_Path(const std::string& line) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t end = 0; end != std::string::npos; start = end + 1) {
    end = line.find('"', start);
    std::string piece = line.substr(start, end == std::string::npos ? end : end - start);
    if (!piece.empty()) pieces.push_back(piece);
  }
  return pieces.size() < 2 ? "" : pieces[1].substr(1);
}

// A finished pass: the time-stamped "Synchronizing files", a line that
// begins with the file count, "CountEnd", one line per file naming it as
// "./path" between double quotes, the time-stamped "Finished!", and the same
// at the start of the last line.
inline ::testing::AssertionResult Is_Finished_Log(const std::string& log,
                                           const std::vector<std::string>& files) {
  std::vector<std::string> lines = Lines(log);
  size_t n = files.size();
  if (lines.size() != n + 5) return ::testing::AssertionFailure() << "lines:\n" << log;
  if (Message(lines[0]) != "Synchronizing files" ||
      lines[1].compare(0, std::to_string(n).size() + 1, std::to_string(n) + " ") != 0 ||
      Message(lines[2]) != "CountEnd" || Message(lines[n + 3]) != "Finished!" ||
      lines[n + 4] != "Finished!") {
    return ::testing::AssertionFailure() << "shape:\n" << log;
  }
  for (size_t i = 0; i < n; ++i) {
    const std::string& line = lines[i + 3];
    if (line.find("\"./" + files[i] + "\"") == std::string::npos ||
        Quoted_Path(line) != "/" + files[i]) {
      return ::testing::AssertionFailure() << "file line " << i << ": " << line;
    }
  }
  for (const std::string& line : lines) {
    if (line.compare(0, 5, "error") == 0) return ::testing::AssertionFailure() << line;
  }
  return ::testing::AssertionSuccess();
}

#endif
