// Error boxes through the scripted message-box sink.
#include <gtest/gtest.h>

#include <string>

#include "common/base/alloc.h"
#include "mountcfg/errbox.h"
#include "winsim/msgbox.h"

namespace {

// The sink is declared before the scope object, so it is built first and outlives it. Every box
// ReportError shows during a test lands in sink_. last() copies the newest call and needs at least
// one box to have been shown.
class ErrBoxTest : public ::testing::Test {
 protected:
  winsim::ScriptedMessageBoxSink sink_;
  winsim::ScopedMessageBoxSink scope_{&sink_};
  winsim::MessageBoxCall last() { return sink_.calls().back(); }
};

TEST_F(ErrBoxTest, TextWithTheSystemError) {
  // Level 2 gives the stop icon. The text is the formatted message, a blank line, the code in
  // decimal and hex, then the system's text for code 5.
  ReportError(2, 5, "Could not open '%s'.", "fsmlist");
  ASSERT_EQ(sink_.count(), 1u);
  auto call = last();
  EXPECT_EQ(call.caption, "Halcyra");
  EXPECT_EQ(call.text, "Could not open 'fsmlist'.\n\nError (5/0x5):\nAccess is denied.");
  EXPECT_EQ(call.type, MB_OK | MB_ICONSTOP | MB_TOPMOST);
  EXPECT_EQ(call.owner, nullptr);
}

TEST_F(ErrBoxTest, IconsAndNoCode) {
  // Code 0 adds no error part. Levels 0 and 1 show the information icon, and level 7 shows none.
  ReportError(0, 0, "plain");
  EXPECT_EQ(last().text, "plain");
  EXPECT_EQ(last().type, MB_OK | MB_ICONINFORMATION | MB_TOPMOST);
  ReportError(1, 0, "x");
  EXPECT_EQ(last().type & MB_ICONMASK, MB_ICONINFORMATION);
  ReportError(7, 0, "x");
  EXPECT_EQ(last().type & MB_ICONMASK, 0u);
  ReportError(2, 123456, "x");  // no system text for the code
  // 123456 is 0x1E240 in hex. With no system text for it, "Unknown error." stands in its place.
  EXPECT_EQ(last().text, "x\n\nError (123456/0x1E240):\nUnknown error.");
}

TEST_F(ErrBoxTest, LongTextIsCutWithItsErrorPart) {
  std::string big(2000, 'a');
  // The 2000-character message is cut to 1023 characters, and the error part is dropped with it
  // rather than appended.
  ReportError(2, 5, "%s", big.c_str());
  EXPECT_EQ(last().text, std::string(1023, 'a'));
}

TEST_F(ErrBoxTest, AskAnswers) {
  sink_.push_answer(IDYES);
  // Answers map IDYES to 1, IDNO to 2 and IDCANCEL to 0. With the third flag 1, an OK box is shown
  // and 0 comes back without any pushed answer.
  EXPECT_EQ(ReportErrorAsk(2, 0, 0, "Save?"), 1);
  EXPECT_EQ(last().type & MB_TYPEMASK, MB_YESNO);
  sink_.push_answer(IDNO);
  EXPECT_EQ(ReportErrorAsk(2, 0, 0, "Save?"), 2);
  sink_.push_answer(IDCANCEL);
  EXPECT_EQ(ReportErrorAsk(2, 0, 0, "Save?"), 0);
  EXPECT_EQ(ReportErrorAsk(2, 0, 1, "Note"), 0);
  EXPECT_EQ(last().type & MB_TYPEMASK, MB_OK);
}

TEST_F(ErrBoxTest, OutOfMemory) {
  // The first allocation fails, so the fixed out-of-memory text is shown instead. The reset keeps
  // later tests allocating normally.
  alloc_fail_next_for_test(1);
  ReportError(2, 5, "never shown");
  EXPECT_EQ(last().text, "Unable to display error.  Out of memory!");
  alloc_reset_for_test();
}

}  // namespace
