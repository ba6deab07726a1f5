// Quota amounts and time limits as the quota pages show and read them.
// Pure functions, no widgets.
#pragma once

#include <cstdint>
#include <string>

// The unit texts of the unit fields, index 0..6.
extern const char* const quota_units[7];

// Bytes per unit of a unit field's text: one of B, K, M, G, T, P, E, the
// letters but B optionally followed by B ("K", "KB"), without regard to case.
// 0 for any other text (empty, blanks, other letters, more letters), which
// names no unit.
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

// Reads a number field: decimal digits and nothing else (no blank, sign,
// separator or suffix, which would otherwise be dropped or mean something
// the text does not say). False for any other text and for a number that
// does not fit 64 bits.
bool parse_field_u64(const std::string& text, uint64_t* out);
