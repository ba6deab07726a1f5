// Importing the mount options word from an options file: the word is 64
// bits wide and every one of its bits may be set, so a value with the top
// bit set is taken whole or refused in words, never read as no options.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "mount_fixture.h"
#include "mountcfg/mntcheck.h"
#include "mountcfg/mntargs.h"

namespace {

class ImportOptionsWordTest : public mount_test::MountTest {
 protected:
  // Imports an options file of fsname=data1 and the line.
  int import(const char* line, char* text, int size, MntArgs** r) {
    write_file("C:\\opts\\data1.opt", std::string("fsname=data1\r\n") + line + "\r\n");
    uint64_t mask = 0;
    return MntArgsImport("C:\\opts\\data1.opt", text, size, &mask, r);
  }
};

TEST_F(ImportOptionsWordTest, a_word_with_its_top_bit_set_is_kept_or_refused) {
  struct Case {
    const char* line;
    uint64_t value;
  } const cases[] = {
      {"mntoptions=0x8000000000000080", 0x8000000000000080ull},
      {"MountOptions64=18446744073709551615", ~uint64_t{0}},
      {"mntoptions=0xFFFFFFFF00000080", 0xFFFFFFFF00000080ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    char text[512] = "";
    MntArgs* r = nullptr;
    int rc = import(c.line, text, sizeof text, &r);
    if (rc == 0) {
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->mntoptions, c.value) << "the options word was not taken as given";
    } else {
      EXPECT_EQ(r, nullptr);
      EXPECT_NE(text[0], '\0') << "refused without a word";
    }
    MntArgsFree(&r);
  }
}

// The word's 32-bit halves and every number of the file: a value the
// field or half holds is taken whole, anything else (not a number, wider
// than the half) refused in words, never read as 0 or cut.
TEST_F(ImportOptionsWordTest, halves_and_numbers_are_taken_whole_or_refused) {
  struct Case {
    const char* line;
    bool taken;
    uint64_t options;  // mntoptions when taken
  } const cases[] = {
      {"MountOptions=0xFFFFFFFF", true, 0xFFFFFFFFull},
      {"MountOptions2=0xFFFFFFFF", true, 0xFFFFFFFF00000080ull},
      {"MountOptions2=0x100000000", false, 0},
      {"MountOptions=0x100000000", false, 0},
      {"mntoptions=bogus", false, 0},
      {"MountOptions2=", true, 0x80},  // no value: the line is skipped
      {"mntoptions=18446744073709551616", false, 0},  // 2^64
      {"ingest_max_seg_size=0xFFFFFFFFFFFFFFFF", true, 0x80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    char text[512] = "";
    MntArgs* r = nullptr;
    int rc = import(c.line, text, sizeof text, &r);
    if (c.taken) {
      ASSERT_EQ(rc, 0) << text;
      EXPECT_EQ(r->mntoptions, c.options);
    } else {
      EXPECT_EQ(rc, 11);
      EXPECT_EQ(r, nullptr);
      EXPECT_NE(std::string(text).find("is invalid in file"), std::string::npos) << text;
    }
    MntArgsFree(&r);
  }
}

}  // namespace
