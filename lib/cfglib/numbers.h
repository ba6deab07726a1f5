// Numbers of the configuration language, from their text to every field that
// holds them.
//
// A number is read exactly: the written magnitude (times its size suffix) and
// sign, with a mark when the magnitude does not fit 64 bits. A statement reads
// its number as unsigned (0 .. 2^64-1) or signed (-2^63 .. 2^63-1); the value
// slot (config_int) keeps either in its 64-bit integer, an unsigned value as
// its bit pattern. A number its statement cannot read is refused with the
// limit in the message. Every copy of a slot into a narrower field (the
// run-time variables, the labeler's record) goes through config_fit, which
// says whether the value, read with its statement's sign, fits the field:
// nothing is cut, wrapped, saturated or given another sign on the way.
//
// Locks: none; the routines are pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

// How a statement reads its number.
enum config_sign : uint8_t {
  CONFIG_UNSIGNED = 0,  // 0 .. 2^64-1; a "-" number is refused
  CONFIG_SIGNED = 1,    // -2^63 .. 2^63-1
  CONFIG_EITHER = 2,    // -2^63 .. 2^64-1: statements that only report their number
};

struct config_number {
  uint64_t magnitude = 0;  // the written magnitude times scale (0 when it overflows)
  uint64_t scale = 1;      // 1, or the suffix's multiplier (2^10, 2^20, 2^30, 2^40)
  bool negative = false;   // written with "-" and not zero
  bool overflow = false;   // the magnitude times scale does not fit 64 bits
  bool hex = false;        // written as "0x" and hexadecimal digits
};

// Reads text when it is a number of the language: an optional "+" or "-" and
// digits, with an optional K, M, G or T suffix (either case); or "0x"/"0X" and
// hexadecimal digits. Digits after a leading "0" are octal and end at the
// first digit that is not (so "08" is 0 and "0644" is 420), as the language
// has always read them. False when text is not such a number.
bool config_read_number(std::string_view text, config_number* out);

// The number as a statement of that sign reads it, as the slot's 64-bit
// integer: true, or false with the refusal in *why (the number's text and
// the limit it passes).
bool config_number_value(const config_number& n, std::string_view text, config_sign sign,
                         int64_t* value, std::string* why);

// Whether a slot's value, read with its statement's sign, fits T; the value
// in *out when it does (*out untouched otherwise).
template <typename T>
bool config_fit(int64_t value, config_sign sign, T* out) {
  if (sign == CONFIG_UNSIGNED) {
    const uint64_t u = static_cast<uint64_t>(value);
    if (!std::in_range<T>(u)) return false;
    *out = static_cast<T>(u);
    return true;
  }
  if (!std::in_range<T>(value)) return false;
  *out = static_cast<T>(value);
  return true;
}
