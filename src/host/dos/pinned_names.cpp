#include "host/dos/pinned_names.h"

#include <charconv>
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
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

void put_hex(std::string& out, std::string_view bytes) {
  for (unsigned char c : bytes) {
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 15];
  }
}

// "DEVICE.INODE.BIRTH", decimal.
std::optional<FileIdentity> identity_of(std::string_view text) {
  FileIdentity identity;
  std::uint64_t* fields[] = {&identity.device, &identity.inode, &identity.birth};
  for (size_t i = 0; i < 3; ++i) {
    size_t end = i < 2 ? text.find('.') : text.size();
    if (end == std::string_view::npos || end == 0) return std::nullopt;
    auto [stop, error] = std::from_chars(text.data(), text.data() + end, *fields[i]);
    if (error != std::errc() || stop != text.data() + end) return std::nullopt;
    text.remove_prefix(i < 2 ? end + 1 : end);
  }
  return identity;
}

bool could_be_pinned(const PinnedName& pin) {
  if (!is_plain_83(pin.dos_name) || !pin.host_path.is_absolute()) return false;
  for (const std::filesystem::path& part : pin.host_path.relative_path()) {
    if (part == "." || part == "..") return false;
  }
  std::string file = pin.host_path.filename().string();
  if (file.empty() || file[0] == '.') return false;
  return pin.key_path.empty() || pin.key_path.is_absolute();
}

}  // namespace

std::string pinned_names_entry(const std::vector<PinnedName>& pins) {
  std::string out = std::string(kPinnedNamesVariable) + "=";
  for (const PinnedName& pin : pins) {
    if (out.back() != '=') out += ';';
    out += pin.dos_name;
    out += ':';
    put_hex(out, pin.host_path.string());
    if (pin.identity) {
      out += ':' + std::to_string(pin.identity->device) + '.' +
             std::to_string(pin.identity->inode) + '.' + std::to_string(pin.identity->birth) + ':';
      put_hex(out, pin.key_path.string());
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
    std::vector<std::string_view> fields;
    for (size_t at = 0;;) {
      size_t colon = entry.find(':', at);
      fields.push_back(entry.substr(at, colon == std::string_view::npos ? colon : colon - at));
      if (colon == std::string_view::npos) break;
      at = colon + 1;
    }
    if (fields.size() != 2 && fields.size() != 4) continue;
    std::optional<std::string> path = from_hex(fields[1]);
    if (!path) continue;
    PinnedName pin{std::string(fields[0]), std::move(*path), std::nullopt, {}};
    if (fields.size() == 4) {
      pin.identity = identity_of(fields[2]);
      std::optional<std::string> key = fields[3].empty() ? std::string() : from_hex(fields[3]);
      if (!pin.identity || !key) continue;
      pin.key_path = std::move(*key);
    }
    if (could_be_pinned(pin)) pins.push_back(std::move(pin));
  }
  return pins;
}

}  // namespace host
