// Installation root lookup order and the brand file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/base/log.h"
#include "common/base/settings.h"
#include "common/startup/root.h"
#include "startup_fixture.h"
#include "winsim/registry.h"
#include "winsim/status.h"

using namespace startup_test;

namespace {

std::vector<std::string> g_warnings;
void capture_warning(int level, const char* text) {
  g_warnings.push_back(std::to_string(level) + ": " + text);
}

class RootTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_registry(); }
  void TearDown() override {
    clear_registry();
    setenv("XRFSROOT", xrfs_test::install_root().c_str(), 1);
    install_root_reset_for_tests();
    brand_reset_for_tests();
  }
  static void clear_registry() { winsim::reg_delete_tree(HKEY_LOCAL_MACHINE, XRFS_PRODUCT_KEY); }
  // Stores value with its terminator, or without it (as some writers do).
  static void set_registry_root(const std::string& value, bool terminated = true) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, XRFS_PRODUCT_KEY, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, "XrfsRoot", 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>(value.size() + (terminated ? 1 : 0))),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  static std::string lookup() {
    install_root_reset_for_tests();
    return get_install_root();
  }
};

TEST_F(RootTest, LookupOrderAndTrailingSeparators) {
  set_registry_root("D:\\Reg\\Root\\\\");
  setenv("XRFSROOT", "E:\\Env\\Root\\", 1);
  EXPECT_EQ(lookup(), "E:\\Env\\Root\\");  // the environment's text, unchanged

  unsetenv("XRFSROOT");
  EXPECT_EQ(lookup(), "D:\\Reg\\Root\\");  // one separator removed, only one

  set_registry_root("/srv/halcyra/");
  EXPECT_EQ(lookup(), "/srv/halcyra");

  clear_registry();
  EXPECT_EQ(lookup(), "C:\\Program Files\\Halcyra");
}

TEST_F(RootTest, CachedForTheProcess) {
  setenv("XRFSROOT", "/first", 1);
  lookup();
  const char* first = get_install_root();
  setenv("XRFSROOT", "/second", 1);
  EXPECT_STREQ(get_install_root(), "/first");
  EXPECT_EQ(get_install_root(), first);
}

// The root the registry names is the root, whatever its length: neither cut
// (a shorter text names another folder) nor replaced by the default root
// (another installation, without its configuration or its shared secret).
TEST_F(RootTest, RegistryValueIsTakenWhole) {
  unsetenv("XRFSROOT");
  // Roots of 255, 256 and 300 characters on drive D.
  const std::string r255 = "D:\\" + std::string(252, 'r'), r256 = "D:\\" + std::string(253, 'r'),
                    r300 = "D:\\" + std::string(297, 'r');
  const struct {
    std::string value;
    bool terminated;
    std::string root;
  } cases[] = {
      {r255, true, r255},
      {r255, false, r255},
      {r256, false, r256},
      {r256, true, r256},
      {r300, true, r300},
      {r300 + "\\", true, r300},
      {r300 + "/", false, r300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.value.size()) + (c.terminated ? " terminated" : " bare"));
    set_registry_root(c.value, c.terminated);
    EXPECT_EQ(lookup(), c.root);
  }
}

class BrandTest : public RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    root_ = fresh_dir("brandroot");
    setenv("XRFSROOT", root_.c_str(), 1);
    install_root_reset_for_tests();
    brand_reset_for_tests();
  }
  void write_oem(const std::string& text) { write_file(root_ + "/config/oem/oem.inf", text); }
  std::string root_;
};

TEST_F(BrandTest, DefaultsWithoutBrandFile) {
  brand_load();
  EXPECT_STREQ(BrandName, "Halcyra");
  EXPECT_STREQ(BrandAbbrv, "HYFS");
  EXPECT_STREQ(BrandPrompt, "hyadmin");
  EXPECT_STREQ(BrandCompanyAbbreviation, "Orvell");
  EXPECT_STREQ(BrandBitmap, "");
  EXPECT_EQ(std::string(BrandIcon), root_ + "\\config\\oem\\icon.ico");

  // Without the file every call sets the defaults again and retries it.
  strcpy(BrandName, "changed");
  write_oem("BrandName Later\n");
  brand_load();
  EXPECT_STREQ(BrandName, "Later");
  // Once the file was read, later calls return at once.
  write_oem("BrandName Again\n");
  brand_load();
  EXPECT_STREQ(BrandName, "Later");
}

