/*
 * Writes pins as one environment string and reads them back. Paths travel as hex, so a ";" or ":"
 * inside one cannot split an entry. Reading cuts at ";", then at the first ":", decodes the path
 * and checks the pin; an entry that fails is skipped and the rest still count.
 */
#include "host/dos/pinned_names.h"

#include <optional>

#include "host/dos/dos_name.h"

namespace host {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = hex_value(hex[i]);
    int low = hex_value(hex[i + 1]);
    // A zero byte is refused as well, since a C path would end there and name another file.
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

bool could_be_pinned(const PinnedName& pin) {
  if (!is_plain_83(pin.dos_name) || !pin.host_path.is_absolute()) return false;
  for (const std::filesystem::path& part : pin.host_path.relative_path()) {
    if (part == "." || part == "..") return false;
  }
  // A path ending in "/" has an empty filename and is refused.
  std::string file = pin.host_path.filename().string();
  return !file.empty() && file[0] != '.';
}

}  // namespace

std::string pinned_names_entry(const std::vector<PinnedName>& pins) {
  std::string out = std::string(kPinnedNamesVariable) + "=";
  for (const PinnedName& pin : pins) {
    // Only before the first pin does the text end in "=": a written pin ends in a hex digit or
    // ":".
    if (out.back() != '=') out += ';';
    out += pin.dos_name;
    out += ':';
    // Unsigned, so that a byte such as 0xE9 indexes the digits as 14 and 9, not below zero.
    for (unsigned char c : pin.host_path.string()) {
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 15];
    }
  }
  return out;
}

std::vector<PinnedName> parse_pinned_names(std::string_view value) {
  std::vector<PinnedName> pins;
  while (!value.empty()) {
    size_t end = value.find(';');
    std::string_view entry = value.substr(0, end);
    value = end == std::string_view::npos ? std::string_view() : value.substr(end + 1);
    size_t colon = entry.find(':');
    if (colon == std::string_view::npos) continue;
    std::optional<std::string> path = from_hex(entry.substr(colon + 1));
    if (!path) continue;
    PinnedName pin{std::string(entry.substr(0, colon)), std::move(*path)};
    if (could_be_pinned(pin)) pins.push_back(std::move(pin));
  }
  return pins;
}

}  // namespace host
