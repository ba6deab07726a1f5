// Size and number texts, and the microsecond clock.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "common/base/numtext.h"
#include "common/base/timing.h"
#include "winsim/status.h"

namespace {

// Each row gives a text, whether parse_size accepts it, and the value it must store. Suffixes
// multiply, so "1kk" is 1 × 1024 × 1024 = 1048576. After a leading "0", "019" reads as hexadecimal
// 0x19 = 25. Only a trailing other character followed by nothing but white space is tolerated:
// "12x" passes, "1x2" does not.
TEST(ParseSize, Table) {
  struct {
    const char* text;
    int ok;
    int64_t value;
  } cases[] = {
      {"64k", 1, 65536},
      {"1,024", 1, 1024},
      {"0x1F", 1, 31},
      {"0X1f", 1, 31},
      {"010", 1, 8},
      {"09", 1, 9},    // octal ruled out after a "0" prefix: hexadecimal digits
      {"019", 1, 25},  // likewise (the size fields' long-standing reading)
      {"0k", 1, 0},
      {"0", 1, 0},
      {"1.5k", 0, 0},
      {"1 k", 0, 0},
      {"12 ", 1, 12},
      {"12\t\r\n", 1, 12},
      {"  42", 1, 42},
      {"-2m", 1, -2097152},
      {"1e", 0, 0},
      {"0xk", 0, 0},  // a suffix needs a digit before it
      {"k", 0, 0},
      {"-k", 0, 0},
      {"   ", 1, 0},
      {"", 0, 0},
      {"1k1", 1, 10241},
      {"1kk", 1, 1048576},
      {"2G", 1, 2147483648LL},
      {"3t", 1, 3298534883328LL},
      {"1P", 1, 1125899906842624LL},
      // Another character ends the scan when only white space follows it.
      {"12x", 1, 12},
      {"12x  ", 1, 12},
      {"1x2", 0, 0},
      {"9223372036854775807", 1, INT64_MAX},
      {"-9223372036854775808", 1, INT64_MIN},
      // Too large for 64 signed bits: refused, never wrapped.
      {"9223372036854775808", 0, 0},
      {"99999999999999999999", 0, 0},
      {"8192p", 0, 0},
      {"1p1p1p", 0, 0},
      {"0x8000000000000000", 0, 0},
      {"0xffffffffffffffffff", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // v starts at 12345, but every refused row expects 0, so a refusal must store 0 rather than
    // leave the old value.
    int64_t v = 12345;
    EXPECT_EQ(parse_size(c.text, &v), c.ok);
    EXPECT_EQ(v, c.value);
  }
}

// length is the buffer size passed to format_size. A refused row expects "", so any buffer of at
// least one byte still gets a terminator; {0, 1} fails because one byte holds only that
// terminator.
TEST(FormatSize, Table) {
  struct {
    uint64_t value;
    int length;
    int ok;
    const char* text;
  } cases[] = {
      {65536, 16, 1, "64K"},
      {1536, 16, 1, "1536"},
      {3221225472ULL, 16, 1, "3G"},
      {0, 16, 1, "0"},
      {1ULL << 50, 16, 1, "1P"},
      {3ULL << 40, 16, 1, "3T"},
      {5ULL << 20, 16, 1, "5M"},
      {1ULL << 60, 16, 1, "1024P"},
      {UINT64_MAX, 32, 1, "18446744073709551615"},
      {65536, 3, 0, ""},  // "64K" needs 3 characters plus the terminator
      {65536, 4, 1, "64K"},
      {0, 1, 0, ""},
      {0, 2, 1, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    char buf[32];
    // Filling the buffer with 'z' exposes any byte format_size should have written but did not.
    memset(buf, 'z', sizeof buf);
    EXPECT_EQ(format_size(c.value, buf, c.length), c.ok);
    EXPECT_STREQ(buf, c.text);
  }
  // With length 0, not even a terminator may be written, so the byte must stay 'u'.
  char untouched = 'u';
  EXPECT_EQ(format_size(1, &untouched, 0), 0);
  EXPECT_EQ(untouched, 'u');
}

TEST(FormatSize, RoundTripsThroughParseSize) {
  // 1536 is written as plain digits, and (1 << 62) + 1024 = 1024 × (2^52 + 1) takes a K suffix.
  // Each must read back to the same value.
  for (uint64_t v : {1ULL, 1023ULL, 1024ULL, 1536ULL, 7ULL << 30, (1ULL << 62) + 1024}) {
    char buf[32];
    ASSERT_EQ(format_size(v, buf, sizeof buf), 1);
    int64_t back = 0;
    ASSERT_EQ(parse_size(buf, &back), 1) << buf;
    EXPECT_EQ(static_cast<uint64_t>(back), v) << buf;
  }
}

// Every value format_size writes reads back whole as a magnitude, those
// with the top bit set too; what no 64 bits hold is refused.
TEST(ParseSizeMagnitude, TakesEvery64BitValue) {
  // These values have the top bit set, which parse_size's int64_t refuses. For example, 1 << 63
  // formats as "8192P", and the first table rejects "8192p". The magnitude form must take them.
  for (uint64_t v : {uint64_t{0}, uint64_t{1} << 63, (uint64_t{1} << 63) + 128, ~uint64_t{0},
                     uint64_t{0xFFFFFFFF} << 32}) {
    char buf[32];
    ASSERT_EQ(format_size(v, buf, sizeof buf), 1);
    // back and negative start opposite to the expected results, so the call has to write both.
    uint64_t back = 1;
    bool negative = true;
    ASSERT_EQ(parse_size_magnitude(buf, &back, &negative), 1) << buf;
    EXPECT_EQ(back, v) << buf;
    EXPECT_FALSE(negative) << buf;
  }
  struct {
    const char* text;
    int ok;
    uint64_t magnitude;
    bool negative;
  } cases[] = {
      {"0x8000000000000080", 1, 0x8000000000000080ULL, false},
      {"-0x8000000000000000", 1, 1ULL << 63, true},
      {"18446744073709551616", 0, 0, false},
      {"16384P", 0, 0, false},  // 2^64
      {"bogus", 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A refusal must clear the magnitude to 0 and the sign to false, not leave 7 behind.
    uint64_t m = 7;
    bool negative = false;
    EXPECT_EQ(parse_size_magnitude(c.text, &m, &negative), c.ok);
    EXPECT_EQ(m, c.magnitude);
    EXPECT_EQ(negative, c.negative);
  }
}

// The rows follow strtoull's rules. Base 0 honours the "0x" and leading "0" prefixes. "-1" wraps
// to UINT64_MAX with no error. Overflow gives UINT64_MAX and W_ERANGE, with end past every digit.
// With no digits, end stays at the start of the text.
TEST(ParseU64, Table) {
  struct {
    const char* text;
    int base;
    uint64_t value;
    int end;  // offset of the end pointer
    bool range;
  } cases[] = {
      {"  0x1fZ", 0, 31, 6, false},
      {"0755", 0, 493, 4, false},
      {"0755", 10, 755, 4, false},
      {"ff", 16, 255, 2, false},
      {"0XFF", 16, 255, 4, false},
      {"+12", 10, 12, 3, false},
      {"-1", 10, UINT64_MAX, 2, false},
      {"18446744073709551615", 10, UINT64_MAX, 20, false},
      {"18446744073709551616", 10, UINT64_MAX, 20, true},
      {"-18446744073709551616", 10, UINT64_MAX, 21, true},
      {"zz", 10, 0, 0, false},
      {"", 0, 0, 0, false},
      {"   ", 0, 0, 0, false},
      {"z", 36, 35, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    char* end = nullptr;
    // errno is cleared first, because only an overflowing row may set it.
    errno = 0;
    EXPECT_EQ(parse_u64(c.text, &end, c.base), c.value);
    EXPECT_EQ(end - c.text, c.end);
    EXPECT_EQ(errno, c.range ? W_ERANGE : 0);
  }
  // A null end pointer is accepted; octal "77" is 7 × 8 + 7 = 63.
  EXPECT_EQ(parse_u64("77", nullptr, 8), 63u);
}

TEST(Timing, UsecClockIsMonotonicMicroseconds) {
  uint64_t prev = usec_clock();
  // Across 10000 consecutive reads, the microsecond clock must never go backwards.
  for (int i = 0; i < 10000; ++i) {
    uint64_t now = usec_clock();
    ASSERT_GE(now, prev);
    prev = now;
  }
  uint64_t c = perf_counter();
  uint64_t us = usec_clock();
  // Both count from the same origin: microseconds are counter ticks scaled.
  EXPECT_NEAR(static_cast<double>(us), static_cast<double>(c) * 1e6 / perf_frequency(), 1e5);
}

// A number is taken whole and within its range, or not at all.
TEST(NumText, WholeIntegers) {
  // Unlike parse_size, a refusal leaves the output untouched at 12345. Only surrounding white
  // space is allowed. Base 0 reads "017" as octal 15 and refuses "08".
  const struct {
    const char* text;
    int base;
    int64_t min, max;
    bool ok;
    int64_t value;
  } cases[] = {
      {"80", 0, 1, 65535, true, 80},
      {" 0x1f \n", 0, 1, 65535, true, 31},
      {"017", 0, 1, 65535, true, 15},
      {"+5", 10, 1, 9, true, 5},
      {"-9223372036854775808", 10, INT64_MIN, INT64_MAX, true, INT64_MIN},
      {"0", 0, 1, 65535, false, 0},                // below the range
      {"65536", 0, 1, 65535, false, 0},            // above it
      {"4294967297", 10, INT32_MIN, INT32_MAX, false, 0},
      {"18446744073709551616", 10, 0, INT64_MAX, false, 0},  // beyond 64 bits
      {"-18446744073709551535", 0, 0, 65535, false, 0},      // a sign cannot wrap it
      {"-1", 10, 0, 10, false, 0},
      {"12abc", 10, 0, 100, false, 0},
      {"1 2", 10, 0, 100, false, 0},
      {"- 1", 10, -5, 5, false, 0},
      {"--1", 10, -5, 5, false, 0},
      {"", 10, 0, 5, false, 0},
      {"  ", 10, 0, 5, false, 0},
      {"08", 0, 0, 100, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t v = 12345;
    EXPECT_EQ(parse_whole_int(c.text, c.base, c.min, c.max, &v), c.ok);
    EXPECT_EQ(v, c.ok ? c.value : 12345);
  }
}

TEST(Timing, StopwatchPrintsSeconds) {
  // Stopping straight after starting keeps the elapsed time under a second. Both prints therefore
  // show "0.00 secs": the named print is prefixed "step: ", and a null name prints the seconds
  // alone.
  timer_start();
  timer_stop();
  double s = -1;
  timer_seconds(&s);
  EXPECT_GE(s, 0.0);
  EXPECT_LT(s, 1.0);
  testing::internal::CaptureStdout();
  timer_print("step");
  timer_print(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "step: 0.00 secs\n0.00 secs\n");
}

}  // namespace
