// The registry's text form: value texts, fixtures, and dump/load round trips.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fresh_host.h"
#include "winsim/registry.h"
#include "winsim/regtext.h"
#include "winsim/status.h"

namespace {

using Bytes = std::vector<BYTE>;

class RegTextTest : public xrfs_test::FreshHostTest {
 protected:
  // Opens the HKLM-relative path, reads at most 64 bytes of the named value, closes the key, and
  // returns exactly the reported number of bytes. The type goes out through the pointer.
  static Bytes query(const char* path, const char* name, DWORD* type) {
    HKEY k;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &k), ERROR_SUCCESS) << path;
    BYTE buf[64];
    DWORD size = sizeof buf;
    EXPECT_EQ(RegQueryValueExA(k, name, nullptr, type, buf, &size), ERROR_SUCCESS) << name;
    RegCloseKey(k);
    return Bytes(buf, buf + size);
  }
  // Dumps a key named in text form, such as "HKLM\\...", and expects success.
  static std::string dump(const char* key) {
    std::string out;
    EXPECT_EQ(winsim::regtext_dump(key, &out), ERROR_SUCCESS);
    return out;
  }
};

// Type names match without case. Texts get a terminator, and '|' splits multi-string items, each
// terminated, plus a final terminator: "a|bc" becomes a\0bc\0\0. An empty multi-string is a single
// 0. Numbers may be decimal or 0x and are stored little-endian. Binary is hex pairs, optionally
// separated by commas and spaces.
TEST(RegTextValues, ParsesEveryTypeForm) {
  struct Case {
    const char* type;
    const char* text;
    DWORD want_type;
    Bytes want;
  } cases[] = {
      {"REG_SZ",
       "C:\\Program Files",
       REG_SZ,
       {'C', ':', '\\', 'P', 'r', 'o', 'g', 'r', 'a', 'm', ' ', 'F', 'i', 'l', 'e', 's', 0}},
      {"reg_sz", "", REG_SZ, {0}},
      {"REG_EXPAND_SZ", "%X% ", REG_EXPAND_SZ, {'%', 'X', '%', ' ', 0}},
      {"REG_MULTI_SZ", "a|bc", REG_MULTI_SZ, {'a', 0, 'b', 'c', 0, 0}},
      {"REG_MULTI_SZ", "", REG_MULTI_SZ, {0}},
      {"REG_DWORD", "0x12345678", REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
      {"REG_DWORD", "4294967295", REG_DWORD, {0xff, 0xff, 0xff, 0xff}},
      {"REG_QWORD", "0x0102030405060708", REG_QWORD, {8, 7, 6, 5, 4, 3, 2, 1}},
      {"REG_BINARY", "00ff10", REG_BINARY, {0, 0xff, 0x10}},
      {"REG_BINARY", "00, FF,10", REG_BINARY, {0, 0xff, 0x10}},
      {"REG_BINARY", "", REG_BINARY, {}},
      {"REG_NONE", "01", REG_NONE, {1}},
  };
  for (const Case& c : cases) {
    DWORD type = 99;
    Bytes data;
    std::string why;
    ASSERT_TRUE(winsim::regtext_parse_value(c.type, c.text, &type, &data, &why))
        << c.type << " " << why;
    EXPECT_EQ(type, c.want_type) << c.text;
    EXPECT_EQ(data, c.want) << c.text;
  }
  DWORD type;
  Bytes data;
  std::string why;
  // hex(N) takes the type number in hex: 0x1234 here, with the data as comma-separated hex bytes.
  ASSERT_TRUE(winsim::regtext_parse_value("hex(0x1234)", "61,00", &type, &data, &why));
  EXPECT_EQ(type, 0x1234u);
  EXPECT_EQ(data, (Bytes{'a', 0}));
}

// Every refusal must carry a reason. Cases cover a DWORD of 2^32, a negative or empty DWORD,
// trailing junk, a QWORD beyond 64 bits, an odd or non-hex binary digit, empty multi-string items,
// an unknown type name, and a non-hex type number.
TEST(RegTextValues, RefusesBadValuesWithAReason) {
  struct Case {
    const char* type;
    const char* text;
  } cases[] = {
      {"REG_DWORD", "4294967296"},
      {"REG_DWORD", "-1"},
      {"REG_DWORD", ""},
      {"REG_DWORD", "12abc"},
      {"REG_QWORD", "0x1ffffffffffffffff"},
      {"REG_BINARY", "0"},
      {"REG_BINARY", "0g"},
      {"REG_MULTI_SZ", "a||b"},
      {"REG_MULTI_SZ", "a|"},
      {"REG_STRING", "x"},
      {"hex(x)", "00"},
  };
  for (const Case& c : cases) {
    DWORD type;
    Bytes data;
    std::string why;
    EXPECT_FALSE(winsim::regtext_parse_value(c.type, c.text, &type, &data, &why))
        << c.type << " " << c.text;
    EXPECT_FALSE(why.empty()) << c.type << " " << c.text;
  }
}

// The readable form is used only when parsing it back would give the same bytes. Otherwise the
// output is hex(type) with a decimal type number and every byte. Bytes 1,0,0,0,0,0,0,1
// little-endian are 2^56 + 1 = 72057594037927937.
TEST(RegTextValues, FormatsFriendlyOnlyWhenExact) {
  EXPECT_EQ(winsim::regtext_format_value(REG_SZ, {'a', 'b', 0}), "REG_SZ:ab");
  EXPECT_EQ(winsim::regtext_format_value(REG_SZ, {'a', 'b'}), "hex(1):61,62");
  EXPECT_EQ(winsim::regtext_format_value(REG_SZ, {'a', '\n', 0}), "hex(1):61,0a,00");
  EXPECT_EQ(winsim::regtext_format_value(REG_SZ, {'a', 0, 'b', 0}), "hex(1):61,00,62,00");
  EXPECT_EQ(winsim::regtext_format_value(REG_MULTI_SZ, {'a', 0, 'b', 0, 0}), "REG_MULTI_SZ:a|b");
  EXPECT_EQ(winsim::regtext_format_value(REG_MULTI_SZ, {'a', '|', 0, 0}), "hex(7):61,7c,00,00");
  EXPECT_EQ(winsim::regtext_format_value(REG_DWORD, {16, 0, 0, 0}), "REG_DWORD:16");
  EXPECT_EQ(winsim::regtext_format_value(REG_DWORD, {16, 0}), "hex(4):10,00");
  EXPECT_EQ(winsim::regtext_format_value(REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 1}),
            "REG_QWORD:72057594037927937");
  EXPECT_EQ(winsim::regtext_format_value(REG_BINARY, {}), "REG_BINARY:");
  EXPECT_EQ(winsim::regtext_format_value(0x42, {1}), "hex(66):01");
}

