// The item rules on bytes in memory: how a stream splits into items, and when a typed line
// holds exactly one.
#include "io/items.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/run_error.h"
#include "support/run_error_of.h"

using io::ItemEnd;
using io::ItemSource;
using io::ScannedItem;
using io::kMaxItemLength;
using io::scan_item;
using io::single_item;

namespace {

// Runs the item scanner on byte strings and compares the items, their ends and what stays unread.
// BytesSource plays the part of a file: peek shows the next byte, take uses it up, and the
// position it keeps lets each scan_item go on where the last one stopped. items_of repeats that
// until no item comes back, which serves the table of streams and the length tests. single_item is
// tested apart, with a whole typed line going in and one item or nothing coming out.
class BytesSource : public ItemSource {
 public:
  explicit BytesSource(std::string bytes) : bytes_(std::move(bytes)) {}
  // The cast keeps high bytes apart from the end: where char is signed, 0xFF would otherwise turn
  // into -1, the value for no more data.
  int peek() override {
    return pos_ < bytes_.size() ? static_cast<unsigned char>(bytes_[pos_]) : -1;
  }
  void take() override { ++pos_; }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

// Every item up to the end of the data.
std::vector<std::string> items_of(std::string bytes) {
  BytesSource source(std::move(bytes));
  std::vector<std::string> items;
  while (std::optional<ScannedItem> item = scan_item(source)) items.push_back(item->text);
  return items;
}

struct Stream {
  std::string name;
  std::string bytes;
  std::vector<std::string> items;
};

TEST(ItemScanner, SplitsStreamsByTheItemRules) {
  using V = std::vector<std::string>;
  // Compare the rows with quotes: "A"X gives A and X, as the X begins a new item, but with a tab
  // before the quote the CD after the closing quote is dropped up to the comma. In CR CR LF the
  // first CR ends the A, and the CR LF ends an empty line.
  const std::vector<Stream> cases = {
      {"blank before a comma goes", "C:\\ADS\\PROMO.TXT , EXTRA\r\n", V{"C:\\ADS\\PROMO.TXT", "EXTRA"}},
      {"LF alone ends no line", "ONE\nTWO\nTHREE\n", V{"ONETWOTHREE"}},
      {"empty line is an empty item", "A\r\n\r\nB\r\n", V{"A", "", "B"}},
      {"quotes keep blanks", "\"C:\\MY DIR\\X.ZIP\"\r\n", V{"C:\\MY DIR\\X.ZIP"}},
      {"quotes hold commas and line ends", "\"A,B\r\nC\",D", V{"A,B\r\nC", "D"}},
      {"blanks then comma after a quote", "\"A\"  ,B", V{"A", "B"}},
      {"other byte after a quote begins the next item", "\"A\"X", V{"A", "X"}},
      {"CR LF after a quote", "\"A\"\r\nB", V{"A", "B"}},
      {"unclosed quote runs to the end", "\"unclosed, still", V{"unclosed, still"}},
      {"two quotes: empty item", "\"\"\r\n", V{""}},
      {"leading spaces and tabs, trailing spaces only", " \t X \t \r\n", V{"X \t"}},
      {"NUL dropped", std::string("A\0B\r\n", 5), V{"AB"}},
      {"LF CR is no line end", "AB\n\rCD\r\n", V{"ABCD"}},
      {"trimmed text starting with a quote", "\t\"AB\"CD,E", V{"AB", "E"}},
      {"empty items between commas", "A,,B", V{"A", "", "B"}},
      {"comma at the end", "A,", V{"A"}},
      {"CR CR LF: an empty line", "A\r\r\nB", V{"A", "", "B"}},
      {"only spaces", "   ", V{}},
      {"spaces after the last item", "A\r\n   ", V{"A"}},
      {"case and tabs inside kept", "mixed\tCase", V{"mixed\tCase"}},
      {"bytes above 127 kept", "caf\x82\r\n", V{"caf\x82"}},
  };
  for (const Stream& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(items_of(c.bytes), c.items);
  }
}

TEST(ItemScanner, LongestItem) {
  // The limit is inclusive: an item of exactly this length passes and one byte more raises, quoted
  // or not.
  EXPECT_EQ(items_of(std::string(kMaxItemLength, 'X')).front().size(), kMaxItemLength);
  EXPECT_EQ(error_of([] { items_of(std::string(kMaxItemLength + 1, 'X')); }),
            host::DosError::IllegalFunctionCall);
  EXPECT_EQ(error_of([] { items_of("\"" + std::string(kMaxItemLength + 1, 'X') + "\""); }),
            host::DosError::IllegalFunctionCall);
  // Blanks that trimming removes do not count.
  EXPECT_EQ(items_of("X" + std::string(40000, ' ') + "\r\n"), std::vector<std::string>{"X"});
  // The tabs stand in front because trimming takes leading tabs but leaves trailing ones.
  EXPECT_EQ(items_of(std::string(40000, '\t') + "X"), std::vector<std::string>{"X"});
}

TEST(ItemScanner, LeavesWhatFollowsTheItemInTheSource) {
  BytesSource source("FIRST,SECOND\r\nTHIRD");
  // The separator is taken along with its item, so the source then stands at the S and not at the
  // comma. The same holds for both bytes of CR LF.
  EXPECT_EQ(scan_item(source)->end, ItemEnd::Comma);
  EXPECT_EQ(source.peek(), 'S');
  EXPECT_EQ(scan_item(source)->end, ItemEnd::LineEnd);
  EXPECT_EQ(source.peek(), 'T');
  // Data that stops without a separator still gives its last item.
  EXPECT_EQ(scan_item(source)->end, ItemEnd::EndOfData);
}

struct Line {
  std::string typed;
  // nullopt refuses the line, while an empty string accepts it as the empty item.
  std::optional<std::string> item;
};

TEST(SingleItem, TypedLineHoldsExactlyOneItem) {
  // A line is judged differently from a stream in two places. Blanks alone are one empty item here
  // but none in a stream, and a comma at the end refuses the line, while the stream "A," simply
  // holds A.
  const std::vector<Line> cases = {
      {"D:\\UPLOAD\\", "D:\\UPLOAD\\"},
      {"  D:\\UPLOAD\\  ", "D:\\UPLOAD\\"},
      {"D:\\UP,LOAD", std::nullopt},
      {"D:\\UPLOAD\\,", std::nullopt},
      {"", ""},
      {"      ", ""},
      {"\"\"", ""},
      {"\"C:\\MY DIR\\\"", "C:\\MY DIR\\"},
      {"\"A,B\"", "A,B"},
      {"\"A\"   ", "A"},
      {"\"A\" B", std::nullopt},
      {"\"A\",", std::nullopt},
      {"\"unclosed", "unclosed"},
      {"\t\"A\"", "A"},
      {"\t\"A\"B", std::nullopt},
      {"A\tB", "A\tB"},
      {"d:\\upload\\", "d:\\upload\\"},  // no case change
  };
  for (const Line& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(single_item(c.typed), c.item);
  }
}

}  // namespace
