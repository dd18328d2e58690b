// The keyboard prompt and its one-line editor, driven by scripted keys.
#include "io/keyboard_prompt.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "io/run_error.h"
#include "support/fake_keyboard.h"
#include "support/memory_output.h"
#include "support/run_error_of.h"

using io::RunBreak;
using io::RunError;
using io::prompt_item;
using io::wait_for_return_key;
using run::ConsoleScreen;
using run::ScreenPosition;

namespace {

using host::Key;

// Feeds scripted keys to the prompt and checks the item it returns, the rows and cursor on the
// screen, the beeps and the keys left over. A script mixes text and single keys and is queued
// whole before prompt_item runs, which prints the prompt, edits until Enter, and asks again if the
// line does not hold exactly one item. The fixture holds one screen and one keyboard for a test,
// while loops over cases build their own for each pass. Redirected input and output and the wait
// for a key are covered at the end.
const std::string kPrompt = "* ZIP directory (D:\\UPLOAD) >> ";
// The literal is split because the b of "but" is a hex digit and would become part of the escape.
const std::string kRedo = "Recommencer depuis le d\x82" "but";

// A step of a key script: text typed as characters, or one key.
struct Step {
  // The conversions are implicit so that a script can list strings and keys side by side. A
  // literal needs this constructor of its own: going through std::string would take two
  // user-defined conversions, and C++ allows one.
  Step(const char* text) : text(text) {}             // NOLINT(google-explicit-constructor)
  Step(std::string text) : text(std::move(text)) {}  // NOLINT(google-explicit-constructor)
  Step(Key key) : key(key), is_key(true) {}          // NOLINT(google-explicit-constructor)
  std::string text;
  Key key;
  // Tells script which field counts: key when true, text when false.
  bool is_key = false;
};

// Keys with a character have it as the first value; the others have 0 there and a constant second.
// Ctrl-Break is two zeros, so only the second value tells it from Ctrl-@, which the editor
// ignores.
const Key kEnter{13, 0}, kEsc{27, 0}, kBackspace{8, 0}, kTab{9, 0}, kCtrlC{3, 0}, kCtrlBreak{0, 0},
    kLeft{0, Key::kLeft}, kRight{0, Key::kRight}, kHome{0, Key::kHome}, kEnd{0, Key::kEnd},
    kIns{0, Key::kIns}, kDel{0, Key::kDel}, kUp{0, Key::kUp}, kDown{0, Key::kDown},
    kPgUp{0, Key::kPgUp}, kCtrlAt{0, Key::kCtrlAt};

void script(FakeKeyboard& keyboard, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    if (step.is_key) {
      keyboard.press(step.key);
    } else {
      keyboard.type(step.text);
    }
  }
}

// Drops the blanks of the unused cells at the end of a row. Blanks typed at the end of a line are
// lost too, so a row check cannot show them.
std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

class KeyboardPromptTest : public testing::Test {
 protected:
  // The steps must include the Enter: if the keys run out first, prompt_item throws.
  std::string prompt(const std::vector<Step>& steps) {
    script(keyboard_, steps);
    return prompt_item(screen_, keyboard_, kPrompt);
  }
  std::string row(int r) const { return trimmed(video_.row_text(r)); }

  // screen_ is built on video_, so video_ has to be declared before it.
  host::Video video_;
  ConsoleScreen screen_{video_};
  FakeKeyboard keyboard_;
};

