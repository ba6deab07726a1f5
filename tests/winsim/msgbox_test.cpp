// Where message boxes go: the text sinks print "<caption>: <text>" on their
// stream and answer with the default button; whether boxes are printed text
// follows the installed sink.
#include "winsim/msgbox.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "support/test_env.h"

namespace {

// What the call printed on a standard stream (1 or 2).
template <typename F>
std::string printed_on(int fd, F call) {
  std::string path = xrfs_test::base_dir() + "/msgbox.stream";
  FILE* stream = fd == 1 ? stdout : stderr;
  fflush(stream);
  int saved = dup(fd);
  FILE* file = fopen(path.c_str(), "w");
  dup2(fileno(file), fd);
  call();
  fflush(stream);
  dup2(saved, fd);
  close(saved);
  fclose(file);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(MessageBoxSinks, TextSinksPrintOnTheirStream) {
  winsim::StdoutMessageBoxSink out;
  winsim::StderrMessageBoxSink err;
  int answer = 0;
  auto ask = [&] {
    answer = out.show(nullptr, "Caption", "Line 1\nLine 2", MB_YESNO | MB_DEFBUTTON2);
  };
  EXPECT_EQ(printed_on(1, ask), "Caption: Line 1\nLine 2\n");
  EXPECT_EQ(answer, IDNO);
  EXPECT_EQ(printed_on(1, [&] { err.show(nullptr, "C", "T", MB_OK); }), "");
  EXPECT_EQ(printed_on(2, [&] { answer = err.show(nullptr, nullptr, nullptr, MB_OKCANCEL); }),
            ": \n");
  EXPECT_EQ(answer, IDOK);
  EXPECT_TRUE(out.prints_text());
  EXPECT_TRUE(err.prints_text());
}

TEST(MessageBoxSinks, PrintedOrShownFollowsTheInstalledSink) {
  EXPECT_TRUE(winsim::message_boxes_printed());  // the default: standard error
  {
    winsim::ScriptedMessageBoxSink windows;  // stands in for a window sink
    winsim::ScopedMessageBoxSink scope(&windows);
    EXPECT_FALSE(winsim::message_boxes_printed());
    {
      winsim::StdoutMessageBoxSink text;
      winsim::ScopedMessageBoxSink inner(&text);
      EXPECT_TRUE(winsim::message_boxes_printed());
      EXPECT_EQ(printed_on(1, [] { MessageBoxA(nullptr, "Text", "Caption", MB_OK); }),
                "Caption: Text\n");
    }
    EXPECT_FALSE(winsim::message_boxes_printed());
    EXPECT_EQ(MessageBoxA(nullptr, "t", "c", MB_OK), IDOK);
    EXPECT_EQ(windows.count(), 1u);
  }
  EXPECT_TRUE(winsim::message_boxes_printed());
}

}  // namespace
