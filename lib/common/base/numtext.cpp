/*
 * Converts between texts and integers: strict whole-integer parsing with a range, size texts with
 * unit suffixes, and size printing. parse_size reads through parse_size_magnitude, which fills
 * octal, decimal and hexadecimal accumulators in one pass, picks one by the prefix and by whether
 * an 8 or 9 appeared, and then parse_size applies the signed 64-bit limit. format_size picks the
 * largest unit that divides the value exactly. Apart from parse_u64's overflow case, errno is left
 * as the caller had it.
 */
#include "common/base/numtext.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "winsim/status.h"

uint64_t parse_u64(const char* text, char** end, int base) {
  // glibc's strtoull follows the same rules; only the errno number is ours.
  int saved = errno;
  // errno is cleared so an overflow can be told from an earlier value; without overflow the
  // caller's errno is put back.
  errno = 0;
  unsigned long long v = strtoull(text, end, base);
  if (errno == ERANGE)
    errno = W_ERANGE;
  else
    errno = saved;
  return v;
}

bool parse_whole_int(const char* text, int base, int64_t min, int64_t max, int64_t* value) {
  if (!text) return false;
  const char* p = text;
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  // Only one sign is taken; a "-" is refused when min is 0 or more, so "-0" fails for min 0.
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  if (negative && min >= 0) return false;
  // strtoull would take blanks and a second sign here: only digits may follow.
  if (!isalnum(static_cast<unsigned char>(*p))) return false;
  char* end = nullptr;
  const int saved = errno;
  errno = 0;
  const unsigned long long magnitude = strtoull(p, &end, base);
  const bool overflow = errno == ERANGE;
  errno = saved;
  // end == p means no digit was read: "x" passes the isalnum check but strtoull takes nothing from
  // it.
  if (end == p || overflow) return false;
  while (isspace(static_cast<unsigned char>(*end))) ++end;
  if (*end != '\0') return false;
  if (negative) {
    // A negative magnitude may reach 2^63, the size of INT64_MIN; that case is built directly
    // because negating int64_t(2^63) would overflow. "-9223372036854775808" gives INT64_MIN.
    if (magnitude > uint64_t(INT64_MAX) + 1) return false;
    const int64_t v = magnitude == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(magnitude);
    if (v < min) return false;
    *value = v;
    return true;
  }
  // The check against INT64_MAX comes first so the casts cannot wrap negative and slip past max.
  if (magnitude > uint64_t(INT64_MAX) || int64_t(magnitude) > max || int64_t(magnitude) < min)
    return false;
  *value = int64_t(magnitude);
  return true;
}

namespace {

// One accumulator of parse_size: its value, and whether it left 64 bits.
struct accum {
  uint64_t v = 0;
  bool overflow = false;

  void digit(unsigned base, unsigned d) {
    if (__builtin_mul_overflow(v, base, &v) || __builtin_add_overflow(v, d, &v)) overflow = true;
  }
  void scale(uint64_t unit) {
    if (__builtin_mul_overflow(v, unit, &v)) overflow = true;
  }
};

// A '\r' or '\n' ends the number like the terminator, so a line read with its line break still
// parses.
bool is_line_end(char c) { return c == '\0' || c == '\r' || c == '\n'; }

bool only_space_follows(const char* p) {
  for (; !is_line_end(*p); ++p)
    if (!isspace(static_cast<unsigned char>(*p))) return false;
  return true;
}

// 0 means no suffix, which the caller's condition treats as false.
uint64_t suffix_unit(char c) {
  switch (tolower(static_cast<unsigned char>(c))) {
    case 'k': return SIZE_K;
    case 'm': return SIZE_M;
    case 'g': return SIZE_G;
    case 't': return SIZE_T;
    case 'p': return SIZE_P;
    default: return 0;
  }
}

enum class prefix { none, octal, hex };

}  // namespace

