#include "shell_words.h"

#include <string.h>

namespace {

// Where the command name stands, these make the shell read something else
// than a command.
const char* const RESERVED[] = {"!",    "{",    "}",    "case",  "do",     "done",  "elif",
                                "else", "esac", "fi",   "for",   "if",     "in",    "then",
                                "until", "while", "[[", "]]",    "function", "select", "time"};

bool Is_Reserved(const std::string& word) {
  for (const char* reserved : RESERVED) {
    if (word == reserved) return true;
  }
  return false;
}

// Bytes that, outside quotes, make the shell expand, match files, or end the
// command. '#' and '~' count only at a word's start, '=' only in the first
// word: they are handled where the word is known.
bool Is_Special_Unquoted(char c) { return strchr("$`*?[|&;<>()\n", c) != nullptr; }

class T_READER_ {
 public:
  explicit T_READER_(const std::string& line) : m_line(line) {}

  T_SHELL_READ_ Read(std::vector<std::string>& words) {
    words.clear();
    // No command line the shell is handed can hold a NUL.
    if (m_line.find('\0') != std::string::npos) return SHELL_NOT_LITERAL;
    while (m_at < m_line.size()) {
      char c = m_line[m_at];
      T_SHELL_READ_ result = SHELL_WORDS;
      if (c == ' ' || c == '\t') {
        if (!End_Word(words)) return SHELL_NOT_LITERAL;
        ++m_at;
      } else if (c == '\\') {
        result = Backslash();
      } else if (c == '\'') {
        result = Single_Quoted();
      } else if (c == '"') {
        result = Double_Quoted();
      } else if (Is_Special_Unquoted(c) || (!m_in_word && (c == '#' || c == '~'))) {
        return SHELL_NOT_LITERAL;
      } else {
        Keep(c);
        ++m_at;
      }
      if (result != SHELL_WORDS) return result;
    }
    return End_Word(words) ? SHELL_WORDS : SHELL_NOT_LITERAL;
  }

 private:
  void Keep(char c) {
    m_word += c;
    m_in_word = true;
  }

  // False when the word cannot stand where it stands.
  bool End_Word(std::vector<std::string>& words) {
    if (!m_in_word) return true;
    if (words.empty()) {
      if (m_word.find('=') != std::string::npos) return false;
      if (!m_quoted && Is_Reserved(m_word)) return false;
    }
    words.push_back(m_word);
    m_word.clear();
    m_in_word = false;
    m_quoted = false;
    return true;
  }

  T_SHELL_READ_ Backslash() {
    if (m_at + 1 >= m_line.size()) return SHELL_NOT_LITERAL;
    char next = m_line[m_at + 1];
    m_at += 2;
    if (next == '\n') return SHELL_WORDS;  // the line goes on; no word starts
    m_quoted = true;
    Keep(next);
    return SHELL_WORDS;
  }

  T_SHELL_READ_ Single_Quoted() {
    size_t end = m_line.find('\'', m_at + 1);
    if (end == std::string::npos) return SHELL_UNTERMINATED;
    m_word.append(m_line, m_at + 1, end - m_at - 1);
    m_in_word = true;
    m_quoted = true;
    m_at = end + 1;
    return SHELL_WORDS;
  }

  T_SHELL_READ_ Double_Quoted() {
    m_in_word = true;
    m_quoted = true;
    for (size_t i = m_at + 1; i < m_line.size(); ++i) {
      char c = m_line[i];
      if (c == '"') {
        m_at = i + 1;
        return SHELL_WORDS;
      }
      if (c == '$' || c == '`') return SHELL_NOT_LITERAL;
      if (c == '\\' && i + 1 < m_line.size() && strchr("$`\"\\\n", m_line[i + 1]) != nullptr) {
        ++i;
        if (m_line[i] != '\n') m_word += m_line[i];
        continue;
      }
      m_word += c;
    }
    return SHELL_UNTERMINATED;
  }

  const std::string& m_line;
  size_t m_at = 0;
  std::string m_word;
  bool m_in_word = false;
  bool m_quoted = false;
};

}  // namespace

T_SHELL_READ_ Shell_Words(const std::string& line, std::vector<std::string>& words) {
  T_READER_ reader(line);
  return reader.Read(words);
}
