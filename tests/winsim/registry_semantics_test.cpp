// The registry's Windows semantics: case, types, sizes, error numbers,
// enumeration order, key information, handles and HKCU.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/fresh_host.h"
#include "winsim/errors.h"
#include "winsim/registry.h"
#include "winsim/status.h"

namespace {

class RegistryTest : public xrfs_test::FreshHostTest {
 protected:
  // Handles recorded by create and open are closed here, before the base tear-down, so a test may
  // leave its keys open. Handles to keys a test has since deleted are closed the same way.
  void TearDown() override {
    for (HKEY k : open_) RegCloseKey(k);
    FreshHostTest::TearDown();
  }
  // Opens the key at path under parent with KEY_ALL_ACCESS, creating any missing part of it. It
  // expects success and returns the handle, or nullptr if none was given. If disposition is not
  // null, it receives the created-or-opened result.
  HKEY create(HKEY parent, const char* path, DWORD* disposition = nullptr) {
    HKEY k = nullptr;
    LONG rc =
        RegCreateKeyExA(parent, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, disposition);
    EXPECT_EQ(rc, ERROR_SUCCESS) << path;
    // Only a real handle is recorded, so a failed create leaves nothing for TearDown to close.
    if (k) open_.push_back(k);
    return k;
  }
  // Returns the error code instead of asserting, so tests can check failures. The handle is
  // recorded only on success.
  LONG open(HKEY parent, const char* path, HKEY* k) {
    LONG rc = RegOpenKeyExA(parent, path, 0, KEY_READ, k);
    if (rc == ERROR_SUCCESS) open_.push_back(*k);
    return rc;
  }
  // Stores the text as REG_SZ with its terminator counted in the size: "22" is written as 3 bytes.
  static LONG set_sz(HKEY k, const char* name, const char* text) {
    return RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                          static_cast<DWORD>(std::strlen(text) + 1));
  }
  // Collects subkey names by asking for index 0, 1, 2 and so on until a call fails. The ending
  // code must be ERROR_NO_MORE_ITEMS; any other failure is reported, and the names gathered so far
  // are returned.
  static std::vector<std::string> subkeys(HKEY k) {
    std::vector<std::string> out;
    char name[256];
    for (DWORD i = 0;; ++i) {
      // The length is in-out, so it is reset to the full buffer size before each call.
      DWORD len = sizeof name;
      LONG rc = RegEnumKeyExA(k, i, name, &len, nullptr, nullptr, nullptr, nullptr);
      if (rc != ERROR_SUCCESS) {
        EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS);
        break;
      }
      // On success the length comes back as the name's character count without its terminator.
      EXPECT_EQ(len, std::strlen(name));
      out.emplace_back(name, len);
    }
    return out;
  }
  // Same loop as subkeys, over values. The names come back in whatever order enumeration gives,
  // which later tests pin down.
  static std::vector<std::string> value_names(HKEY k) {
    std::vector<std::string> out;
    char name[256];
    for (DWORD i = 0;; ++i) {
      DWORD len = sizeof name;
      LONG rc = RegEnumValueA(k, i, name, &len, nullptr, nullptr, nullptr, nullptr);
      if (rc != ERROR_SUCCESS) {
        EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS);
        break;
      }
      out.emplace_back(name, len);
    }
    return out;
  }

  // Every handle create or open handed out, in the order they were opened.
  std::vector<HKEY> open_;
};

// Lookup ignores case in every path segment and in value names, while enumeration keeps the
// spelling used when the name was first created.
TEST_F(RegistryTest, NamesMatchWithoutCaseAndKeepTheirFirstSpelling) {
  HKEY k = create(HKEY_LOCAL_MACHINE, "Software\\Bexa\\MixedCase");
  HKEY same;
  ASSERT_EQ(open(HKEY_LOCAL_MACHINE, "SOFTWARE\\bexa\\mixedCASE", &same), ERROR_SUCCESS);
  DWORD disposition = 0;
  // A third spelling of the same path opens the existing key instead of making a sibling.
  create(HKEY_LOCAL_MACHINE, "software\\BEXA\\mixedcase", &disposition);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  HKEY bexa;
  ASSERT_EQ(open(HKEY_LOCAL_MACHINE, "Software\\Bexa", &bexa), ERROR_SUCCESS);
  EXPECT_EQ(subkeys(bexa), (std::vector<std::string>{"MixedCase"}));

  ASSERT_EQ(set_sz(k, "SysLogLevel", "1"), ERROR_SUCCESS);
  // Written through a second handle and a different spelling, this replaces "1". The stored name
  // still reads "SysLogLevel".
  ASSERT_EQ(set_sz(same, "SYSLOGLEVEL", "22"), ERROR_SUCCESS);  // the same value
  char buf[8];
  DWORD size = sizeof buf;
  ASSERT_EQ(
      RegQueryValueExA(k, "sysloglevel", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size),
      ERROR_SUCCESS);
  EXPECT_STREQ(buf, "22");
  EXPECT_EQ(value_names(k), (std::vector<std::string>{"SysLogLevel"}));
}

