/*
 * Writes pins as one environment string and reads them back. The writer puts the variable's name
 * in front and checks nothing; the reader takes only what follows the "=", splits it at ";" and
 * then ":", and leaves out an entry that fails without losing the others. The two must change
 * together, since the number of fields, 2 or 4, tells whether a pin carries an identity.
 */
#include "host/dos/pinned_names.h"

#include <charconv>
#include <optional>

#include "host/dos/dos_name.h"
#include "host/system/hex_text.h"

namespace host {
namespace {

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
  // The file name is empty when the path ends in "/", so such a path is refused too.
  if (file.empty() || file[0] == '.') return false;
  return pin.key_path.empty() || pin.key_path.is_absolute();
}

}  // namespace

std::string pinned_names_entry(const std::vector<PinnedName>& pins) {
  std::string out = std::string(kPinnedNamesVariable) + "=";
  for (const PinnedName& pin : pins) {
    // Only before the first pin does the text end in "=".
    if (out.back() != '=') out += ';';
    out += pin.dos_name;
    out += ':';
    append_hex(out, pin.host_path.string());
    if (pin.identity) {
      out += ':' + std::to_string(pin.identity->device) + '.' +
             std::to_string(pin.identity->inode) + '.' + std::to_string(pin.identity->birth) + ':';
      append_hex(out, pin.key_path.string());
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
      // A closing ":" gives an empty last field, so an entry written with an empty key path still
      // counts 4.
      fields.push_back(entry.substr(at, colon == std::string_view::npos ? colon : colon - at));
      if (colon == std::string_view::npos) break;
      at = colon + 1;
    }
    if (fields.size() != 2 && fields.size() != 4) continue;
    std::optional<std::string> path = path_bytes_from_hex(fields[1]);
    if (!path) continue;
    PinnedName pin{std::string(fields[0]), std::move(*path), std::nullopt, {}};
    if (fields.size() == 4) {
      pin.identity = identity_of(fields[2]);
      std::optional<std::string> key = fields[3].empty() ? std::string() : path_bytes_from_hex(fields[3]);
      // A bad identity drops the pin; kept without one, it would pass for a pin of any file at
      // that path.
      if (!pin.identity || !key) continue;
      pin.key_path = std::move(*key);
    }
    if (could_be_pinned(pin)) pins.push_back(std::move(pin));
  }
  return pins;
}

}  // namespace host
