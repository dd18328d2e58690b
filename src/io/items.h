#pragma once
// The item rules: how text from a file or the keyboard splits into items.
#include <optional>
#include <string>
#include <string_view>

namespace io {

// The one item that a typed line holds, or nothing when it holds more than one (a comma
// outside quotes, or text after a closing quote). An empty line gives the empty item.
std::optional<std::string> single_item(std::string_view line);

// The bytes that the item scanner reads: a text file (which ends its data at a Ctrl-Z) or a
// typed line.
class ItemSource {
 public:
  virtual ~ItemSource() = default;
  virtual int peek() = 0;  // the next byte (0-255) without taking it; -1 at the end of the data
  virtual void take() = 0;  // takes the byte that peek() showed
};

enum class ItemEnd {
  Comma,      // a comma ended it (taken)
  LineEnd,    // a CR ended it (taken, with an LF right after it)
  EndOfData,  // the data ended
  Other,      // after a closing quote and blanks, a byte that begins the next item (left)
};

struct ScannedItem {
  std::string text;
  ItemEnd end = ItemEnd::EndOfData;
  // An unquoted text that began with a double quote once trimmed had more after its closing
  // quote, which the item leaves out.
  bool dropped_after_quote = false;
};

// The longest item there is.
inline constexpr std::size_t kMaxItemLength = 32767;

// Reads the next item:
//  - spaces are skipped; nothing comes back when the data ends before any other byte;
//  - a double quote opens a quoted item: every byte up to the next double quote; then
//    spaces are skipped and one comma, or one CR with the LF after it, is taken;
//  - otherwise the item runs to a comma, a CR (taken with an LF right after it) or the end of
//    the data; LF and NUL bytes are dropped, and so is a CR right after a dropped LF; leading
//    spaces and tabs and trailing spaces are removed, and a text that then begins with a
//    double quote is cut to what lies between it and the next one.
// Throws RunError 5 for an item over kMaxItemLength bytes.
std::optional<ScannedItem> scan_item(ItemSource& source);

}  // namespace io
