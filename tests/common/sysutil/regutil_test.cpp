// Registry value helpers: sizes, missing keys and values, text termination,
// and the build stamp's need for an existing product key.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <regex>
#include <string>

#include "common/startup/root.h"
#include "common/sysutil/sysutil.h"
#include "winsim/registry.h"
#include "winsim/status.h"

namespace {

// This key lies under Software\SysutilTest in HKEY_LOCAL_MACHINE, which SetUp deletes whole, so
// each test starts with neither the key nor its values.
constexpr const char* kKey = "Software\\SysutilTest\\Values";

class RegUtil : public testing::Test {
 protected:
  void SetUp() override { winsim::reg_delete_tree(HKEY_LOCAL_MACHINE, "Software\\SysutilTest"); }

  // Writes a value of any type at exactly the given byte count, including text stored without its
  // terminator.
  static void put_raw(const char* name, DWORD type, const void* data, DWORD size) {
    ASSERT_EQ(reg_write_value(kKey, name, type, size, data), ERROR_SUCCESS);
  }
};

TEST_F(RegUtil, WriteCreatesKeyAndReadsBack) {
  DWORD v = 0x12345678;
  // The key is absent after SetUp, so this write must create it.
  ASSERT_EQ(reg_write_value(kKey, "Dword", REG_DWORD, sizeof v, &v), ERROR_SUCCESS);
  DWORD out = 0;
  // The result is the value's byte count, 4 for a DWORD.
  EXPECT_EQ(reg_read_value(kKey, "Dword", REG_DWORD, sizeof out, &out), 4);
  EXPECT_EQ(out, 0x12345678u);
  // Names are matched without regard to case.
  out = 0;
  EXPECT_EQ(reg_read_value("SOFTWARE\\sysutiltest\\values", "DWORD", REG_DWORD, 4, &out), 4);
  EXPECT_EQ(out, 0x12345678u);
}

TEST_F(RegUtil, MissingKeyOrValueZeroesOnlyWhatFits) {
  DWORD v = 1;
  put_raw("Present", REG_DWORD, &v, 4);
  struct Case {
    const char* key;
    const char* name;
  } cases[] = {{"Software\\SysutilTest\\Nowhere", "Present"}, {kKey, "Absent"}};
  for (const Case& c : cases) {
    unsigned char buf[8];
    memset(buf, 0xEE, sizeof buf);
    // Both cases fail with -1 and clear only the first 4 bytes of the 8-byte buffer: bytes 0..3
    // become 0 and bytes 4..7 keep 0xEE.
    EXPECT_EQ(reg_read_value(c.key, c.name, REG_DWORD, sizeof buf, buf), -1) << c.key << c.name;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(buf[i], 0) << i;
    for (int i = 4; i < 8; ++i) EXPECT_EQ(buf[i], 0xEE) << i;
  }
  // A buffer shorter than 4 bytes: exactly its own bytes are cleared (the
  // sanitizer build catches a write past it).
  for (DWORD size : {0u, 1u, 2u, 3u}) {
    // A zero size still gets one byte, so the pointer is valid and there is a byte to show that
    // nothing was written.
    auto small = std::make_unique<unsigned char[]>(size ? size : 1);
    memset(small.get(), 0xEE, size ? size : 1);
    EXPECT_EQ(reg_read_value(kKey, "Absent", REG_DWORD, size, small.get()), -1);
    for (DWORD i = 0; i < size; ++i) EXPECT_EQ(small[i], 0);
    if (size == 0) {
      EXPECT_EQ(small[0], 0xEE);
    }
  }
}

TEST_F(RegUtil, ValueLargerThanBufferFails) {
  const unsigned char data[6] = {1, 2, 3, 4, 5, 6};
  put_raw("Bin", REG_BINARY, data, sizeof data);
  unsigned char buf[5];
  memset(buf, 0xEE, sizeof buf);
  // Six bytes do not fit in five, so the read returns -1 with the same 4-byte clearing as a
  // missing value.
  EXPECT_EQ(reg_read_value(kKey, "Bin", REG_BINARY, sizeof buf, buf), -1);
  EXPECT_EQ(buf[0] | buf[1] | buf[2] | buf[3], 0);
  unsigned char exact[6];
  // A buffer of exactly the value's size succeeds and returns 6.
  EXPECT_EQ(reg_read_value(kKey, "Bin", REG_BINARY, sizeof exact, exact), 6);
  EXPECT_EQ(memcmp(exact, data, 6), 0);
}

TEST_F(RegUtil, TextIsAlwaysTerminatedInsideTheBuffer) {
  put_raw("WithNul", REG_SZ, "host1", 6);
  put_raw("NoNul", REG_SZ, "host2", 5);  // stored without its terminator
  put_raw("Expand", REG_EXPAND_SZ, "abc", 3);

  char buf[16];
  memset(buf, 'x', sizeof buf);
  // The count is the stored size: 6, including the terminator.
  EXPECT_EQ(reg_read_value(kKey, "WithNul", REG_SZ, sizeof buf, buf), 6);
  EXPECT_STREQ(buf, "host1");

  memset(buf, 'x', sizeof buf);
  // The value was stored as 5 bytes, yet the buffer ends in a terminator; without it the 'x' fill
  // would show after the text.
  EXPECT_EQ(reg_read_value(kKey, "NoNul", REG_SZ, sizeof buf, buf), 5);
  EXPECT_STREQ(buf, "host2");

  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(reg_read_value(kKey, "Expand", REG_EXPAND_SZ, sizeof buf, buf), 3);
  EXPECT_STREQ(buf, "abc");

  // Exactly the text's bytes but no room for the terminator: not cut, refused.
  auto five = std::make_unique<char[]>(5);
  memset(five.get(), 'x', 5);
  // Five bytes hold the text but no terminator, so the read fails and clears bytes 0..3.
  EXPECT_EQ(reg_read_value(kKey, "NoNul", REG_SZ, 5, five.get()), -1);
  EXPECT_EQ(five[0] | five[1] | five[2] | five[3], 0);
  // With its terminator the same text fits in 6.
  char six[6];
  EXPECT_EQ(reg_read_value(kKey, "WithNul", REG_SZ, sizeof six, six), 6);
  EXPECT_STREQ(six, "host1");
}

TEST_F(RegUtil, ReadStringUses256Bytes) {
  std::string fits(255, 'a');
  // 255 characters plus the terminator make 256 bytes, the most that fits. The 257-byte value
  // below is refused and leaves an empty string.
  put_raw("Fits", REG_SZ, fits.c_str(), 256);
  std::string too_long(256, 'b');
  put_raw("TooLong", REG_SZ, too_long.c_str(), 257);

  auto buf = std::make_unique<char[]>(REG_STRING_SIZE);
  EXPECT_EQ(reg_read_string(kKey, "Fits", buf.get()), 0);
  EXPECT_EQ(std::string(buf.get()), fits);
  EXPECT_EQ(reg_read_string(kKey, "TooLong", buf.get()), -1);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(reg_read_string(kKey, "Absent", buf.get()), -1);
}

TEST_F(RegUtil, StampVersionNeedsTheProductKey) {
  winsim::reg_delete_tree(HKEY_LOCAL_MACHINE, XRFS_PRODUCT_KEY);
  // A missing product key is an error, and the check below shows that the stamp did not create the
  // key.
  EXPECT_EQ(reg_stamp_version(), ERROR_FILE_NOT_FOUND);
  HKEY h = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, XRFS_PRODUCT_KEY, 0, KEY_READ, &h),
            ERROR_FILE_NOT_FOUND);

  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, XRFS_PRODUCT_KEY, 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &h, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(h);
  EXPECT_EQ(reg_stamp_version(), ERROR_SUCCESS);

  char buf[64];
  // 14 is the 13 characters of the expected text plus the terminator.
  EXPECT_EQ(reg_read_value(XRFS_PRODUCT_KEY, "XrfsRevision", REG_SZ, sizeof buf, buf), 14);
  EXPECT_STREQ(buf, "4.0.1.1b16455");
  int n = reg_read_value(XRFS_PRODUCT_KEY, "XrfsCreationDate", REG_SZ, sizeof buf, buf);
  EXPECT_EQ(n, 12);  // "Mmm dd yyyy" and its terminator
  // The day may be padded with a space, so its first place may be blank.
  EXPECT_TRUE(std::regex_match(buf, std::regex("[A-Z][a-z]{2} [ 0-3][0-9] [0-9]{4}"))) << buf;
  winsim::reg_delete_tree(HKEY_LOCAL_MACHINE, XRFS_PRODUCT_KEY);
}

}  // namespace