// Short and long root names match without case. A bare root gives an empty subkey, while an
// unknown root or empty text fails.
TEST(RegTextKeys, ParsesRootNames) {
  struct Case {
    const char* text;
    HKEY root;
    const char* subkey;
  } cases[] = {
      {"HKLM\\Software\\Bexa", HKEY_LOCAL_MACHINE, "Software\\Bexa"},
      {"hkey_local_machine\\Software", HKEY_LOCAL_MACHINE, "Software"},
      {"HKLM", HKEY_LOCAL_MACHINE, ""},
      {"HKU\\S-1", HKEY_USERS, "S-1"},
      {"HKEY_CURRENT_USER\\Software", HKEY_CURRENT_USER, "Software"},
      {"HKCR\\.cfg", HKEY_CLASSES_ROOT, ".cfg"},
  };
  for (const Case& c : cases) {
    HKEY root = nullptr;
    std::string sub;
    ASSERT_TRUE(winsim::regtext_parse_key(c.text, &root, &sub)) << c.text;
    EXPECT_EQ(root, c.root) << c.text;
    EXPECT_EQ(sub, c.subkey) << c.text;
  }
  HKEY root;
  std::string sub;
  EXPECT_FALSE(winsim::regtext_parse_key("HKLMX\\a", &root, &sub));
  EXPECT_FALSE(winsim::regtext_parse_key("", &root, &sub));
}

TEST_F(RegTextTest, LoadsAFixture) {
  const char* fixture =
      "# product key\r\n"
      "[HKLM\\Software\\Bexa\\Xerith File System\\1]\r\n"
      "\"XrfsRoot\"=REG_SZ:C:\\Program Files\\Halcyra\r\n"
      "  \"NoMultiplePaths\" = REG_DWORD:1\n"
      "\n"
      "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Xrfs\\Parameters\\Fstab\\X]\n"
      "\"Fsname\"=REG_SZ:fs123\n"
      "\"Odd \\\"name\\\" \\\\ here\"=REG_BINARY:01,02\n"
      "@=REG_SZ:default\n";
  std::string why;
  ASSERT_EQ(winsim::regtext_load(fixture, &why), ERROR_SUCCESS) << why;
  DWORD type = 0;
  std::string root_text = "C:\\Program Files\\Halcyra";
  Bytes want(root_text.begin(), root_text.end());
  want.push_back(0);
  EXPECT_EQ(query("Software\\Bexa\\Xerith File System\\1", "XrfsRoot", &type), want);
  EXPECT_EQ(query("Software\\Bexa\\Xerith File System\\1", "NoMultiplePaths", &type),
            (Bytes{1, 0, 0, 0}));
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  const char* fstab = "System\\CurrentControlSet\\Services\\Xrfs\\Parameters\\Fstab\\X";
  EXPECT_EQ(query(fstab, "Odd \"name\" \\ here", &type), (Bytes{1, 2}));
  EXPECT_EQ(query(fstab, "", &type), (Bytes{'d', 'e', 'f', 'a', 'u', 'l', 't', 0}));
}

