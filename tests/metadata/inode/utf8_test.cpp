// UTF-16/UTF-8 conversion, legality, case mapping and comparison.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "metadata/inode/utf8.h"

namespace {

int to8(const std::vector<uint16_t>& in, std::vector<unsigned char>* out, int flags, size_t room = 64) {
  out->assign(room, 0xee);
  const uint16_t* s = in.data();
  unsigned char* t = out->data();
  int r = utf16_to_utf8(&s, in.data() + in.size(), &t, out->data() + room, flags);
  out->resize(size_t(t - out->data()));
  return r;
}
int to16(const std::vector<unsigned char>& in, std::vector<uint16_t>* out, int flags, size_t room = 64) {
  out->assign(room, 0xeeee);
  const unsigned char* s = in.data();
  uint16_t* t = out->data();
  int r = utf8_to_utf16(&s, in.data() + in.size(), &t, out->data() + room, flags);
  out->resize(size_t(t - out->data()));
  return r;
}

// The pair 0xD83D 0xDE00 stands for one code point above U+FFFF, so it becomes a single four-byte
// sequence after the one-byte 'A', and decoding splits it back into the same two units.
TEST(Utf, SupplementaryRoundTrip) {
  std::vector<unsigned char> u8;
  ASSERT_EQ(to8({0x41, 0xD83D, 0xDE00}, &u8, UTF_STRICT), UTF_OK);
  EXPECT_EQ(u8, (std::vector<unsigned char>{0x41, 0xF0, 0x9F, 0x98, 0x80}));
  std::vector<uint16_t> u16;
  ASSERT_EQ(to16(u8, &u16, UTF_STRICT), UTF_OK);
  EXPECT_EQ(u16, (std::vector<uint16_t>{0x0041, 0xD83D, 0xDE00}));
}

// Strict mode rejects a lone surrogate in either direction, while lenient mode passes its value
// through as an ordinary three-byte sequence, so 0xDC00 gives ED B0 80 and ED A0 80 gives back
// 0xD800.
TEST(Utf, Surrogates) {
  std::vector<unsigned char> u8;
  EXPECT_EQ(to8({0xDC00}, &u8, UTF_STRICT), UTF_SOURCE_ILLEGAL);
  EXPECT_EQ(to8({0xDC00}, &u8, UTF_LENIENT), UTF_OK);
  EXPECT_EQ(u8, (std::vector<unsigned char>{0xED, 0xB0, 0x80}));
  EXPECT_EQ(to8({0xD800, 0x41}, &u8, UTF_STRICT), UTF_SOURCE_ILLEGAL);
  EXPECT_EQ(to8({0x41, 0xD800}, &u8, UTF_STRICT), UTF_OK) << "a last high surrogate stands alone";
  // One byte for 'A' and three for the lone high surrogate.
  EXPECT_EQ(u8.size(), 4u);
  std::vector<uint16_t> u16;
  EXPECT_EQ(to16({0xED, 0xA0, 0x80}, &u16, UTF_STRICT), UTF_SOURCE_ILLEGAL);
  EXPECT_EQ(to16({0xED, 0xA0, 0x80}, &u16, UTF_LENIENT), UTF_OK);
  EXPECT_EQ(u16, (std::vector<uint16_t>{0xD800}));
}

TEST(Utf, IllegalOverlongAndTruncated) {
  struct Case { std::vector<unsigned char> in; int want; };
  const Case cases[] = {
      {{0xC0, 0x80}, UTF_SOURCE_ILLEGAL},        // overlong NUL
      {{0xE0, 0x9F, 0x80}, UTF_SOURCE_ILLEGAL},  // overlong 3-byte
      {{0xF0, 0x8F, 0x80, 0x80}, UTF_SOURCE_ILLEGAL},
      {{0xF4, 0x90, 0x80, 0x80}, UTF_SOURCE_ILLEGAL},  // above U+10FFFF
      {{0x80}, UTF_SOURCE_ILLEGAL},
      {{0xF8, 0x88, 0x80, 0x80, 0x80}, UTF_SOURCE_ILLEGAL},
      {{0x41, 0xE2, 0x82}, UTF_SOURCE_EXHAUSTED},
      {{0xF0}, UTF_SOURCE_EXHAUSTED},
  };
  // Each case is decoded in strict mode, and the message names the first byte of the case that
  // fails.
  for (const Case& c : cases) {
    std::vector<uint16_t> u16;
    EXPECT_EQ(to16(c.in, &u16, UTF_STRICT), c.want) << int(c.in[0]);
  }
  // ED A0 80 is an encoded surrogate, yet these checks accept it whole and reject it when the end
  // pointer cuts it to two bytes.
  const unsigned char ed[] = {0xED, 0xA0, 0x80};
  EXPECT_EQ(utf8_is_legal(ed, 3), 1);
  EXPECT_EQ(utf8_is_legal(ed, 5), 0);
  EXPECT_EQ(utf8_is_legal_sequence(ed, ed + 2), 0);
  EXPECT_EQ(utf8_is_legal_sequence(ed, ed + 3), 1);
}

// With room 3, 'A' takes one byte and the euro sign needs three more, so the call stops with one
// byte written. With room 2, 'A' fills one unit and the four-byte sequence needs two, so only one
// unit is written.
TEST(Utf, TargetExhaustionLeavesPointersAtTheCharacter) {
  std::vector<unsigned char> u8;
  EXPECT_EQ(to8({0x41, 0x20AC}, &u8, UTF_STRICT, 3), UTF_TARGET_EXHAUSTED);
  EXPECT_EQ(u8.size(), 1u);
  std::vector<uint16_t> u16;
  EXPECT_EQ(to16({0x41, 0xF0, 0x9F, 0x98, 0x80}, &u16, UTF_STRICT, 2), UTF_TARGET_EXHAUSTED);
  EXPECT_EQ(u16.size(), 1u) << "a pair needs two units";
}

// A null source end makes the converters read through the terminator and copy it: s stops at src +
// 3, and 'H', C3 A9 and the NUL make 4 bytes.
TEST(Utf, NullEndMode) {
  const uint16_t src[] = {0x48, 0xE9, 0};
  unsigned char out[8];
  const uint16_t* s = src;
  unsigned char* t = out;
  ASSERT_EQ(utf16_to_utf8(&s, nullptr, &t, out + sizeof out, UTF_STRICT), UTF_OK);
  EXPECT_EQ(s, src + 3);
  EXPECT_EQ(t - out, 4);
  EXPECT_STREQ(reinterpret_cast<char*>(out), "H\xC3\xA9");
  uint16_t back[4];
  const unsigned char* p = out;
  uint16_t* q = back;
  ASSERT_EQ(utf8_to_utf16(&p, nullptr, &q, back + 4, UTF_STRICT), UTF_OK);
  // 'H', 0xE9 and the terminator.
  EXPECT_EQ(q - back, 3);
  EXPECT_EQ(back[1], 0xE9);
  // A sequence cut by the terminator is never read past it.
  const unsigned char cut[] = {0xE2, 0x82, 0};
  p = cut;
  q = back;
  EXPECT_EQ(utf8_to_utf16(&p, nullptr, &q, back + 4, UTF_STRICT), UTF_SOURCE_EXHAUSTED);
  // No room for the terminator.
  s = src;
  t = out;
  // Three bytes hold 'H' and C3 A9 but leave no room for the NUL.
  EXPECT_EQ(utf16_to_utf8(&s, nullptr, &t, out + 3, UTF_STRICT), UTF_TARGET_EXHAUSTED);
}

// Each character here and its case partner encode to the same number of bytes, so the in-place
// mappings keep the string's length; for example Ÿ (C5 B8) and ÿ (C3 BF) are both two bytes.
TEST(Utf, CaseMappingAndComparison) {
  char text[] = "\xC3\x80" "b\xC5\xB8\xCE\xA3\xE1\x82\xA0\xE2\x85\xA0\xEF\xBC\xA1Z";
  utf8_tolower_inplace(text);
  EXPECT_STREQ(text, "\xC3\xA0" "b\xC3\xBF\xCF\x83\xE1\x83\x90\xE2\x85\xB0\xEF\xBD\x81z");
  utf8_toupper_inplace(text);
  EXPECT_STREQ(text, "\xC3\x80" "B\xC5\xB8\xCE\xA3\xE1\x82\xA0\xE2\x85\xA0\xEF\xBC\xA1Z");
  char cut[] = "a\xC3";  // a cut sequence at the end is left alone
  utf8_tolower_inplace(cut);
  EXPECT_STREQ(cut, "a\xC3");

  // The comparison folds case before comparing, so À B and à b are equal.
  EXPECT_EQ(utf8_strcasecmp("\xC3\x80" "B", "\xC3\xA0" "b"), 0);
  EXPECT_LT(utf8_strcasecmp("a", "ab"), 0);
  EXPECT_GT(utf8_strcasecmp("b", "A"), 0);
  EXPECT_GT(utf8_strcasecmp("\xC3\xA9", "e"), 0) << "trailing counts differ";
  EXPECT_LT(utf8_strcasecmp("\xC3\xA0", "\xC3\xA1"), 0);
  // Here n counts bytes, not characters.
  EXPECT_EQ(utf8_strncasecmp("abX", "ABy", 2), 0);
  EXPECT_EQ(utf8_strncasecmp("a\xC3\xA0", "a\xC3\xA1", 2), 0) << "n ends inside a sequence";
  EXPECT_NE(utf8_strncasecmp("a\xC3\xA0", "a\xC3\xA1", 3), 0);
  // The packed forms take a sequence's bytes in one integer, lead byte highest, so 0xE182A0 is the
  // sequence E1 82 A0.
  EXPECT_EQ(utf8_packed_tolower(0xE182A0), 0xE18390u);
  EXPECT_EQ(utf8_packed_toupper(0xC3BF), 0xC5B8u);
  EXPECT_EQ(utf8_packed_tolower(0x41), 0x41u) << "ASCII is not in the tables";
}

}  // namespace