// A brand file's name held by a FIFO (which nobody writes) or a folder is
// not a brand file: the defaults hold, at once, and a brand file put there
// later is still read.
TEST_F(BrandTest, ABrandFileThatIsNoFileIsNotWaitedOn) {
  const std::string oem = root_ + "/config/oem/oem.inf";
  const struct {
    const char* kind;
    int (*make)(const char*);
  } kinds[] = {
      {"fifo", [](const char* p) { return mkfifo(p, 0600); }},
      {"folder", [](const char* p) { return mkdir(p, 0700); }},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.kind);
    brand_reset_for_tests();
    std::filesystem::create_directories(root_ + "/config/oem");
    ASSERT_EQ(k.make(oem.c_str()), 0);
    EXPECT_TRUE(returns_without_writer(oem, [] { brand_load(); }));
    EXPECT_STREQ(BrandName, "Halcyra");
    std::filesystem::remove(oem);
    write_oem("BrandName Later\n");
    brand_load();
    EXPECT_STREQ(BrandName, "Later");
    std::filesystem::remove(oem);
  }
}

// Paths built from the root are never cut: a brand file under a long root is
// found, and a brand path that does not fit its buffer is not stored at all
// (a shortened path names another file); the programs then show no image.
TEST_F(BrandTest, PathsFromALongRootAreWholeOrNone) {
  std::string root = root_ + "/" + std::string(240, 'd');
  setenv("XRFSROOT", root.c_str(), 1);
  install_root_reset_for_tests();
  write_file(root + "/config/oem/oem.inf", "BrandName Long Root\nBrandBitmap logo.bmp\n");
  lib_hooks.msg_hook = capture_warning;
  g_warnings.clear();
  brand_load();
  lib_hooks.msg_hook = nullptr;
  EXPECT_EQ(g_warnings, std::vector<std::string>{"2: oem.inf: The value on line 2 makes a path "
                                                 "too long for its buffer - ignored.\n"});
  EXPECT_STREQ(BrandName, "Long Root");
  EXPECT_STREQ(BrandIcon, "");    // the default icon path does not fit
  EXPECT_STREQ(BrandBitmap, "");  // nor does the bitmap's
}

TEST_F(BrandTest, BrandFileLines) {
  std::string forty(40, 'A');
  std::string long_line = std::string(255, 'x') + "BrandPrompt tail\n";
  write_oem("BrandName  Two Blanks\r\n"
            "BrandAbbrv " + forty + "\n"
            "brandprompt ignored\n"
            "   \tBrandCompanyAbbreviation\tCo Inc  \n"
            "BrandBitmap\n"
            "BrandBitmap logo.bmp\n"
            "BrandIcon my.ico\n"
            "BrandIcon \n"
            "Unknown value\n" + long_line);
  brand_load();
  EXPECT_STREQ(BrandName, " Two Blanks");
  EXPECT_EQ(std::string(BrandAbbrv), forty.substr(0, 32));
  // A long line is one line: its tail is no keyword line of its own.
  EXPECT_STREQ(BrandPrompt, "hyadmin");
  EXPECT_STREQ(BrandCompanyAbbreviation, "Co Inc  ");
  EXPECT_EQ(std::string(BrandBitmap), root_ + "\\config\\oem\\logo.bmp");
  // "BrandIcon " has no value: the earlier path stays.
  EXPECT_EQ(std::string(BrandIcon), root_ + "\\config\\oem\\my.ico");
}

// Lines are read whole or refused with their number; a refused line, or
// one whose path value would leave the brand folder, sets nothing.
TEST_F(BrandTest, LinesAndPathsAreWholeOrRefused) {
  const std::string oem = root_ + "\\config\\oem\\";
  const std::string too_long(5000, 'z');
  // Line 1 is a BrandName line whose first 255 characters end just before
  // a second keyword.
  write_oem("BrandName " + std::string(245, 'N') + "BrandAbbrv EVIL\n"       // 1
            "BrandIcon ..\\..\\..\\outside.ico\n"                         // 2
            "BrandBitmap sub\\..\\..\\up.bmp\n"                           // 3
            "BrandIcon \\\\server\\share\\x.ico\n"                       // 4
            "BrandIcon C:\\x.ico\n"                                         // 5
            "BrandIcon /etc/x.ico\n"                                         // 6
            "BrandIcon .. \\x.ico\n"                                        // 7
            "BrandIcon a\\\\b.ico\n"                                        // 8
            "BrandBitmap " + std::string(200, 'b') + "\n"                    // 9
            + too_long + " BrandPrompt LONG\n"                              // 10
            + std::string("BrandCompanyAbbreviation Co\0 BrandPrompt NUL\n", 45) +  // 11
            "BrandBitmap art\\logo.bmp\n");                                   // 12
  lib_hooks.msg_hook = capture_warning;
  g_warnings.clear();
  brand_load();
  lib_hooks.msg_hook = nullptr;
  EXPECT_EQ(std::string(BrandName), std::string(32, 'N'));
  EXPECT_STREQ(BrandAbbrv, "HYFS");
  EXPECT_STREQ(BrandPrompt, "hyadmin");
  EXPECT_STREQ(BrandCompanyAbbreviation, "Orvell");
  EXPECT_EQ(std::string(BrandIcon), oem + "icon.ico");
  EXPECT_EQ(std::string(BrandBitmap), oem + "art\\logo.bmp");  // a folder below is fine
  std::vector<std::string> want;
  for (int line : {2, 3, 4, 5, 6, 7, 8})
    want.push_back("2: oem.inf: The value on line " + std::to_string(line) +
                   " is not a file name in the brand folder - ignored.\n");
  want.push_back("2: oem.inf: The value on line 9 makes a path too long for its buffer - ignored.\n");
  want.push_back("2: oem.inf: Line 10 is too long - ignored.\n");
  want.push_back("2: oem.inf: Line 11 holds a NUL byte - ignored.\n");
  EXPECT_EQ(g_warnings, want);
}

