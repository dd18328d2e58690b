#pragma once
// What a command says, kept apart by where it goes: a list file written by "dir ... /B > F"
// must only ever hold names, and DOS lines have no "2>" to send failures anywhere else.
#include <string>
#include <string_view>

namespace common {

struct Said {
  std::string out;  // standard output: listings, copy's count of files, the "Overwrite ...?" line end
  std::string err;  // standard error: failures
};

// Appends a CR LF ended line.
inline void say_line(std::string& to, std::string_view message, std::string_view detail = {}) {
  to += message;
  to += detail;
  to += "\r\n";
}

}  // namespace common