TEST_F(KeyboardPromptTest, EditingKeys) {
  struct Case {
    const char* name;
    std::vector<Step> keys;  // Enter follows
    std::string item;
  };
  // Tab counts from the start of the typed line, not from the screen column, which the prompt
  // shifts. After "ab" it adds 6 blanks to reach 8, and from 8 it adds 8 more. Inside "abcd" at 1
  // it adds 7 and pushes "bcd" along, even in overwrite mode.
  const std::vector<Case> cases = {
      {"plain", {"D:\\UPLOAD"}, "D:\\UPLOAD"},
      {"overwrite mode first", {"abc", kHome, "X"}, "Xbc"},
      {"Ins toggles insert", {"abc", kHome, kIns, "X"}, "Xabc"},
      {"Ins again is overwrite", {"abc", kHome, kIns, kIns, "X"}, "Xbc"},
      {"typing at the end extends in overwrite mode", {"ab", kEnd, "c"}, "abc"},
      {"Backspace", {"abc", kBackspace}, "ab"},
      {"Backspace inside", {"abc", kLeft, kBackspace}, "ac"},
      {"Backspace at the start does nothing", {"abc", kHome, kBackspace}, "abc"},
      {"Del", {"abc", kHome, kDel}, "bc"},
      {"Del at the end does nothing", {"abc", kDel}, "abc"},
      {"Left and insert", {"ac", kLeft, kIns, "b"}, "abc"},
      {"Right stops at the end", {"ab", kHome, kRight, kRight, kRight, "c"}, "abc"},
      {"Left stops at the start", {"bc", kLeft, kLeft, kLeft, kIns, "a"}, "abc"},
      {"End", {"abc", kHome, kEnd, "d"}, "abcd"},
      {"Esc clears", {"abc", kEsc, "x"}, "x"},
      {"Esc then nothing is the empty item", {"abc", kEsc}, ""},
      {"Tab to the next multiple of 8", {"ab", kTab, "c"}, "ab      c"},
      {"Tab from a multiple of 8", {"abcdefgh", kTab, "i"}, "abcdefgh        i"},
      {"Tab inserts in overwrite mode", {"abcd", kHome, kRight, kTab}, "a       bcd"},
      {"keys without a use do nothing", {"ab", kUp, kDown, kPgUp, kCtrlAt, Key{1, 0}, "c"}, "abc"},
      {"code page 850 characters", {"r\x82sum\x82"}, "r\x82sum\x82"},
      {"quoted item keeps its blank", {"\"C:\\MY DIR\\X.ZIP\""}, "C:\\MY DIR\\X.ZIP"},
      {"blanks only", {"   "}, ""},
      {"two quotes", {"\"\""}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new screen and keyboard for each case, so that beeps, leftover keys and text of one do not
    // count in the next.
    host::Video video;
    ConsoleScreen screen(video);
    FakeKeyboard keyboard;
    script(keyboard, c.keys);
    keyboard.press(kEnter);
    EXPECT_EQ(prompt_item(screen, keyboard, kPrompt), c.item);
    EXPECT_EQ(keyboard.keys_left(), 0u);
    EXPECT_EQ(video.beeps(), 0);
  }
}

TEST_F(KeyboardPromptTest, EnterAcceptsWherePrintedAndGoesToTheNextRow) {
  screen_.clear();
  // Enter comes with the cursor at the start of the line; the whole line is accepted all the same,
  // not just what stands before the cursor.
  EXPECT_EQ(prompt({"D:\\UPLOAD", kHome, kEnter}), "D:\\UPLOAD");
  EXPECT_EQ(row(1), kPrompt + "D:\\UPLOAD");
  EXPECT_EQ(screen_.cursor(), (ScreenPosition{2, 1}));
}

TEST_F(KeyboardPromptTest, TheScreenShowsTheLineAsEdited) {
  screen_.clear();
  script(keyboard_, {"abcdef", kHome, kDel, kDel});
  // Nothing accepted yet: the keys run out, which a terminal would never do; stop there.
  EXPECT_THROW(prompt_item(screen_, keyboard_, kPrompt), RunError);
  EXPECT_EQ(row(1), kPrompt + "cdef");  // the two freed cells are blank again
  // Columns count from 1 and the prompt fills 1 to 31, so the start of the line is column 32.
  EXPECT_EQ(video_.cursor_column(), static_cast<int>(kPrompt.size()) + 1);
}

TEST_F(KeyboardPromptTest, At255CharactersAKeyThatWouldLengthenIsRefusedWithABeep) {
  const std::string full(255, 'a');
  // The 'b' would be character 256. It is dropped with one beep, and Enter still accepts the 255
  // before it.
  EXPECT_EQ(prompt({full, "b", kEnter}), full);
  EXPECT_EQ(video_.beeps(), 1);
}

TEST_F(KeyboardPromptTest, At255CharactersOverwritingIsStillAllowed) {
  const std::string full(255, 'a');
  // Replacing the first character leaves the length at 255, so there is nothing to refuse.
  EXPECT_EQ(prompt({full, kHome, "b", kEnter}), "b" + full.substr(1));
  EXPECT_EQ(video_.beeps(), 0);
}

TEST_F(KeyboardPromptTest, ATabThatWouldPassTheLimitIsRefusedWhole) {
  const std::string almost(250, 'a');
  // From 250 the next multiple of 8 is 256, one over the limit. None of the six blanks goes in,
  // not even the five that would fit.
  EXPECT_EQ(prompt({almost, kTab, kEnter}), almost);
  EXPECT_EQ(video_.beeps(), 1);
}

// A line longer than the rest of the window scrolls it; editing still lands on the right
// cells afterwards.
TEST_F(KeyboardPromptTest, ALongLineOnTheLastRowScrollsAndStaysEditable) {
  screen_.clear();
  screen_.move_cursor({24, 1});
  const std::string typed(100, 'x');
  // Typing past the row scrolls the window, so Home has to find the start of the line one row
  // higher than where it was printed.
  EXPECT_EQ(prompt({typed, kHome, "Y", kEnter}), "Y" + typed.substr(1));
  // 49 characters fit beside the 31 of the prompt, and the other 51 go to the next row. The wrap
  // scrolls once and Enter once more, which takes the prompt from row 24 to row 22.
  const std::size_t first_row = 80 - kPrompt.size();
  EXPECT_EQ(row(22), kPrompt + "Y" + std::string(first_row - 1, 'x'));
  EXPECT_EQ(row(23), std::string(100 - first_row, 'x'));
  EXPECT_EQ(screen_.cursor(), (ScreenPosition{24, 1}));
}

TEST_F(KeyboardPromptTest, ALineWithMoreThanOneItemIsAskedAgain) {
  screen_.clear();
  EXPECT_EQ(prompt({"D:\\UP,LOAD", kEnter, "\"D:\\A\"B", kEnter, "D:\\UPLOAD", kEnter}),
            "D:\\UPLOAD");
  // Each refused line uses three rows, for the line, a blank and the message, so the prompts stand
  // on rows 1, 4 and 7.
  EXPECT_EQ(row(1), kPrompt + "D:\\UP,LOAD");
  EXPECT_EQ(row(2), "");
  EXPECT_EQ(row(3), kRedo);
  EXPECT_EQ(row(4), kPrompt + "\"D:\\A\"B");  // text after a closing quote
  EXPECT_EQ(row(5), "");
  EXPECT_EQ(row(6), kRedo);
  EXPECT_EQ(row(7), kPrompt + "D:\\UPLOAD");  // the prompt again, with an empty line
  EXPECT_EQ(screen_.cursor(), (ScreenPosition{8, 1}));
}

TEST_F(KeyboardPromptTest, CtrlCOrCtrlBreakPrintsTheBreakNoticeAndEndsTheRun) {
  for (Key break_key : {kCtrlC, kCtrlBreak}) {
    host::Video video;
    ConsoleScreen screen(video);
    FakeKeyboard keyboard;
    screen.clear();
    // Home moves the cursor off the end before the break, so the row check shows that the notice
    // goes after the text and not over it.
    script(keyboard, {"abc", kHome, break_key, "typed ahead", kEnter});
    EXPECT_THROW(prompt_item(screen, keyboard, kPrompt), RunBreak);
    EXPECT_EQ(keyboard.keys_left(), 0u);  // keys typed ahead thrown away
    EXPECT_EQ(keyboard.discards(), 1);
    EXPECT_EQ(trimmed(video.row_text(1)), kPrompt + "abc*Rupture*");
    // Three typed characters and nine of the notice put the cursor 13 columns past the prompt.
    // Unlike Enter, a break does not go to the next row.
    EXPECT_EQ(screen.cursor(), (ScreenPosition{1, static_cast<int>(kPrompt.size()) + 13}));
  }
}

TEST_F(KeyboardPromptTest, TheEndOfRedirectedInputIsInputPastEndOfFile) {
  FakeKeyboard keyboard(/*redirected=*/true);
  keyboard.type("D:\\UPLO");
  // No Enter was read, so the part of a line typed so far is not returned as an answer.
  EXPECT_EQ(error_of([&] { prompt_item(screen_, keyboard, kPrompt); }),
            host::DosError::InputPastEndOfFile);
}

TEST_F(KeyboardPromptTest, RedirectedInputLinesEndAtCrLfOrLf) {
  FakeKeyboard keyboard(/*redirected=*/true);
  // Three line ends in one stream: CR LF, LF alone, and a CR as the last byte. If the LF after the
  // first CR counted as a line end, the second call would return an empty item.
  keyboard.type("D:\\A\r\nD:\\B\nD:\\C\r");
  EXPECT_EQ(prompt_item(screen_, keyboard, kPrompt), "D:\\A");
  EXPECT_EQ(prompt_item(screen_, keyboard, kPrompt), "D:\\B");  // the LF of CR LF was no line
  EXPECT_EQ(prompt_item(screen_, keyboard, kPrompt), "D:\\C");
}

TEST_F(KeyboardPromptTest, AtTheTerminalLfIsNoLineEnd) {
  // The LF is dropped like a key without a use, so the B lands right after the A.
  EXPECT_EQ(prompt({"D:\\A", Key{'\n', 0}, "B", kEnter}), "D:\\AB");
}

// With standard output redirected the log shows each answer after its question.
TEST(KeyboardPromptRedirected, TheAcceptedLineIsWrittenAfterThePrompt) {
  host::Video video;
  MemoryOutput out;
  ASSERT_NE(out.file(), nullptr);
  {
    // The inner block destroys the screen before the bytes are compared, so the check sees the
    // output as the screen leaves it.
    ConsoleScreen screen(video, out.file());
    FakeKeyboard keyboard;
    script(keyboard, {"D:\\UP,LOAD", kEnter, "D:\\UPLOAD", kEnter});
    EXPECT_EQ(prompt_item(screen, keyboard, kPrompt), "D:\\UPLOAD");
    // The typing showed on the screen, which went on to the next row at each Enter.
    EXPECT_EQ(trimmed(video.row_text(1)), "D:\\UP,LOAD");
    EXPECT_EQ(trimmed(video.row_text(2)), "D:\\UPLOAD");
  }
  // Each line is written whole at its Enter, the refused one included. The prompt appears here and
  // not on the screen, where row 1 held the typing alone.
  EXPECT_EQ(out.bytes(),
            kPrompt + "D:\\UP,LOAD\r\n\r\n" + kRedo + "\r\n" + kPrompt + "D:\\UPLOAD\r\n");
}

TEST_F(KeyboardPromptTest, WaitForReturnKeyThrowsAwayEarlierKeysAndWaitsForOne) {
  screen_.clear();
  screen_.print("*Rupture*");
  // The text is there before the wait and is thrown away; the two later keys arrive after that.
  // The q ends the wait and the r must stay, so one key is left.
  keyboard_.type("typed before").press_later(Key{'q', 0}).press_later(Key{'r', 0});
  wait_for_return_key(screen_, keyboard_);
  EXPECT_EQ(keyboard_.discards(), 1);
  EXPECT_EQ(keyboard_.keys_left(), 1u);  // exactly one key taken after the discard
  EXPECT_EQ(row(1), "*Rupture*");
  EXPECT_EQ(row(2), "Appuyez sur une touche pour retourner au syst\x8a" "me");
  EXPECT_EQ(screen_.cursor(), (ScreenPosition{3, 1}));
}

}  // namespace
