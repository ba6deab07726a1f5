// Quota amounts and time limits as the quota pages show and read them.
// Pure functions, no widgets.
#pragma once

#include <cstdint>
#include <string>

// The unit texts of the unit fields, index 0..6.
extern const char* const quota_units[7];

// Bytes per unit: only the first letter counts, without regard to case
// (B, K, M, G, T, P, E); 0 for an empty text or any other letter.
uint64_t unit_multiplier(const std::string& unit);

struct MinutesSplit {
  uint32_t days;
  uint32_t hours;
  uint32_t minutes;
};
MinutesSplit minutes_split(uint32_t minutes);
uint64_t minutes_join(uint64_t days, uint64_t hours, uint64_t minutes);

// The largest unit the byte count is an exact multiple of, with the count in
// that unit ("0" and "B" for 0).
struct UnitAmount {
  std::string number;
  std::string unit;
};
UnitAmount bytes_to_unit(uint64_t bytes);

// Reads the unsigned decimal number a text starts with (leading blanks
// allowed, anything after the digits ignored). False when there is no digit,
// when the number does not fit 64 bits, or when it carries a sign.
bool parse_leading_u64(const std::string& text, uint64_t* out);
