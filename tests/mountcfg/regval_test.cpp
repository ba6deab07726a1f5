// Registry value helpers: roots, bounded reads of outside values, deletion of
// trees and enumeration.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mount_fixture.h"
#include "mountcfg/regval.h"

namespace {

using mount_test::MountTest;

class RegValTest : public MountTest {};

// Selectors 0, 1 and 2 pick HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER and HKEY_USERS; any other
// selector, such as 3 or -1, makes every helper here return 22.
TEST_F(RegValTest, RootSelectors) {
  EXPECT_EQ(RegRootKey(0), HKEY_LOCAL_MACHINE);
  EXPECT_EQ(RegRootKey(1), HKEY_CURRENT_USER);
  EXPECT_EQ(RegRootKey(2), HKEY_USERS);
  EXPECT_EQ(RegRootKey(3), nullptr);
  DWORD v = 0;
  char text[8];
  // The handle and kind start as non-null and nonzero values, so the checks below show that a
  // refused RegEnumOpen clears both.
  RegEnum* e = reinterpret_cast<RegEnum*>(1);
  int kind = 9;
  EXPECT_EQ(RegWriteDword(3, "Software\\T", "v", 1), 22);
  EXPECT_EQ(RegReadDword(3, "Software\\T", "v", &v), 22);
  EXPECT_EQ(RegWriteString(-1, "Software\\T", "v", "x"), 22);
  EXPECT_EQ(RegReadString(3, "Software\\T", "v", sizeof text, text), 22);
  EXPECT_EQ(RegDeleteTree(3, "Software\\T", nullptr), 22);
  EXPECT_EQ(RegEnumOpen(&e, 3, "Software\\T", sizeof text, text, &kind), 22);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(kind, 0);
}

TEST_F(RegValTest, DwordReads) {
  DWORD v = 77;
  // A missing key returns 2 and leaves the output at its old value of 77.
  EXPECT_EQ(RegReadDword(0, "Software\\T", "v", &v), 2);  // missing key
  EXPECT_EQ(v, 77u);
  ASSERT_EQ(RegWriteDword(0, "Software\\T", "v", 0x12345678), 0);  // key created
  EXPECT_EQ(RegReadDword(0, "Software\\T", "v", &v), 0);
  EXPECT_EQ(v, 0x12345678u);
  EXPECT_EQ(RegReadDword(0, "Software\\T", "missing", &v), 2);

  uint64_t q = 1;
  set_value("Software\\T", "q", REG_QWORD, &q, 8);
  v = 77;
  // An 8-byte QWORD does not fit a DWORD, so the read returns 234 and leaves v unchanged.
  EXPECT_EQ(RegReadDword(0, "Software\\T", "q", &v), 234);
  EXPECT_EQ(v, 77u);
  // The stored type is not checked: 4 bytes of any type read as the number
  // the driver would see, and a shorter value is zero-extended.
  set_sz("Software\\T", "s", "123");
  EXPECT_EQ(RegReadDword(0, "Software\\T", "s", &v), 0);
  // The bytes '1', '2', '3' (0x31, 0x32, 0x33) read little-endian, with zero above them, give
  // 0x00333231.
  EXPECT_EQ(v, 0x00333231u);
  BYTE bin[4] = {0x10, 0, 0, 0};
  set_value("Software\\T", "bin", REG_BINARY, bin, 4);
  EXPECT_EQ(RegReadDword(0, "Software\\T", "bin", &v), 0);
  EXPECT_EQ(v, 16u);
  BYTE two[2] = {1, 2};
  set_value("Software\\T", "short", REG_DWORD, two, 2);
  v = 0xFFFFFFFF;
  EXPECT_EQ(RegReadDword(0, "Software\\T", "short", &v), 0);
  // Two bytes {1, 2} read as 0x0201, and the upper bytes are cleared even though v started as all
  // ones.
  EXPECT_EQ(v, 0x0201u);
}

TEST_F(RegValTest, StringReadsAreBoundedAndTerminated) {
  char buf[8];
  // Seven characters and the terminator exactly fill the 8-byte buffer.
  ASSERT_EQ(RegWriteString(0, "Software\\T", "s", "1234567"), 0);
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(RegReadString(0, "Software\\T", "s", sizeof buf, buf), 0);
  EXPECT_STREQ(buf, "1234567");
  ASSERT_EQ(RegWriteString(0, "Software\\T", "s", "12345678"), 0);
  // Eight characters need 9 bytes, so the read is refused with 234 and the buffer is left as an
  // empty string.
  EXPECT_EQ(RegReadString(0, "Software\\T", "s", sizeof buf, buf), 234);
  EXPECT_STREQ(buf, "");
  // Stored without a terminator: terminated when room is left, refused when not.
  set_value("Software\\T", "raw", REG_SZ, "abc", 3);
  EXPECT_EQ(RegReadString(0, "Software\\T", "raw", sizeof buf, buf), 0);
  EXPECT_STREQ(buf, "abc");
  set_value("Software\\T", "raw8", REG_SZ, "abcdefgh", 8);
  // Eight unterminated bytes leave no room for a terminator, yet the buffer must still hold one
  // after the refusal.
  EXPECT_NE(RegReadString(0, "Software\\T", "raw8", sizeof buf, buf), 0);
  EXPECT_EQ(memchr(buf, '\0', sizeof buf) != nullptr, true);
  DWORD d = 5;
  set_value("Software\\T", "d", REG_DWORD, &d, 4);
  // The DWORD 5 is copied as its bytes 05 00 00 00, which read as the one-character string "\x05".
  EXPECT_EQ(RegReadString(0, "Software\\T", "d", sizeof buf, buf), 0);
  EXPECT_STREQ(buf, "\x05");
  // An expandable string comes back as stored, with %A% not expanded.
  set_value("Software\\T", "x", REG_EXPAND_SZ, "%A%", 4);
  EXPECT_EQ(RegReadString(0, "Software\\T", "x", sizeof buf, buf), 0);
  EXPECT_STREQ(buf, "%A%");
}

TEST_F(RegValTest, BinaryAndRawValues) {
  BYTE data[4] = {1, 2, 3, 4}, out[8] = {};
  ASSERT_EQ(RegWriteBinary(0, "Software\\T", "b", 4, data), 0);
  EXPECT_EQ(RegReadBinary(0, "Software\\T", "b", sizeof out, out), 0);
  EXPECT_EQ(memcmp(out, data, 4), 0);
  // A 2-byte buffer cannot hold the 4-byte value, so the read returns 234.
  EXPECT_EQ(RegReadBinary(0, "Software\\T", "b", 2, out), 234);
  DWORD type = 0, got = 0;
  EXPECT_EQ(RegReadValue(0, "Software\\T", "b", &type, sizeof out, out, &got), 0);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(got, 4u);
  ASSERT_EQ(RegWriteDword(0, "Software\\T", "d", 1), 0);
  // A binary read also takes a value stored as a DWORD.
  EXPECT_EQ(RegReadBinary(0, "Software\\T", "d", sizeof out, out), 0);
  EXPECT_EQ(out[0], 1);
}

TEST_F(RegValTest, DeleteTree) {
  // Deleting a tree that does not exist succeeds, with or without a value name.
  EXPECT_EQ(RegDeleteTree(0, "Software\\Missing", nullptr), 0);
  EXPECT_EQ(RegDeleteTree(0, "Software\\Missing", "v"), 0);
  ASSERT_EQ(RegWriteDword(0, "Software\\T\\a\\b\\c", "v", 1), 0);
  ASSERT_EQ(RegWriteDword(0, "Software\\T\\a\\d", "v", 1), 0);
  ASSERT_EQ(RegWriteDword(0, "Software\\T", "keep", 1), 0);
  // With a value name given, the call leaves Software\T with no values at all, while the key
  // itself still exists afterwards.
  EXPECT_EQ(RegDeleteTree(0, "Software\\T", "keep"), 0);
  EXPECT_TRUE(values_of("Software\\T").empty());
  EXPECT_EQ(RegDeleteTree(0, "Software\\T\\missing", "v"), 0);
  // With no value name, the subtree under Software\T\a goes, but its parent is kept.
  EXPECT_EQ(RegDeleteTree(0, "Software\\T\\a", nullptr), 0);
  EXPECT_FALSE(key_exists("Software\\T\\a"));
  EXPECT_TRUE(key_exists("Software\\T"));
  EXPECT_EQ(RegDeleteTree(0, "", nullptr), 22);  // never a root itself
}

// Subkeys are listed before values and in name order: a comes before b even though b was written
// first. Kind 1 marks a subkey and kind 2 a value.
TEST_F(RegValTest, EnumerationSubkeysThenValues) {
  ASSERT_EQ(RegWriteDword(0, "Software\\E", "value1", 1), 0);
  ASSERT_EQ(RegWriteDword(0, "Software\\E\\b", "v", 1), 0);
  ASSERT_EQ(RegWriteDword(0, "Software\\E\\a", "v", 1), 0);
  RegEnum* e = nullptr;
  char name[32];
  int kind = 0;
  std::vector<std::pair<std::string, int>> seen;
  int rc = RegEnumOpen(&e, 0, "Software\\E", sizeof name, name, &kind);
  while (rc == 0) {
    seen.emplace_back(name, kind);
    rc = RegEnumNext(e, sizeof name, name, &kind);
  }
  // The end of the list returns 259, empties the name and sets kind to 0.
  EXPECT_EQ(rc, 259);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(kind, 0);
  // RegEnumClose sets the handle to null, and closing that null handle again is accepted.
  RegEnumClose(&e);
  EXPECT_EQ(e, nullptr);
  RegEnumClose(&e);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"a", 1}, {"b", 1}, {"value1", 2}}));
  // A missing key returns 2 and gives no handle.
  EXPECT_EQ(RegEnumOpen(&e, 0, "Software\\Nothing", sizeof name, name, &kind), 2);
  EXPECT_EQ(e, nullptr);
}

TEST_F(RegValTest, EnumerationNameBuffer) {
  const std::string long_key = "Software\\N\\" + std::string(15, 'k');
  ASSERT_EQ(RegWriteDword(0, long_key.c_str(), "v", 1), 0);
  RegEnum* e = nullptr;
  char name[16];
  int kind = 5;
  // A 15-character subkey name in a 16-byte buffer is refused with 111, with a null handle and
  // kind 0; a 14-character name is accepted.
  EXPECT_EQ(RegEnumOpen(&e, 0, "Software\\N", sizeof name, name, &kind), 111);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(kind, 0);
  ASSERT_EQ(RegDeleteTree(0, "Software\\N", nullptr), 0);
  ASSERT_EQ(RegWriteDword(0, ("Software\\N\\" + std::string(14, 'k')).c_str(), "v", 1), 0);
  EXPECT_EQ(RegEnumOpen(&e, 0, "Software\\N", sizeof name, name, &kind), 0);
  EXPECT_EQ(std::string(name), std::string(14, 'k'));
  EXPECT_EQ(kind, 1);
  RegEnumClose(&e);
}

}  // namespace