TEST_F(RegTextTest, BadFixtureChangesNothingAndNamesTheLine) {
  struct Case {
    const char* text;
    const char* line;
  } cases[] = {
      {"[HKLM\\A]\n\"v\"=REG_DWORD:1\n\"w\"=REG_DWORD:x\n", "line 3:"},
      {"\"v\"=REG_SZ:x\n", "line 1:"},
      {"[HKLM\\A]\n[HKXX\\B]\n", "line 2:"},
      {"[HKLM\\A]\n\"v=REG_SZ:x\n", "line 2:"},
      {"[HKLM\\A]\n\"v\"REG_SZ:x\n", "line 2:"},
      {"[HKLM\\A]\n\"v\"=REG_SZ\n", "line 2:"},
      {"[HKLM\\A]\nv=REG_SZ:x\n", "line 2:"},
      {"[HKLM\\A]\n\"a\\qb\"=REG_SZ:x\n", "line 2:"},
      {"[HKLM\\A] trailing\n", "line 1:"},
      {"[HKLM\\A\\\\B]\n", "line 1:"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_NE(winsim::regtext_load(c.text, &why), ERROR_SUCCESS) << c.text;
    // rfind with position 0 tests that the reason starts with the 1-based line number.
    EXPECT_EQ(why.rfind(c.line, 0), 0u) << c.text << " -> " << why;
    HKEY k;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "A", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND)
        << c.text;
  }
}

// Dump, delete, load and dump again must give identical text. Every value must also come back with
// its exact type and bytes, including an empty key, an unterminated text and an odd name.
TEST_F(RegTextTest, DumpLoadsBackToTheSameRegistry) {
  HKEY k;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\RT\\Inner\\Empty", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(k);
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\RT", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &k, nullptr),
            ERROR_SUCCESS);
  struct Value {
    const char* name;
    DWORD type;
    Bytes bytes;
  } values[] = {
      {"sz", REG_SZ, {'x', ' ', 0}},
      {"unterminated", REG_SZ, {'x'}},
      {"newline", REG_SZ, {'a', '\n', 'b', 0}},
      {"multi", REG_MULTI_SZ, {'a', 0, 'b', 0, 0}},
      {"dword", REG_DWORD, {1, 2, 3, 4}},
      {"short_dword", REG_DWORD, {1}},
      {"qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"bin", REG_BINARY, {0, 1, 0xfe}},
      {"none", REG_NONE, {}},
      {"odd\"na\\me\nx", 77, {5}},
      {"", REG_EXPAND_SZ, {'%', 'P', '%', 0}},
  };
  for (const Value& v : values)
    ASSERT_EQ(
        RegSetValueExA(k, v.name, 0, v.type, v.bytes.data(), static_cast<DWORD>(v.bytes.size())),
        ERROR_SUCCESS);
  RegCloseKey(k);

  // The dump names keys with the short HKLM root and LF endings, lists empty keys as sections, and
  // keeps a text's trailing space.
  std::string first = dump("HKLM\\Software\\RT");
  EXPECT_NE(first.find("[HKLM\\Software\\RT\\Inner\\Empty]\n"), std::string::npos) << first;
  EXPECT_NE(first.find("\"sz\"=REG_SZ:x \n"), std::string::npos) << first;

  ASSERT_EQ(winsim::reg_delete_tree(HKEY_LOCAL_MACHINE, "Software\\RT"), ERROR_SUCCESS);
  std::string why;
  ASSERT_EQ(winsim::regtext_load(first, &why), ERROR_SUCCESS) << why << "\n" << first;
  EXPECT_EQ(dump("HKLM\\Software\\RT"), first);
  for (const Value& v : values) {
    DWORD type = 0;
    EXPECT_EQ(query("Software\\RT", v.name, &type), v.bytes) << v.name;
    EXPECT_EQ(type, v.type) << v.name;
  }
}

TEST_F(RegTextTest, DumpOfAMissingKeyFails) {
  std::string out;
  // A missing key gives ERROR_FILE_NOT_FOUND, and an unknown root gives ERROR_INVALID_PARAMETER.
  EXPECT_EQ(winsim::regtext_dump("HKLM\\Nowhere", &out), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(winsim::regtext_dump("HKXX", &out), ERROR_INVALID_PARAMETER);
}

}  // namespace
