// Debug modules and the flag parser.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/base/tracelog.h"

namespace {

const dbg_flag_t kApiFlags[] = {
    {0, "general", "General Information"},
    {1, "api", "API Library tracing"},
    {0, nullptr, nullptr},
};
const dbg_flag_t kWideFlags[] = {
    {3, "io", "I/O"},
    {9, "deep", "Deep tracing"},  // beyond the byte the entry count gives
    {0, nullptr, nullptr},
};
const dbg_flag_t kEmpty[] = {{0, nullptr, nullptr}};

class DbgModuleTest : public ::testing::Test {
 protected:
  void SetUp() override { dbg_modules_reset_for_tests(); }
  void TearDown() override { dbg_modules_reset_for_tests(); }
  static std::string hex(int index) {
    char* text = nullptr;
    EXPECT_EQ(dbg_flags_hex(&text, index), 0);
    std::string s = text ? text : "";
    free(text);
    return s;
  }
  static int parse(const char* list) {
    std::string copy = list;
    return dbg_flags_parse(copy.data());
  }
};

TEST_F(DbgModuleTest, Register) {
  EXPECT_EQ(dbg_module_register(4, "x", kApiFlags), 1);
  EXPECT_EQ(dbg_module_register(-1, "x", kApiFlags), 1);
  EXPECT_EQ(dbg_module_registered(4), 0);
  EXPECT_EQ(dbg_module_registered(-1), 0);

  EXPECT_EQ(dbg_module_register(0, "empty", kEmpty), 22);
  EXPECT_TRUE(dbg_module_registered(0));  // the name stays stored

  EXPECT_EQ(dbg_module_register(3, "hyadmin API", kApiFlags), 0);
  EXPECT_TRUE(dbg_module_registered(3));
  EXPECT_EQ(dbg_module_get(3)->nbytes, 1);
  EXPECT_EQ(hex(3), "0x00");

  // Bit 9 needs a second byte although the table has two entries.
  EXPECT_EQ(dbg_module_register(1, "wide", kWideFlags), 0);
  EXPECT_EQ(dbg_module_get(1)->nbytes, 2);

  const dbg_flag_t too_high[] = {{255 * 8, "x", "x"}, {0, nullptr, nullptr}};
  EXPECT_EQ(dbg_module_register(2, "high", too_high), 22);

  // 2041 entries would need 256 flag bytes: more than the byte count holds.
  std::vector<dbg_flag_t> many(2041, dbg_flag_t{0, "f", "f"});
  many.push_back({0, nullptr, nullptr});
  EXPECT_EQ(dbg_module_register(2, "many", many.data()), 22);
  many.erase(many.begin());  // 2040 entries fit in 255 bytes
  EXPECT_EQ(dbg_module_register(2, "many", many.data()), 0);
  EXPECT_EQ(dbg_module_get(2)->nbytes, 255);

  std::string long_name(100, 'n');
  EXPECT_EQ(dbg_module_register(2, long_name.c_str(), kApiFlags), 0);
  EXPECT_EQ(strlen(dbg_module_get(2)->name), 63u);
}

TEST_F(DbgModuleTest, Parse) {
  ASSERT_EQ(dbg_module_register(3, "hyadmin API", kApiFlags), 0);
  ASSERT_EQ(dbg_module_register(1, "wide", kWideFlags), 0);
  struct {
    const char* list;
    int rc;
    const char* hex3;
    const char* hex1;
  } cases[] = {
      {"general", 0, "0x01", "0x0000"},
      {"api,general", 0, "0x03", "0x0000"},
      {"deep,io", 0, "0x00", "0x0208"},
      {"general,nosuch,api", -1, "0x01", "0x0000"},  // earlier bits remain
      {"General", -1, "0x00", "0x0000"},             // exact names only
      {"", 0, "0x00", "0x0000"},
      {",,api,", 0, "0x02", "0x0000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(parse(c.list), c.rc);
    EXPECT_EQ(hex(3), c.hex3);
    EXPECT_EQ(hex(1), c.hex1);
  }
  EXPECT_EQ(parse("api"), 0);
  EXPECT_TRUE(dbg_flag_isset(3, 1));
  EXPECT_FALSE(dbg_flag_isset(3, 0));
  EXPECT_FALSE(dbg_flag_isset(3, 200));
  char* text = nullptr;
  EXPECT_EQ(dbg_flags_hex(&text, 7), 22);
}

// Registering the module a slot holds already (every HYAdmin_Init does)
// changes nothing: the bits set stay, and the bytes a thread may be testing
// are not replaced. Another module in the slot gets bytes of its own.
TEST_F(DbgModuleTest, RegisteringTheSameModuleAgainKeepsItsBits) {
  ASSERT_EQ(dbg_module_register(3, "hyadmin API", kApiFlags), 0);
  ASSERT_EQ(parse("api"), 0);
  const uint8_t* bytes = dbg_module_get(3)->flags;
  ASSERT_EQ(dbg_module_register(3, "hyadmin API", kApiFlags), 0);
  EXPECT_EQ(dbg_module_get(3)->flags, bytes);
  EXPECT_TRUE(dbg_flag_isset(3, 1));
  ASSERT_EQ(dbg_module_register(3, "wide", kWideFlags), 0);
  EXPECT_STREQ(dbg_module_get(3)->name, "wide");
  EXPECT_EQ(dbg_module_get(3)->nbytes, 2);
  EXPECT_EQ(hex(3), "0x0000");
}

TEST_F(DbgModuleTest, ParseTable) {
  uint8_t bytes[2] = {0xff, 0xff};
  std::string list = "deep,io";
  EXPECT_EQ(dbg_flags_parse_table(list.data(), kWideFlags, bytes, 2), 0);
  EXPECT_EQ(bytes[0], 0x08);
  EXPECT_EQ(bytes[1], 0x02);
  // One byte cannot hold bit 9: refused rather than written past the bytes.
  list = "deep";
  EXPECT_EQ(dbg_flags_parse_table(list.data(), kWideFlags, bytes, 1), -1);
  list = "io,unknown";
  EXPECT_EQ(dbg_flags_parse_table(list.data(), kWideFlags, bytes, 2), -1);
  EXPECT_EQ(bytes[0], 0x08);
}

TEST_F(DbgModuleTest, Lists) {
  ASSERT_EQ(dbg_module_register(3, "hyadmin API", kApiFlags), 0);
  ASSERT_EQ(dbg_module_register(0, "wide", kWideFlags), 0);
  dbg_flag_desc_t* all = dbg_flags_list();
  ASSERT_NE(all, nullptr);
  std::string names;
  int n = 0;
  for (; all[n].name; ++n) names += std::string(all[n].name) + ":" + all[n].description + ";";
  EXPECT_EQ(all[n].description, nullptr);
  EXPECT_EQ(names, "io:I/O;deep:Deep tracing;general:General Information;api:API Library tracing;");
  free(all);
  dbg_flag_desc_t* one = dbg_flags_list_table(kApiFlags);
  ASSERT_NE(one, nullptr);
  EXPECT_STREQ(one[1].name, "api");
  EXPECT_EQ(one[2].name, nullptr);
  free(one);
}

}  // namespace
