#pragma once
// The item rules: how text from a file or the keyboard splits into items.
#include <optional>
#include <string>
#include <string_view>

// The one item that a typed line holds, or nothing when it holds more than one (a comma
// outside quotes, or text after a closing quote). An empty line gives the empty item.
std::optional<std::string> single_item(std::string_view line);
