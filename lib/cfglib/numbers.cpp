// Reading numbers of the configuration language and the sign of their
// statement; see numbers.h.
#include "cfglib/numbers.h"

#include <cinttypes>
#include <cstdio>

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Value of a hexadecimal digit in either case; any other character gives 99, which fails every
// base test the callers make (d >= base, value > 15).
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// Exponent of two for a size suffix: K gives 10, so a scale of 1024; any other character gives 0,
// which the caller takes to mean there is no suffix.
int suffix_shift(char c) {
  switch (c) {
    case 'K': case 'k': return 10;
    case 'M': case 'm': return 20;
    case 'G': case 'g': return 30;
    case 'T': case 't': return 40;
    default: return 0;
  }
}

// The digits in base, up to the first that is not of the base; false when
// the value does not fit 64 bits.
bool accumulate(std::string_view digits, unsigned base, uint64_t* out) {
  // Example: "0644" in base 8 gives 420, and "08" stops at '8' (8 is not below 8) and gives 0.
  // When the value overflows, *out is left as it was.
  uint64_t v = 0;
  for (char c : digits) {
    unsigned d = static_cast<unsigned>(digit_value(c));
    if (d >= base) break;
    if (__builtin_mul_overflow(v, uint64_t{base}, &v) || __builtin_add_overflow(v, uint64_t{d}, &v))
      return false;
  }
  *out = v;
  return true;
}

// Message form "what: text (bound: limit)", e.g. "number too large: 99999999999999999999 (max:
// 18446744073709551615)".
std::string limit_text(const char* what, std::string_view text, const char* bound, uint64_t mag,
                       bool negative) {
  char limit[32];
  snprintf(limit, sizeof limit, "%s%" PRIu64, negative ? "-" : "", mag);
  return std::string(what) + ": " + std::string(text) + " (" + bound + ": " + limit + ")";
}

}  // namespace

bool config_read_number(std::string_view t, config_number* out) {
  config_number n;
  // Hexadecimal needs at least one character after "0x" and takes no sign or suffix. "0x" alone
  // falls to the decimal branch, where 'x' is not a suffix, so it is refused.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    for (size_t i = 2; i < t.size(); ++i)
      if (digit_value(t[i]) > 15) return false;
    n.hex = true;
    n.overflow = !accumulate(t.substr(2), 16, &n.magnitude);
  } else {
    size_t first = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    size_t end = first;
    while (end < t.size() && is_digit(t[end])) ++end;
    if (end == first) return false;
    int shift = 0;
    if (end + 1 == t.size()) {
      shift = suffix_shift(t[end]);
      if (shift == 0) return false;
    } else if (end != t.size()) {
      return false;
    }
    std::string_view digits = t.substr(first, end - first);
    const unsigned base = digits.size() > 1 && digits[0] == '0' ? 8 : 10;
    n.scale = uint64_t{1} << shift;
    // The multiplier is applied after the digits: "16T" is 16 << 40 = 2^44, while "20000000T"
    // passes 2^64 and overflows.
    n.overflow = !accumulate(digits, base, &n.magnitude) ||
                 __builtin_mul_overflow(n.magnitude, n.scale, &n.magnitude);
    n.negative = t[0] == '-';
  }
  // A failed multiplication by scale may have left a wrapped product; zeroing keeps the magnitude
  // at 0 for every overflow.
  if (n.overflow) n.magnitude = 0;
  // "-0" is 0; an overflowing number keeps its sign for the message.
  if (!n.overflow && n.magnitude == 0) n.negative = false;
  *out = n;
  return true;
}

bool config_number_value(const config_number& n, std::string_view text, config_sign sign,
                         int64_t* value, std::string* why) {
  constexpr uint64_t kSignedMax = INT64_MAX;
  constexpr uint64_t kSignedMin = uint64_t{1} << 63;  // the magnitude of -2^63
  const char* too_large = "number too large";
  const char* too_small = "number too small";
  if (n.negative) {
    if (sign == CONFIG_UNSIGNED) {
      if (why) *why = limit_text("negative number not allowed", text, "min", 0, false);
      return false;
    }
    // A magnitude of up to 2^63 passes: "-9223372036854775808" becomes INT64_MIN through the
    // unsigned subtraction below, which never overflows a signed value.
    if (n.overflow || n.magnitude > kSignedMin) {
      if (why) *why = limit_text(too_small, text, "min", kSignedMin, true);
      return false;
    }
    *value = static_cast<int64_t>(0 - n.magnitude);
    return true;
  }
  // Unsigned and either-sign statements accept up to UINT64_MAX. A value above INT64_MAX is kept
  // as its bit pattern, e.g. 2^64-1 is stored as -1.
  const uint64_t max = sign == CONFIG_SIGNED ? kSignedMax : UINT64_MAX;
  if (n.overflow || n.magnitude > max) {
    if (why) *why = limit_text(too_large, text, "max", max, false);
    return false;
  }
  *value = static_cast<int64_t>(n.magnitude);
  return true;
}
