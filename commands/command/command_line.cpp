/*
 * Turns the text of a DOS line into a Command in two passes. split cuts it into words and
 * redirections without regard to their meaning, then build gives the words their shape, nesting
 * one Command inside another for each "if". The redirections, wherever they stood, go to the
 * innermost command last, once that nesting exists. The tail helpers produce the text that such a
 * parse starts from.
 */
#include "command/command_line.h"

#include <span>

#include "host/system/ascii.h"

namespace command {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_special(char c) { return c == '<' || c == '>' || c == '|'; }

// ASCII only: the keywords are ASCII, and other bytes are code page 850 text.
bool same_word(std::string_view word, std::string_view keyword) {
  if (word.size() != keyword.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    // Only the word is folded, so the keyword has to be given in upper case.
    if (host::ascii_upper(word[i]) != keyword[i]) return false;
  }
  return true;
}

struct Pieces {
  bool ok = true;
  std::vector<std::string> words;
  std::vector<Redirection> redirections;
};

Pieces split(std::string_view line) {
  Pieces pieces;
  std::string word;
  auto end_word = [&] {
    if (!word.empty()) pieces.words.push_back(std::move(word));
    // A moved-from string has an unspecified value, so it is cleared before the next word is
    // gathered.
    word.clear();
  };
  std::size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (is_blank(c)) {
      end_word();
      ++i;
    } else if (c == '|') {
      pieces.ok = false;
      return pieces;
    } else if (c == '<' || c == '>') {
      // The sign ends a word even without a blank: "dir>x" gives the word "dir" and the target
      // "x".
      end_word();
      Redirection redirection;
      if (c == '<') {
        redirection.kind = RedirectKind::Input;
        ++i;
      } else if (i + 1 < line.size() && line[i + 1] == '>') {
        redirection.kind = RedirectKind::Append;
        i += 2;
      } else {
        redirection.kind = RedirectKind::Output;
        ++i;
      }
      while (i < line.size() && is_blank(line[i])) ++i;
      // Another sign ends the target too, so "a >b>c" holds two redirections, to b and to c. In
      // ">>>x" the first two signs make an append whose target is empty, which is a syntax error.
      while (i < line.size() && !is_blank(line[i]) && !is_special(line[i])) {
        redirection.target += line[i++];
      }
      if (redirection.target.empty()) {
        pieces.ok = false;
        return pieces;
      }
      pieces.redirections.push_back(std::move(redirection));
    } else {
      word += c;
      ++i;
    }
  }
  end_word();
  return pieces;
}

// Builds the command of `words`; false when an "if" among them is malformed.
bool build(std::span<const std::string> words, Command& command) {
  // No words is valid and leaves command.word empty, as for an empty line or "> x" alone.
  if (words.empty()) return true;
  command.word = words[0];
  if (!same_word(words[0], "IF")) {
    command.arguments.assign(words.begin() + 1, words.end());
    return true;
  }
  std::size_t next = 1;
  ExistTest test;
  if (next < words.size() && same_word(words[next], "NOT")) {
    test.negated = true;
    ++next;
  }
  if (next >= words.size() || !same_word(words[next], "EXIST")) return false;
  ++next;
  if (next >= words.size()) return false;
  test.pattern = words[next++];
  if (next >= words.size()) return false;  // nothing to run
  command.condition = test;
  command.then.emplace_back();
  // For "if not exist A dir /b" next is 4 here, so the guarded command is built from "dir /b". If
  // those words begin with "if" again, the same steps nest one level deeper.
  return build(words.subspan(next), command.then.front());
}

Command& innermost(Command& command) {
  return command.then.empty() ? command : innermost(command.then.front());
}

}  // namespace

ParsedLine parse_command_line(std::string_view line) {
  // Without a line end find_first_of gives npos, and substr then keeps the whole line.
  line = line.substr(0, line.find_first_of("\r\n"));
  ParsedLine parsed;
  Pieces pieces = split(line);
  if (!pieces.ok || !build(pieces.words, parsed.command)) return ParsedLine{false, {}};
  innermost(parsed.command).redirections = std::move(pieces.redirections);
  return parsed;
}

std::optional<std::string> line_of_tail(std::string_view tail) {
  std::size_t start = 0;
  while (start < tail.size() && is_blank(tail[start])) ++start;
  tail.remove_prefix(start);
  if (tail.size() < 2 || tail[0] != '/' || (tail[1] != 'C' && tail[1] != 'c')) return std::nullopt;
  tail.remove_prefix(2);
  if (!tail.empty() && is_blank(tail[0])) tail.remove_prefix(1);
  return std::string(tail);
}

std::string join_tail(int argc, const char* const* argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  return tail;
}

}  // namespace command
