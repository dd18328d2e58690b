#pragma once
// The DOS file-name rules, with no file system: how a name splits into a drive and 8.3
// components, which names are patterns, and how an 8.3 name matches a pattern.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/system/result.h"

namespace host {

// One component of a name as the rules leave it.
struct DosNameComponent {
  std::string name;  // the 8.3 form ("." and ".." as they are); ASCII letters upper case
  std::string full;  // the same before the 8.3 truncation, to find a long host name by
  bool operator==(const DosNameComponent&) const = default;
};

struct DosName {
  std::optional<char> drive;  // upper case; nothing: the current drive
  bool absolute = false;      // begins with "\" or "/" after the drive
  // In order, "." and ".." kept: they are resolved against the folders, which may be host
  // names. Empty for the drive's root or current directory.
  std::vector<DosNameComponent> components;
  bool pattern = false;             // the last component holds "*" or "?"
  bool trailing_separator = false;  // ends in "\" or "/": the name is a folder
};

// Applies the name rules:
//  - a letter and ":" select a drive;
//  - trailing blanks are removed, ASCII a-z become A-Z, other bytes stay;
//  - a component that begins with a blank, holds a byte below 32 or any of " + , : ; < = > [ ] |,
//    or a second "." is refused; so is an empty base (".ZIP": such host names are hidden) and
//    an empty component between two separators;
//  - a base over 8 characters is cut: with no extension, a "." goes after its 8th character
//    and the rest becomes the extension; extensions keep 3 characters;
//  - "*" and "?" make the last component a pattern; a folder component may not hold them.
// Errors: 52 for an empty name, 64 for a broken rule or a pattern when `allow_pattern` is
// false. ".." above the root is found later, against the folders (64 there too).
Result<DosName> parse_dos_name(std::string_view name, bool allow_pattern);

// The 8.3 truncation of one upper-cased component, without checks.
std::string to_83(std::string_view component);

// A DOS device name (CON, PRN, AUX, NUL, COM1-COM4, LPT1-LPT3, CLOCK$), with or without an
// extension. `name` is upper case.
bool is_device_name(std::string_view name);

// Whether a byte may stand in a plain 8.3 name: A-Z, 0-9, ! # $ % & ' ( ) - @ ^ _ ` { } ~
// and every byte above 127.
bool is_plain_83_char(char c);

// A plain 8.3 name: base of 1-8 plain characters, optionally "." and an extension of 1-3.
// Device names are plain too; callers that must avoid them test is_device_name.
bool is_plain_83(std::string_view name);

// Whether an 8.3 name matches a pattern as DOS matches them: both are spread over eleven
// places (8 + 3, blank-padded), "*" fills the rest of its part with "?", and "?" matches any
// character, the padding included. So "*.*" matches everything and "*" only names without an
// extension. Both are expected in upper case.
bool matches_83(std::string_view pattern, std::string_view name);

}  // namespace host
