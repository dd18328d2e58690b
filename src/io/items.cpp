/*
 * Splits a stream of bytes into items, looking one byte ahead through ItemSource so that files and
 * typed lines follow the same rules. scan_item skips spaces and lets the first other byte choose
 * the quoted or the plain scanner; each takes the separator it stops at and records how the item
 * ended. single_item runs one scan over a typed line and uses that record to tell whether anything
 * else was there.
 */
#include "io/items.h"

#include "io/run_error.h"

namespace io {

namespace {

constexpr int kQuote = '"';

class LineSource : public ItemSource {
 public:
  explicit LineSource(std::string_view line) : line_(line) {}
  int peek() override {
    return pos_ < line_.size() ? static_cast<unsigned char>(line_[pos_]) : -1;
  }
  void take() override { ++pos_; }

 private:
  std::string_view line_;
  std::size_t pos_ = 0;
};

void append(std::string& text, std::size_t count, char c) {
  if (text.size() + count > kMaxItemLength) throw RunError(host::DosError::IllegalFunctionCall);
  text.append(count, c);
}

ScannedItem scan_quoted(ItemSource& source) {
  ScannedItem item;
  source.take();  // the opening quote
  int c;
  // Commas, CR and LF are ordinary text in here. Without a closing quote the item runs to the end
  // of the data and is still accepted.
  while ((c = source.peek()) != -1 && c != kQuote) {
    append(item.text, 1, static_cast<char>(c));
    source.take();
  }
  if (c == kQuote) source.take();
  while (source.peek() == ' ') source.take();
  c = source.peek();
  if (c == ',') {
    source.take();
    item.end = ItemEnd::Comma;
  } else if (c == '\r') {
    source.take();
    if (source.peek() == '\n') source.take();
    item.end = ItemEnd::LineEnd;
  } else {
    // The byte found here is not taken, so the next scan starts with it.
    item.end = c == -1 ? ItemEnd::EndOfData : ItemEnd::Other;
  }
  return item;
}

ScannedItem scan_plain(ItemSource& source) {
  ScannedItem item;
  std::size_t pending_spaces = 0;  // trailing spaces go only once a byte follows them
  bool after_lf = false;
  for (;;) {
    int c = source.peek();
    if (c == -1) {
      item.end = ItemEnd::EndOfData;
      break;
    }
    source.take();
    if (c == ',') {
      item.end = ItemEnd::Comma;
      break;
    }
    if (c == '\r') {
      if (after_lf) {  // LF CR is no line end: LF alone never ends a line
        after_lf = false;
        continue;
      }
      if (source.peek() == '\n') source.take();
      item.end = ItemEnd::LineEnd;
      break;
    }
    after_lf = c == '\n';
    if (c == '\n' || c == 0) continue;
    if (item.text.empty() && (c == ' ' || c == '\t')) continue;
    if (c == ' ') {
      ++pending_spaces;
      continue;
    }
    // Adds the held-back spaces plus one place, then overwrites that last place with the byte:
    // "A", two spaces and "B" append three spaces, the third becoming "B".
    append(item.text, pending_spaces + 1, ' ');
    item.text.back() = static_cast<char>(c);
    pending_spaces = 0;
  }
  if (!item.text.empty() && item.text.front() == kQuote) {
    // Reached when a tab, LF or NUL stood before the quote, hiding it from scan_item. For "AB"C
    // the closing quote is at 3, so the text becomes AB and the C sets dropped_after_quote.
    std::size_t close = item.text.find(kQuote, 1);
    if (close == std::string::npos) {
      item.text.erase(0, 1);
    } else {
      item.dropped_after_quote = close + 1 < item.text.size();
      item.text = item.text.substr(1, close - 1);
    }
  }
  return item;
}

}  // namespace

std::optional<ScannedItem> scan_item(ItemSource& source) {
  while (source.peek() == ' ') source.take();
  int c = source.peek();
  if (c == -1) return std::nullopt;
  return c == kQuote ? scan_quoted(source) : scan_plain(source);
}

std::optional<std::string> single_item(std::string_view line) {
  LineSource source(line);
  std::optional<ScannedItem> item = scan_item(source);
  if (!item) return std::string();
  // A line end alone is not enough: text after a CR would be a second item, hence the last peek.
  bool alone = item->end != ItemEnd::Comma && item->end != ItemEnd::Other &&
               !item->dropped_after_quote && source.peek() == -1;
  if (!alone) return std::nullopt;
  return std::move(item->text);
}

}  // namespace io