// Every type, including unknown type numbers and empty data, must come back with the exact type
// and byte count it was stored with.
TEST_F(RegistryTest, ValuesKeepTheirTypeAndBytesExactly) {
  HKEY k = create(HKEY_LOCAL_MACHINE, "Software\\Types");
  struct Case {
    const char* name;
    DWORD type;
    std::vector<BYTE> bytes;
  } cases[] = {
      {"sz", REG_SZ, {'a', 'b', 0}},
      {"sz_unterminated", REG_SZ, {'a', 'b'}},
      {"expand", REG_EXPAND_SZ, {'%', 'X', '%', 0}},
      {"multi", REG_MULTI_SZ, {'a', 0, 'b', 0, 0}},
      {"dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
      {"qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"binary", REG_BINARY, {0, 0xff, 0, 0x10}},
      {"empty_binary", REG_BINARY, {}},
      {"none", REG_NONE, {}},
      {"odd_type", 0x1234, {9}},
      {"", REG_SZ, {'d', 0}},  // the default value
  };
  // All values are written before any is read, so a write that disturbed another value in the same
  // key would show.
  for (const Case& c : cases)
    ASSERT_EQ(
        RegSetValueExA(k, c.name, 0, c.type, c.bytes.data(), static_cast<DWORD>(c.bytes.size())),
        ERROR_SUCCESS)
        << c.name;
  for (const Case& c : cases) {
    BYTE buf[16];
    // The 0xee fill marks bytes the query leaves untouched.
    std::memset(buf, 0xee, sizeof buf);
    // Both start at sentinels. The size is in-out: capacity going in, stored byte count coming
    // out.
    DWORD type = 99, size = sizeof buf;
    ASSERT_EQ(RegQueryValueExA(k, c.name, nullptr, &type, buf, &size), ERROR_SUCCESS) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(std::vector<BYTE>(buf, buf + size), c.bytes) << c.name;
    // Nothing is written past the data, but for an unterminated text's terminator.
    bool unterminated_text = c.type == REG_SZ && !c.bytes.empty() && c.bytes.back() != 0;
    // buf[size] is the byte just after the returned data. Only "sz_unterminated" (2 bytes) gets a
    // 0 there, at buf[2]. For "none" the size is 0, so buf[0] must stay 0xee.
    EXPECT_EQ(buf[size], unterminated_text ? 0 : 0xee) << c.name;
  }
  // A null name is the default value too.
  char buf[4];
  DWORD size = sizeof buf;
  // The default value "d" plus its terminator is 2 bytes, which fits the 4-byte buffer.
  ASSERT_EQ(RegQueryValueExA(k, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(buf, "d");
}

TEST_F(RegistryTest, QueryReportsSizesAndShortBuffers) {
  HKEY k = create(HKEY_LOCAL_MACHINE, "Software\\Sizes");
  ASSERT_EQ(set_sz(k, "Root", "/opt/xrfs"), ERROR_SUCCESS);  // 10 bytes

  DWORD type = 0, size = 0;
  // With a null data pointer and a size pointer, the call reports the needed size and the type
  // without copying anything.
  EXPECT_EQ(RegQueryValueExA(k, "Root", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  // With both data and size null, the call only checks that the value exists.
  EXPECT_EQ(RegQueryValueExA(k, "Root", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);

  char buf[16];
  std::memset(buf, 'x', sizeof buf);
  // 9 is one byte short of the 10 needed. The call fails with ERROR_MORE_DATA and sets size to 10.
  size = 9;
  EXPECT_EQ(RegQueryValueExA(k, "Root", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(buf[0], 'x');  // a short buffer is left alone
  size = 10;
  EXPECT_EQ(RegQueryValueExA(k, "Root", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(buf, "/opt/xrfs");

  size = sizeof buf;
  EXPECT_EQ(RegQueryValueExA(k, "Missing", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size),
            ERROR_FILE_NOT_FOUND);
  // A data buffer without a size pointer is refused.
  EXPECT_EQ(RegQueryValueExA(k, "Root", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), nullptr),
            ERROR_INVALID_PARAMETER);
}

// The system reads texts into fixed 256-byte buffers and DWORDs into 4 bytes.
// As on Windows, a text stored without its terminator is terminated in the
// buffer when there is room; the reported size stays the stored size, and
// nothing goes beyond the buffer.
TEST_F(RegistryTest, TextStoredWithoutTerminatorIsTerminatedWhenThereIsRoom) {
  HKEY k = create(HKEY_LOCAL_MACHINE, "Software\\Unterminated");
  // "fs123" is stored as exactly 5 bytes, with no terminator.
  ASSERT_EQ(RegSetValueExA(k, "Fsname", 0, REG_SZ, reinterpret_cast<const BYTE*>("fs123"), 5),
            ERROR_SUCCESS);
  // Three bytes "a\0b": a multi-string lacking both its closing terminators.
  ASSERT_EQ(RegSetValueExA(k, "Multi", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>("a\0b"), 3),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(k, "Bin", 0, REG_BINARY, reinterpret_cast<const BYTE*>("ab"), 2),
            ERROR_SUCCESS);
  DWORD v = 7;
  ASSERT_EQ(RegSetValueExA(k, "Flags", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4),
            ERROR_SUCCESS);

  char text[256];
  std::memset(text, 'x', sizeof text);
  DWORD size = sizeof text, type = 0;
  ASSERT_EQ(RegQueryValueExA(k, "Fsname", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(std::string(text, strnlen(text, sizeof text)), "fs123");
  // text[5] received the added terminator, which strnlen confirms, while text[6] stays 'x'. So
  // only one byte was added.
  EXPECT_EQ(text[6], 'x');

  // Exactly the stored size: no room, nothing beyond.
  std::memset(text, 'x', sizeof text);
  // A capacity equal to the stored 5 bytes still succeeds, but leaves no room to terminate.
  size = 5;
  ASSERT_EQ(RegQueryValueExA(k, "Fsname", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(text[5], 'x');

  std::memset(text, 'x', sizeof text);
  size = sizeof text;
  ASSERT_EQ(RegQueryValueExA(k, "Multi", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(size, 3u);
  // The multi-string gets a single added terminator at text[3], not the two a complete
  // multi-string ends with.
  EXPECT_EQ(text[3], '\0');
  EXPECT_EQ(text[4], 'x');

  // Other types are copied as they are.
  std::memset(text, 'x', sizeof text);
  size = sizeof text;
  ASSERT_EQ(RegQueryValueExA(k, "Bin", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size),
            ERROR_SUCCESS);
  // For REG_BINARY, text[2] stays 'x': no terminator is added.
  EXPECT_EQ(text[2], 'x');
  // An 8-byte buffer for a 4-byte DWORD: only flags[0] is written, and the reported size stays 4.
  DWORD flags[2] = {0xeeeeeeee, 0xeeeeeeee};
  size = sizeof flags;
  ASSERT_EQ(RegQueryValueExA(k, "Flags", nullptr, nullptr, reinterpret_cast<BYTE*>(flags), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(flags[0], 7u);
  EXPECT_EQ(flags[1], 0xeeeeeeeeu);

  // Enumeration hands values out by the same rule.
  char name[32];
  DWORD name_len = sizeof name;
  std::memset(text, 'x', sizeof text);
  size = sizeof text;
  // Index 0 is "Fsname" because it was the first value set. Values enumerate in the order they
  // were created, as EnumerationOrderAndBufferRules shows.
  ASSERT_EQ(
      RegEnumValueA(k, 0, name, &name_len, nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
      ERROR_SUCCESS);
  EXPECT_STREQ(name, "Fsname");
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(std::string(text, strnlen(text, sizeof text)), "fs123");
}

TEST_F(RegistryTest, PathRulesAndErrorNumbers) {
  HKEY k;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Nowhere", 0, KEY_READ, &k),
            ERROR_FILE_NOT_FOUND);
  // A failed open sets the out handle to nullptr.
  EXPECT_EQ(k, nullptr);
  // Doubled, leading, trailing and lone separators are each refused with the same code by open,
  // create and delete.
  for (const char* bad : {"a\\\\b", "\\a", "a\\", "\\"}) {
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, bad, 0, KEY_READ, &k), ERROR_INVALID_PARAMETER)
        << bad;
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, bad, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              nullptr),
              ERROR_INVALID_PARAMETER)
        << bad;
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, bad), ERROR_INVALID_PARAMETER) << bad;
  }
  // A single 256-character key name is refused.
  std::string too_long(256, 'k');
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, too_long.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &k, nullptr),
            ERROR_INVALID_PARAMETER);

  // A null or empty subkey opens the key itself.
  HKEY parent = create(HKEY_LOCAL_MACHINE, "Software\\P");
  ASSERT_EQ(set_sz(parent, "v", "1"), ERROR_SUCCESS);
  // Both a null and an empty subkey give a handle to parent itself, so parent's value "v" is
  // visible through it.
  for (const char* self : {static_cast<const char*>(nullptr), ""}) {
    ASSERT_EQ(open(parent, self, &k), ERROR_SUCCESS);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(k, "v", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  }

  create(parent, "Child");
  // P still has Child, so deleting P is refused. RegDeleteKeyA removes a key only once it has no
  // subkeys.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\P"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyA(parent, "Missing"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteValueA(parent, "Missing"), ERROR_FILE_NOT_FOUND);
  // Value deletion ignores case: "V" removes "v", so the next delete finds nothing.
  EXPECT_EQ(RegDeleteValueA(parent, "V"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(parent, "v"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyA(parent, "CHILD"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\P"), ERROR_SUCCESS);
  // An empty subkey names the root itself, which cannot be deleted.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, ""), ERROR_ACCESS_DENIED);  // a root stays
}

TEST_F(RegistryTest, CreateMakesIntermediateKeysAndReportsDisposition) {
  DWORD disposition = 0;
  // One call makes System, CurrentControlSet and Services as well. The disposition reports on the
  // last segment only.
  HKEY k = create(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\Xrfs", &disposition);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  HKEY mid;
  EXPECT_EQ(open(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet", &mid), ERROR_SUCCESS);
  // This creates Parameters as an intermediate key, so reaching the same Parameters through mid
  // below opens it rather than creating it.
  create(k, "Parameters\\Fstab", &disposition);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  create(mid, "Services\\Xrfs\\Parameters", &disposition);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
}

TEST_F(RegistryTest, EnumerationOrderAndBufferRules) {
  HKEY k = create(HKEY_LOCAL_MACHINE, "Software\\Enum");
  for (const char* name : {"beta", "Alpha", "gamma", "ALPHA2", "Delta"}) create(k, name);
  // Subkeys come out sorted without regard to case or creation order. "Alpha" precedes "ALPHA2"
  // because it is a shorter prefix of the same upper-cased text.
  EXPECT_EQ(subkeys(k), (std::vector<std::string>{"Alpha", "ALPHA2", "beta", "Delta", "gamma"}));

  for (const char* name : {"zeta", "Alpha", "mu"}) ASSERT_EQ(set_sz(k, name, "x"), ERROR_SUCCESS);
  // Overwriting through another spelling keeps both the position and the first spelling, "zeta".
  ASSERT_EQ(set_sz(k, "ZETA", "again"), ERROR_SUCCESS);  // keeps its place
  EXPECT_EQ(value_names(k), (std::vector<std::string>{"zeta", "Alpha", "mu"}));
  ASSERT_EQ(RegDeleteValueA(k, "zeta"), ERROR_SUCCESS);
  ASSERT_EQ(set_sz(k, "zeta", "new"), ERROR_SUCCESS);  // now the newest
  EXPECT_EQ(value_names(k), (std::vector<std::string>{"Alpha", "mu", "zeta"}));

  char name[8];
  DWORD len = 5;  // "Alpha" needs 6 with its terminator
  // The capacity has to cover the terminator, so 5 is too small for "Alpha".
  EXPECT_EQ(RegEnumKeyExA(k, 0, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  len = 6;
  EXPECT_EQ(RegEnumKeyExA(k, 0, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  // On success the length is 5: the terminator is not counted.
  EXPECT_EQ(len, 5u);
  // Index 5 equals the number of subkeys, so it is past the end.
  EXPECT_EQ(RegEnumKeyExA(k, 5, name, &len, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(RegEnumKeyExA(k, 0, nullptr, &len, nullptr, nullptr, nullptr, nullptr),
            ERROR_INVALID_PARAMETER);

  // Values: the same name rule, and the data rules of a query.
  len = 5;
  EXPECT_EQ(RegEnumValueA(k, 0, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  BYTE data[2];
  DWORD type = 0, data_len = sizeof data;
  len = sizeof name;
  // Index 2 is "zeta" with data "new". The 2-byte data buffer is too small, so the call fails with
  // ERROR_MORE_DATA and the needed size.
  EXPECT_EQ(RegEnumValueA(k, 2, name, &len, nullptr, &type, data, &data_len), ERROR_MORE_DATA);
  EXPECT_EQ(data_len, 4u);  // "new" and its terminator
  data_len = 0;
  len = sizeof name;
  // A null data pointer with a size pointer succeeds even with size 0. It fills in the name and
  // type and reports the data size.
  EXPECT_EQ(RegEnumValueA(k, 2, name, &len, nullptr, &type, nullptr, &data_len), ERROR_SUCCESS);
  EXPECT_STREQ(name, "zeta");
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(data_len, 4u);
  len = sizeof name;
  EXPECT_EQ(RegEnumValueA(k, 3, name, &len, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
}

// Windows lists subkeys by their upper-cased names, so "_" and "[" come after
// the letters. Indexes follow the current subkeys: a caller that deletes the
// subkey at an index and asks for the same index again sees every other one.
TEST_F(RegistryTest, SubkeysComeInWindowsOrderAndIndexesFollowDeletion) {
  HKEY k = create(HKEY_LOCAL_MACHINE, "Software\\Order");
  // Upper-cased, the names are A_B, AB, AAB, A[X, A0 and B. Byte order '0' < 'A' < 'B' < '[' < '_'
  // gives A0, AAB, AB, A[X, A_B, B, which is the expected list.
  for (const char* name : {"a_b", "Ab", "aab", "A[x", "a0", "B"}) create(k, name);
  EXPECT_EQ(subkeys(k), (std::vector<std::string>{"a0", "aab", "Ab", "A[x", "a_b", "B"}));

  std::vector<std::string> seen;
  char name[256];
  // i advances only past keys that are kept. After a deletion the same index names the next key,
  // so every key is seen exactly once.
  for (DWORD i = 0;;) {
    DWORD len = sizeof name;
    LONG rc = RegEnumKeyExA(k, i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    seen.emplace_back(name, len);
    // Every name starting with a or A is deleted, leaving only "B".
    if (name[0] == 'a' || name[0] == 'A') {
      ASSERT_EQ(RegDeleteKeyA(k, name), ERROR_SUCCESS);
    } else {
      ++i;
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a0", "aab", "Ab", "A[x", "a_b", "B"}));
  EXPECT_EQ(subkeys(k), (std::vector<std::string>{"B"}));
}

TEST_F(RegistryTest, QueryInfoGivesCountsAndLongestNames) {
  HKEY k = create(HKEY_LOCAL_MACHINE, "Software\\Info");
  // Sentinel 9s show each field is written even for an empty key.
  DWORD subs = 9, max_sub = 9, vals = 9, max_name = 9, max_data = 9;
  ASSERT_EQ(RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, &subs, &max_sub, nullptr, &vals,
                             &max_name, &max_data, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ((std::vector<DWORD>{subs, max_sub, vals, max_name, max_data}),
            (std::vector<DWORD>{0, 0, 0, 0, 0}));
  create(k, "a");
  create(k, "LongerName");
  ASSERT_EQ(set_sz(k, "v", "0123456789"), ERROR_SUCCESS);
  ASSERT_EQ(set_sz(k, "ValueName", "x"), ERROR_SUCCESS);
  ASSERT_EQ(RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, &subs, &max_sub, nullptr, &vals,
                             &max_name, &max_data, nullptr, nullptr),
            ERROR_SUCCESS);
  // max_sub 10 is the length of "LongerName" and max_name 9 is the length of "ValueName", both
  // without a terminator. max_data 11 is the 10 bytes of "0123456789" plus its terminator.
  EXPECT_EQ((std::vector<DWORD>{subs, max_sub, vals, max_name, max_data}),
            (std::vector<DWORD>{2, 10, 2, 9, 11}));
}

TEST_F(RegistryTest, HandlesOfDeletedKeysAndClosing) {
  HKEY k = create(HKEY_LOCAL_MACHINE, "Software\\Gone");
  // The key is removed while k is still open. Every later call through k, even one that creates a
  // subkey, returns ERROR_KEY_DELETED.
  ASSERT_EQ(winsim::reg_delete_tree(HKEY_LOCAL_MACHINE, "Software\\Gone"), ERROR_SUCCESS);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExA(k, "v", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
  EXPECT_EQ(set_sz(k, "v", "x"), ERROR_KEY_DELETED);
  HKEY sub;
  EXPECT_EQ(RegCreateKeyExA(k, "sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
            ERROR_KEY_DELETED);
  // A key of the same name made again is a different key.
  create(HKEY_LOCAL_MACHINE, "Software\\Gone");
  // Recreating the path makes a new key, and the old handle stays dead.
  EXPECT_EQ(set_sz(k, "v", "x"), ERROR_KEY_DELETED);

  // Closing a predefined root succeeds and leaves it usable: HKEY_LOCAL_MACHINE is opened from
  // again below.
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(HKEY_CURRENT_USER), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);

  // A closed handle (as Windows code may close twice on an error path) and a
  // made-up one are refused, never read.
  HKEY closed;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &closed), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(closed), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegQueryValueExA(closed, "v", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
  alignas(8) char junk[64] = {};
  HKEY made_up = reinterpret_cast<HKEY>(junk);
  EXPECT_EQ(RegQueryValueExA(made_up, "v", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(made_up), ERROR_INVALID_HANDLE);
  // A null out-handle pointer is refused before any lookup.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, nullptr),
            ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, CurrentUserIsAKeyUnderUsers) {
  HKEY k = create(HKEY_CURRENT_USER, "Software\\Bexa\\Console");
  ASSERT_EQ(set_sz(k, "Window", "10,10"), ERROR_SUCCESS);
  // HKEY_CURRENT_USER maps to the subkey named by the effective user id under HKEY_USERS.
  std::string path = std::to_string(geteuid()) + "\\Software\\Bexa\\Console";
  HKEY same;
  ASSERT_EQ(open(HKEY_USERS, path.c_str(), &same), ERROR_SUCCESS);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExA(same, "Window", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  // "10,10" is 5 characters plus a terminator, 6 bytes.
  EXPECT_EQ(size, 6u);
}

TEST_F(RegistryTest, DeleteTreeRemovesEverythingBelow) {
  HKEY top = create(HKEY_LOCAL_MACHINE, "Software\\Tree");
  HKEY deep = create(top, "a\\b\\c");
  ASSERT_EQ(set_sz(deep, "v", "1"), ERROR_SUCCESS);
  ASSERT_EQ(set_sz(top, "own", "1"), ERROR_SUCCESS);
  create(top, "d");
  HKEY other = create(HKEY_LOCAL_MACHINE, "Software\\TreeSibling");

  // Without a subkey the key stays, emptied.
  ASSERT_EQ(winsim::reg_delete_tree(top, nullptr), ERROR_SUCCESS);
  DWORD subs = 9, vals = 9;
  ASSERT_EQ(RegQueryInfoKeyA(top, nullptr, nullptr, nullptr, &subs, nullptr, nullptr, &vals,
                             nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subs, 0u);
  EXPECT_EQ(vals, 0u);
  EXPECT_EQ(set_sz(deep, "v", "1"), ERROR_KEY_DELETED);

  create(top, "x\\y");
  // The subkey, matched without case, is removed along with everything below it. The sibling
  // TreeSibling, which shares the prefix, is untouched.
  ASSERT_EQ(winsim::reg_delete_tree(HKEY_LOCAL_MACHINE, "software\\tree"), ERROR_SUCCESS);
  HKEY k;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Tree", 0, KEY_READ, &k),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(set_sz(other, "still", "here"), ERROR_SUCCESS);
  // Deleting the same tree again finds nothing.
  EXPECT_EQ(winsim::reg_delete_tree(HKEY_LOCAL_MACHINE, "Software\\Tree"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, CallsLeaveTheLastErrorAlone) {
  // Registry calls report through their return codes only. Neither the failing open nor the
  // successful create may change the last error.
  SetLastError(1234);
  HKEY k;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Nope", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  create(HKEY_LOCAL_MACHINE, "Yes");
  EXPECT_EQ(GetLastError(), 1234u);
}

}  // namespace
