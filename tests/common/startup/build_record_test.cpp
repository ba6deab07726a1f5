// The build record travels in the binary's own bytes, in order, each text
// after its marker, as the versions tool reads it out of a program file.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "common/base/settings.h"

namespace {

// Reads this test program's own file from /proc/self/exe as raw bytes and finds the one build
// record in it.
TEST(BuildRecord, FourMarkedTextsInOrderInTheProgramFile) {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  ASSERT_TRUE(in);
  // The istreambuf_iterator pair copies every byte, NULs included, so find and compare below can
  // run past the ends of the texts.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string marker = "#!@$ ";
  size_t at = bytes.find(marker + "Server Revision ");
  ASSERT_NE(at, std::string::npos);
  // A second search from one byte past the first hit finds any later copy of the first marker;
  // npos means the record occurs once.
  ASSERT_EQ(bytes.find(marker + "Server Revision ", at + 1), std::string::npos)
      << "one record per program";

  std::string texts[4];
  // Each text must start exactly where the last one ended: the marker at at, then text up to the
  // next NUL. For example, "#!@$ Built for x\0" gives "Built for x", and at moves past that NUL.
  for (auto& text : texts) {
    ASSERT_EQ(bytes.compare(at, marker.size(), marker), 0);
    const size_t end = bytes.find('\0', at);
    ASSERT_NE(end, std::string::npos);
    text = bytes.substr(at + marker.size(), end - at - marker.size());
    EXPECT_LE(text.size(), 255u);
    at = end + 1;
  }
  EXPECT_TRUE(std::regex_match(texts[0], std::regex(R"(Server Revision [0-9.]+ Build [0-9]+ Branch \S+)")))
      << texts[0];
  // rfind with position 0 returns 0 only when the text begins with that prefix.
  EXPECT_EQ(texts[1].rfind("Built for ", 0), 0u) << texts[1];
  EXPECT_TRUE(std::regex_match(
      texts[2], std::regex(R"(Created on [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] \d\d:\d\d:\d\d UTC \d{4})")))
      << texts[2];
  EXPECT_EQ(texts[3].rfind("Built in /", 0), 0u) << texts[3];
  // lib_build_record keeps the marker in front of the first text, so the program's own copy has to
  // match the bytes in the file.
  EXPECT_EQ(std::string(lib_build_record), "#!@$ " + texts[0]);
}

}  // namespace