int parse_size_magnitude(const char* text, uint64_t* magnitude, bool* negative) {
  *magnitude = 0;
  *negative = false;
  if (!text || text[0] == '\0') return 0;
  const char* p = text;
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  bool minus = false;
  if (*p == '-') {
    minus = true;
    ++p;
  }
  prefix pre = prefix::none;
  // "0x" selects hexadecimal; any other leading 0, including a lone "0", selects octal.
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    pre = prefix::hex;
    p += 2;
  } else if (p[0] == '0') {
    pre = prefix::octal;
    ++p;
  }

  // All three run in parallel because an 8 or 9 later turns an octal text into hexadecimal: "019"
  // has hex 0x19 = 25.
  accum oct, dec, hex;
  bool octal_ok = true;
  bool digit_seen = false;
  for (; !is_line_end(*p); ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= '0' && c <= '9') {
      unsigned d = c - '0';
      if (d >= 8) octal_ok = false;
      oct.digit(8, d);
      dec.digit(10, d);
      hex.digit(16, d);
      digit_seen = true;
    } else if (isxdigit(c)) {
      // Letters a-f are digits only after "0x"; "1b" is refused.
      if (pre != prefix::hex) return 0;
      hex.digit(16, static_cast<unsigned>(tolower(c) - 'a' + 10));
      digit_seen = true;
    } else if (uint64_t unit = suffix_unit(static_cast<char>(c))) {
      // A lone "0" prefix counts as the digit before the suffix.
      if (!digit_seen && pre != prefix::octal) return 0;
      // The suffix scales what was read so far and digits may follow: "1k5" gives 1 * 1024 * 10 +
      // 5 = 10245.
      oct.scale(unit);
      dec.scale(unit);
      hex.scale(unit);
    } else if (c == ',') {
      // Commas are skipped anywhere: "1,024" gives 1024.
      continue;
    } else {
      // Another character ends the number only if nothing but white space follows to the line end:
      // "12 " passes, "12 3" is refused.
      if (!only_space_follows(p + 1)) return 0;
      break;
    }
  }

  const accum& chosen = (pre == prefix::octal && octal_ok) ? oct : (pre == prefix::none ? dec : hex);
  // Only the chosen accumulator's overflow counts; a long decimal that overflows the unused
  // hexadecimal accumulator still parses.
  if (chosen.overflow) return 0;
  *magnitude = chosen.v;
  *negative = minus;
  return 1;
}

int parse_size(const char* text, int64_t* value) {
  *value = 0;
  uint64_t magnitude = 0;
  bool negative = false;
  if (!parse_size_magnitude(text, &magnitude, &negative)) return 0;
  // The result is a signed 64-bit number: its magnitude must fit (2^63 only
  // for a negative one).
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
  // Example: "-0x8000000000000000" has magnitude 2^63 and gives INT64_MIN, while the same text
  // without "-" is refused.
  if (magnitude > kMaxPositive + (negative ? 1 : 0)) return 0;
  if (negative)
    *value = static_cast<int64_t>(0 - magnitude);  // two's complement; 2^63 gives INT64_MIN
  else
    *value = static_cast<int64_t>(magnitude);
  return 1;
}

int format_size(uint64_t value, char* buffer, int length) {
  if (!buffer || length < 1) return 0;
  static const struct {
    uint64_t unit;
    char letter;
  } kUnits[] = {{SIZE_P, 'P'}, {SIZE_T, 'T'}, {SIZE_G, 'G'}, {SIZE_M, 'M'}, {SIZE_K, 'K'}};
  char text[32];
  // Zero is handled apart because 0 is divisible by every unit and would otherwise print "0P".
  if (value == 0) {
    snprintf(text, sizeof text, "0");
  } else {
    snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
    // Units run largest first, so the first exact divisor wins: 3145728 is 3 * 2^20 and prints
    // "3M", while 1536 does not divide by 1024 and prints "1536".
    for (const auto& u : kUnits) {
      if (value % u.unit == 0) {
        snprintf(text, sizeof text, "%llu%c", static_cast<unsigned long long>(value / u.unit),
                 u.letter);
        break;
      }
    }
  }
  // length - 1 leaves room for the terminator; a buffer that is too small gets an empty text and
  // 0, never a partial number.
  if (strlen(text) > static_cast<size_t>(length - 1)) {
    buffer[0] = '\0';
    return 0;
  }
  memcpy(buffer, text, strlen(text) + 1);
  return 1;
}
