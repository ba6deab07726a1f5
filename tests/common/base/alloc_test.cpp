/*
 * Exercises the library's aligned allocator together with its failure bookkeeping and two bounded
 * string helpers. Failures are counted in alloc_stats, which also keeps the size, source and line
 * of the last one. They are reported through the event hook at most once per 300-second window of
 * the fixture's g_now clock, and the report can come from any later allocation call. The lib_hooks
 * allocator hooks and the XR_ALLOC macros route requests through a test-installed function.
 * xsnprintf and xstrcopy are checked for truncation, termination and null arguments.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "base_fixture.h"
#include "common/base/alloc.h"

namespace {

using base_test::BaseTest;
using base_test::g_events;
using base_test::g_now;

class AllocTest : public BaseTest {};

TEST_F(AllocTest, BlocksAreAlignedWritableAndFreed) {
  // Size 0 and a page-sized alignment are included so that an empty request still yields a
  // distinct, aligned, freeable pointer.
  for (size_t align : {8, 16, 64, 4096}) {
    for (size_t size : {0, 1, 7, 100, 5000}) {
      SCOPED_TRACE(testing::Message() << "align " << align << " size " << size);
      auto* p = static_cast<unsigned char*>(alloc_aligned(align, size, "t", 1));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u);
      memset(p, 0xa5, size);  // the sanitizer build catches a short block
      alloc_free(p, "t", 2);
    }
  }
  alloc_free(nullptr, "t", 3);  // no-op
  EXPECT_EQ(alloc_stats().failures, 0);
}

// Both sizes overflow once rounded up to their alignment, so both calls must fail. The stats keep
// the totals, but the last_* fields describe only the second call.
TEST_F(AllocTest, SizeThatWouldWrapFailsAndIsCounted) {
  EXPECT_EQ(alloc_aligned(8, SIZE_MAX - 3, "wrap", 11), nullptr);
  EXPECT_EQ(alloc_aligned(4096, SIZE_MAX - 4000, "wrap", 12), nullptr);
  alloc_stats_t s = alloc_stats();
  EXPECT_EQ(s.failures, 2);
  EXPECT_EQ(s.last_size, SIZE_MAX - 4000);
  EXPECT_STREQ(s.last_source, "wrap");
  EXPECT_EQ(s.last_line, 12);
}

// A forced failure of a zero-byte request returns null yet leaves the failure count at 0.
TEST_F(AllocTest, FailureOfSizeZeroIsNotCounted) {
  alloc_fail_next_for_test(1);
  EXPECT_EQ(alloc_aligned(8, 0, "z", 1), nullptr);
  EXPECT_EQ(alloc_stats().failures, 0);
}

// Trace: at 1000 the first failure reports at once with count 1. At 1100 two more failures raise
// the count to 3 silently. At 1300, exactly 300 s on, nothing is reported, so the window must be
// exceeded strictly. At 1301 a successful call emits the report, naming the latest failure and the
// running total.
TEST_F(AllocTest, FailuresAreReportedAtMostOncePer300Seconds) {
  set_event_hook(base_test::record_event, 0);
  g_now = 1000;
  alloc_fail_next_for_test(1);
  EXPECT_EQ(alloc_aligned(8, 64, "first", 10), nullptr);
  ASSERT_EQ(g_events.size(), 1u);  // nothing reported before: due at once
  EXPECT_EQ(g_events[0].name, "SL_EVT_SYS_RES_FAIL");
  EXPECT_NE(g_events[0].line.find("Memory allocation of 64 bytes failed: file 'first' line 10 "
                                  "total memory failure count 1"),
            std::string::npos);

  g_now = 1100;
  alloc_fail_next_for_test(2);
  EXPECT_EQ(alloc_aligned(8, 100, "second", 20), nullptr);
  EXPECT_EQ(alloc_aligned(16, 200, "third", 30), nullptr);
  g_now = 1300;  // exactly 300 s after the report: still quiet
  void* ok = alloc_aligned(8, 8, "ok", 1);
  EXPECT_EQ(g_events.size(), 1u);
  alloc_free(ok, "ok", 2);

  g_now = 1301;  // the first call after the window reports, even a successful one
  ok = alloc_aligned(8, 8, "ok", 3);
  ASSERT_EQ(g_events.size(), 2u);
  EXPECT_NE(g_events[1].line.find("Memory allocation of 200 bytes failed: file 'third' line 30 "
                                  "total memory failure count 3"),
            std::string::npos);
  alloc_free(ok, "ok", 4);

  // No new failures: no new report, however late.
  g_now = 5000;
  ok = alloc_aligned(8, 8, "ok", 5);
  EXPECT_EQ(g_events.size(), 2u);
  alloc_free(ok, "ok", 6);
}

TEST_F(AllocTest, PageZeroedGoesThroughTheHookAligned) {
  // Static, so that the captureless lambdas below can record into them.
  static std::string seen_source;
  static int seen_line;
  static size_t seen_align;
  lib_hooks.alloc_hook = [](size_t align, size_t size, const char* src, int line) {
    seen_source = src;
    seen_line = line;
    seen_align = align;
    void* p = alloc_aligned(align, size, src, line);
    if (p) memset(p, 0xff, size);  // dirty, so the zeroing is seen
    return p;
  };
  lib_hooks.free_hook = alloc_free;
  // A 10000-byte request must reach the hook with page alignment. Every byte must then be zero
  // despite the hook's 0xff fill.
  auto* p = static_cast<unsigned char*>(alloc_page_zeroed(10000));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
  EXPECT_EQ(seen_source, "alloc");
  EXPECT_EQ(seen_line, 429);
  EXPECT_EQ(seen_align, 4096u);
  for (size_t i = 0; i < 10000; ++i) ASSERT_EQ(p[i], 0) << i;
  XR_FREE(p);
}

TEST_F(AllocTest, MacrosNameTheSourceFileAndWorkBeforeTheHooksAreSet) {
  // With no hooks installed, the macros still allocate and free; freeing null is accepted.
  void* early = XR_ALLOC(32);  // hooks still null: the library's allocator
  ASSERT_NE(early, nullptr);
  XR_FREE(early);
  XR_FREE(nullptr);

  static std::string seen_source;
  lib_hooks.alloc_hook = [](size_t align, size_t size, const char* src, int line) {
    seen_source = src;
    return alloc_aligned(align, size, src, line);
  };
  lib_hooks.free_hook = alloc_free;
  void* p = XR_ALLOC(16);
  // The macro passes the test file's base name, without directory or extension, while XR_ALLOC_AT
  // passes the name it is given.
  EXPECT_EQ(seen_source, "alloc_test");
  XR_FREE(p);
  p = XR_ALLOC_AT("pollutil", 16);
  EXPECT_EQ(seen_source, "pollutil");
  XR_FREE(p);
}

using AllocDeathTest = AllocTest;

// An alignment below the minimum of eight panics with the assertion text rather than returning
// null.
TEST_F(AllocDeathTest, AlignmentBelowEightIsABrokenAssertion) {
  EXPECT_DEATH(alloc_aligned(4, 16, "t", 1),
               "PANIC: libutil ASSERT failed \"alignsize >= MY_MINALIGN\" file alloc, line 215");
}

struct FormatCase {
  const char* name;
  size_t length;
  const char* text;  // what the buffer holds afterwards
  int result;
};

class FormatTest : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatTest, AlwaysTerminatesAndReturnsFullLength) {
  const FormatCase& c = GetParam();
  char buf[16];
  memset(buf, 'X', sizeof buf);
  // The return value is always the full formatted length, 6. The text is cut to length-1
  // characters plus a terminator, for example "abc" for length 4.
  EXPECT_EQ(xsnprintf(buf, c.length, "%s", "abcdef"), c.result);
  if (c.length == 0) {
    EXPECT_EQ(buf[0], 'X');  // not written
  } else {
    EXPECT_STREQ(buf, c.text);
    // The byte at the given length stays 'X', so nothing is written beyond the stated size.
    EXPECT_EQ(buf[c.length], 'X');  // nothing past the given length
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, FormatTest,
                         testing::Values(FormatCase{"zero", 0, "", 6}, FormatCase{"one", 1, "", 6},
                                         FormatCase{"four", 4, "abc", 6},
                                         FormatCase{"six", 6, "abcde", 6},
                                         FormatCase{"exact", 7, "abcdef", 6},
                                         FormatCase{"roomy", 15, "abcdef", 6}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FormatEdges, NullArguments) {
  // A null buffer with size 0 only measures, giving 5 for "12345". A null buffer with a nonzero
  // size, or a null format, returns -1.
  EXPECT_EQ(xsnprintf(nullptr, 0, "%d", 12345), 5);
  char buf[4];
  EXPECT_EQ(xsnprintf(nullptr, 4, "%d", 1), -1);
  const char* no_format = nullptr;
  EXPECT_EQ(xsnprintf(buf, sizeof buf, no_format), -1);
  // A long text through the va_list form is measured fully.
  std::string big(5000, 'y');
  // 5000 'y's plus '!' measure 5001, while the four-byte buffer keeps three characters and the
  // terminator.
  EXPECT_EQ(xsnprintf(buf, sizeof buf, "%s!", big.c_str()), 5001);
  EXPECT_STREQ(buf, "yyy");
}

TEST(TextCopy, CutsToTheFieldOrTheLimitAndTerminates) {
  const struct {
    size_t size;
    size_t max_chars;
    const char* want;
  } cases[] = {
      {8, SIZE_MAX, "abcdef"},  // fits whole
      {4, SIZE_MAX, "abc"},     // cut to the field, terminated
      {8, 2, "ab"},             // cut to the source limit
      {1, SIZE_MAX, ""},        // room for the terminator only
  };
  for (const auto& c : cases) {
    char out[8];
    memset(out, 'x', sizeof out);
    xstrcopy(out, c.size, "abcdef", c.max_chars);
    EXPECT_STREQ(out, c.want) << c.size << " " << c.max_chars;
  }
  // A source without a terminator is read only up to the limit.
  const char raw[3] = {'p', 'q', 'r'};
  char out[8];
  // max_chars bounds the read, so an unterminated source of three bytes copies cleanly.
  xstrcopy(out, sizeof out, raw, sizeof raw);
  EXPECT_STREQ(out, "pqr");
  // No room: nothing is written.
  out[0] = 'z';
  // A zero-sized field writes nothing, and a null destination is accepted.
  xstrcopy(out, 0, "abc");
  EXPECT_EQ(out[0], 'z');
  xstrcopy(nullptr, 4, "abc");
}

}  // namespace
