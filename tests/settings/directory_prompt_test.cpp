// The upload folder as the operator types it at the prompt, through the real one-line editor,
// and the one form the rest of the run relies on: the reply as typed, ending in "\".
#include "settings/directory_prompt.h"

#include <gtest/gtest.h>

#include <string>

#include "host/console/video.h"
#include "support/fake_keyboard.h"
#include "support/run_error_of.h"

using run::ConsoleScreen;
using run::ScreenPosition;
using settings::DirectoryPrompt;

namespace {

std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

struct ReplyCase {
  const char* typed;      // keys, Enter included
  const char* directory;  // what the run gets
};

class DirectoryPromptTest : public testing::Test {
 protected:
  std::string ask(std::string_view typed) {
    keyboard_.type(typed);
    return DirectoryPrompt::ask(screen_, keyboard_);
  }
  std::string row(int r) const { return trimmed(video_.row_text(r)); }

  host::Video video_;
  ConsoleScreen screen_{video_};
  FakeKeyboard keyboard_;  // at the terminal
};

TEST_F(DirectoryPromptTest, TheReplyAsTypedEndsInABackslash) {
  const ReplyCase cases[] = {
      {"D:\\UPLOAD\r", "D:\\UPLOAD\\"},
      {"D:\\UPLOAD\\\r", "D:\\UPLOAD\\"},  // a backslash of its own is kept, not doubled
      {"D:\r", "D:\\"},                    // the root of D, not its current folder
      {"\\\r", "\\"},
      {"D:\\UP/\r", "D:\\UP/\\"},          // a slash is no backslash
      {"d:\\upload\r", "d:\\upload\\"},    // lower case stays as typed
      {"UPLOAD\r", "UPLOAD\\"},            // relative to the working folder
      {"   D:\\UPLOAD  \r", "D:\\UPLOAD\\"},  // the blanks around an item go
      {"\"D:\\MY UP\"\r", "D:\\MY UP\\"},     // quotes group, and are not part of it
      {"D:\\UPLAOD\x08\x08\x08OAD\r", "D:\\UPLOAD\\"},  // what the editor shows is taken
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.typed)));
    screen_.clear();
    EXPECT_EQ(ask(c.typed), c.directory);
    EXPECT_EQ(keyboard_.keys_left(), 0u);
  }
}

TEST_F(DirectoryPromptTest, ShowsThePromptAndLeavesTheCursorOnTheNextRow) {
  screen_.clear();
  EXPECT_EQ(ask("d:\\upload\r"), "d:\\upload\\");
  EXPECT_EQ(row(1), "* ZIP directory (D:\\UPLOAD) >> d:\\upload");
  EXPECT_EQ(screen_.cursor(), (ScreenPosition{2, 1}));
}

// From cron or a pipe the reply is a line of standard input, LF or CR LF ended.
TEST(DirectoryPromptRedirected, TakesTheLineAsTypedAtTheTerminal) {
  for (std::string_view line : {"d:\\up\n", "d:\\up\r\n"}) {
    host::Video video;
    ConsoleScreen screen(video);
    FakeKeyboard keyboard(/*redirected=*/true);
    keyboard.type(line);
    EXPECT_EQ(DirectoryPrompt::ask(screen, keyboard), "d:\\up\\");
  }
}

TEST_F(DirectoryPromptTest, AReplyOfMoreThanOneItemIsAskedForAgain) {
  screen_.clear();
  EXPECT_EQ(ask("D:\\UP,LOAD\rD:\\UPLOAD\r"), "D:\\UPLOAD\\");
  EXPECT_EQ(row(1), "* ZIP directory (D:\\UPLOAD) >> D:\\UP,LOAD");
  EXPECT_EQ(row(2), "");
  EXPECT_EQ(row(3), "Recommencer depuis le d\x82" "but");
  EXPECT_EQ(row(4), "* ZIP directory (D:\\UPLOAD) >> D:\\UPLOAD");
}

TEST_F(DirectoryPromptTest, AnEmptyReplyIsAnIllegalFunctionCall) {
  for (std::string_view typed : {"\r", "     \r", "\"\"\r"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(typed)));
    screen_.clear();
    EXPECT_EQ(error_of([&] { ask(typed); }), host::DosError::IllegalFunctionCall);
  }
}

}  // namespace
