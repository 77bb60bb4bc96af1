// A reference reading of a shell command line: the words /bin/sh hands the
// command, for lines made only of literal words. It lets the quoting's fuzz
// target check a quoted word in process instead of starting a shell per
// input; shell_words_test holds it to real shells on a fixed corpus.
//
// The rules are the shell's for one simple command: blanks (space, tab)
// part words; a backslash keeps the next byte, and with a newline both go
// (the line goes on); single quotes keep every byte up to the next single
// quote; double quotes keep every byte up to the next unescaped double
// quote, where a backslash escapes only $ ` " \ and newline; quoted empty
// text is a word. Whatever makes the shell do more than take the bytes as
// they are is refused, never guessed at: an expansion ($, backquote), a
// pattern (* ? [), a tilde, an operator or a second command (| & ; < > ( )
// newline), a comment, a line that ends in a lone backslash, and an
// assignment or a reserved word where the command name stands.
#ifndef VELLORA_FUZZ_SHELL_WORDS_H
#define VELLORA_FUZZ_SHELL_WORDS_H

#include <string>
#include <vector>

enum T_SHELL_READ_ {
  SHELL_WORDS,          // words holds the command's words
  SHELL_UNTERMINATED,   // a quote is never closed: the shell refuses the line
  SHELL_NOT_LITERAL,    // the shell would do more than take the bytes as they are
};

T_SHELL_READ_ Shell_Words(const std::string& line, std::vector<std::string>& words);

#endif