// A brand text is cut only where a UTF-8 character begins: never in the
// middle of one, which would leave a lone lead byte at its end.
TEST(BrandParse, TextsAreCutOnCharacterBoundaries) {
  const std::string a30(30, 'a'), a31(31, 'a'), a32(32, 'a');
  const std::string e = "\xc3\xa9", euro = "\xe2\x82\xac", clef = "\xf0\x9d\x84\x9e";
  const struct {
    std::string value, kept;
  } cases[] = {
      {a31 + e, a31},
      {a30 + e, a30 + e},
      {a30 + e + "b", a30 + e},
      {a30 + euro, a30},
      {a31 + clef, a31},
      {"a" + clef + clef + clef + clef + clef + clef + clef + clef, "a" + clef + clef + clef + clef + clef + clef + clef},
      {a32 + "\xa9\xa9", a32},           // not UTF-8 past the limit: cut at it
      {a31 + "\xa9\xa9\xa9\xa9", a31 + "\xa9"},  // nor inside it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    char buf[MAXBRANDLENGTH];
    memset(buf, 'x', sizeof buf);
    brand_set_text(0, c.value.c_str(), buf, BRAND_TEXT_LIMIT);
    EXPECT_EQ(std::string(buf), c.kept);
  }
}

TEST(BrandParse, LineRules) {
  char buf[MAXBRANDLENGTH];
  brand_keyword_t table[] = {
      {"Key", buf, BRAND_TEXT_LIMIT, brand_set_text},
      {"Other", buf, BRAND_TEXT_LIMIT, brand_set_text},
      {nullptr, nullptr, 0, nullptr},
  };
  struct {
    const char* line;
    int index;
    const char* value;  // buffer afterwards when index >= 0
  } cases[] = {
      {"Key value", 0, "value"},
      {"Other\tv1 v2\r\n", 1, "v1 v2"},
      {"Key   x", 0, "  x"},
      {"Key", -1, nullptr},
      {"Key \n", -1, nullptr},
      {"Key\r\n", -1, nullptr},
      {"", -1, nullptr},
      {" \t ", -1, nullptr},
      {"key value", -1, nullptr},
      {"Keys value", -1, nullptr},
      {"Key 123456789012345678901234567890123456", 0, "12345678901234567890123456789012"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    strcpy(buf, "unchanged");
    EXPECT_EQ(brand_parse_line(c.line, table), c.index);
    EXPECT_STREQ(buf, c.index >= 0 ? c.value : "unchanged");
  }
}

TEST(BrandParse, OemPathWholeOrNotAtAll) {
  char buf[MAXBRANDLENGTH];
  strcpy(buf, "old");
  brand_set_oem_path(5, "", buf, MAX_KEYWORD_VAL_LEN);
  EXPECT_STREQ(buf, "old");
  // A path that does not fit is not stored: the buffer keeps what it held.
  brand_set_oem_path(5, std::string(200, 'i').c_str(), buf, MAX_KEYWORD_VAL_LEN);
  EXPECT_STREQ(buf, "old");
  // One that just fits is stored whole.
  const std::string prefix = std::string(get_install_root()) + "\\config\\oem\\";
  ASSERT_LT(prefix.size(), size_t(MAX_KEYWORD_VAL_LEN - 2));
  const std::string fits(MAX_KEYWORD_VAL_LEN - 1 - prefix.size(), 'f');
  brand_set_oem_path(5, fits.c_str(), buf, MAX_KEYWORD_VAL_LEN);
  EXPECT_EQ(std::string(buf), prefix + fits);
  brand_set_oem_path(5, (fits + "f").c_str(), buf, MAX_KEYWORD_VAL_LEN);
  EXPECT_EQ(std::string(buf), prefix + fits);
}

}  // namespace
