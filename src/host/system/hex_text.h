#pragma once
// Bytes as lower-case hex digits and back: how a run hands a path to its commands in one
// environment entry, whatever bytes the path holds.
#include <optional>
#include <string>
#include <string_view>

namespace host {

// Two digits a byte, appended to `out`.
void append_hex(std::string& out, std::string_view bytes);

// The bytes of an even number of lower-case hex digits; nothing for any other text, and for
// a zero byte, which no path holds.
std::optional<std::string> path_bytes_from_hex(std::string_view hex);

}  // namespace host
