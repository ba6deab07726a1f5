// The query value: global, costly, foreign and item-list queries, and the
// item-list scan on its own.
#include <gtest/gtest.h>

#include <string>

#include "pxperf_fixture.h"
#include "pxquery.h"

using namespace pxperf_test;
using pxperf::QueryType;

// Each case pins the type query_type_of gives a value: null, empty, "Glob" and "Globalx" count as
// global, "C" as costly and "Foreign:host" as foreign, while lower-case "global", a number, a
// number after a blank and "Gx" all fall to the item list.
TEST(PxPerfQuery, Classification) {
  struct Case {
    const char16_t* value;
    QueryType type;
  } cases[] = {
      {nullptr, QueryType::kGlobal},     {u"", QueryType::kGlobal},
      {u"Global", QueryType::kGlobal},   {u"Glob", QueryType::kGlobal},
      {u"Globalx", QueryType::kGlobal},  {u"Costly", QueryType::kCostly},
      {u"C", QueryType::kCostly},        {u"Foreign", QueryType::kForeign},
      {u"Foreign:host", QueryType::kForeign},
      {u"global", QueryType::kItems},    {u"238", QueryType::kItems},
      {u" 238", QueryType::kItems},      {u"Gx", QueryType::kItems},
  };
  // The trace copies each char16_t unit into a std::string, which holds for the plain ASCII values
  // listed; a null value is traced as "(none)".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? std::string(c.value, c.value + std::char_traits<char16_t>::length(c.value))
                         : std::string("(none)"));
    EXPECT_EQ(pxperf::query_type_of(c.value), c.type);
  }
}

// list_has_index must match whole blank-separated decimal tokens only: "238x", "x238" and "1,238"
// hold no 238, and 23 or 8 are not found inside 238. Empty, null, blank-only or non-numeric lists
// find nothing, and an oversized token is skipped without ending the scan.
TEST(PxPerfQuery, ItemListScan) {
  struct Case {
    uint32_t index;
    const char16_t* list;
    bool found;
  } cases[] = {
      {238, u"238 2", true},         {2, u"238 2", true},
      {23, u"238 2", false},         {8, u"238 2", false},
      {238, u"238x 2", false},       {238, u"x238 238a", false},
      {238, u"12 238a 238", true},   {238, u"  238  ", true},
      {238, u"1,238", false},        {0, u"0", true},
      {238, u"", false},             {238, nullptr, false},
      {0, u" ", false},              {0, u"x", false},
      // 2^32 + 238 must not wrap onto 238.
      {238, u"4294967534", false},   {4294967295u, u"4294967295", true},
      {238, u"99999999999999999999238 238", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.index));
    EXPECT_EQ(pxperf::list_has_index(c.index, c.list), c.found);
  }
}

// With one card and the fixture's First Counter of 238, every query succeeds with status 0;
// answered ones give one object, the others none. 239 is the help index, not the object's.
TEST_F(PxPerfTest, QueriesAnsweredAsTheirTypeSays) {
  winsim::xrfs_set_proxy_nics({nic("eth0", 1)});
  ASSERT_EQ(OpenPxPerf(nullptr), 0u);
  struct Case {
    const char16_t* value;
    bool answered;
  } cases[] = {
      {nullptr, true},      {u"Global", true},  {u"Costly", true},   {u"Foreign", false},
      {u"238", true},       {u"2 238", true},   {u"238 2", true},    {u"2", false},
      {u"239", false},      {u"238x", false},   {u"Foreign 238", false},
  };
  for (const Case& c : cases) {
    Collected got = collect(c.value);
    EXPECT_EQ(got.status, 0u);
    EXPECT_EQ(got.objects, c.answered ? 1u : 0u);
    EXPECT_EQ(got.bytes, c.answered ? 784u : 0u);  // 664 + 36 + 80, aligned
    // advance is measured from the pointer the extension hands back, so this checks it moves the
    // caller's pointer past exactly the bytes it reports.
    EXPECT_EQ(got.advance, got.bytes);
  }
  ClosePxPerf();

  // With its name index at 2, the object answers the list "238 2" too.
  set_dword(PXPERF_PERFORMANCE_KEY, "First Counter", 2);
  // Open reads First Counter again, so the object now answers to 2 and no longer to 238.
  ASSERT_EQ(OpenPxPerf(nullptr), 0u);
  EXPECT_EQ(collect(u"238 2").objects, 1u);
  EXPECT_EQ(collect(u"238").objects, 0u);
  ClosePxPerf();
}
