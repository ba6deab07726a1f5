// Quota amounts and time limits.
#include "quota_units.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>

const char* const quota_units[7] = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};

uint64_t unit_multiplier(const std::string& unit) {
  if (unit.empty() || unit.size() > 2) return 0;
  const int first = std::toupper(static_cast<unsigned char>(unit[0]));
  // With two letters the second must be B and the first must not be, so "kb" gives 1 << 10 while
  // "BB" and "KX" give 0.
  if (unit.size() == 2 && (first == 'B' || std::toupper(static_cast<unsigned char>(unit[1])) != 'B'))
    return 0;
  switch (first) {
    case 'B': return 1;
    case 'K': return 1ull << 10;
    case 'M': return 1ull << 20;
    case 'G': return 1ull << 30;
    case 'T': return 1ull << 40;
    case 'P': return 1ull << 50;
    case 'E': return 1ull << 60;
    default: return 0;
  }
}

// For example, 1500 minutes split into 1 day, then 1500 % 1440 = 60 gives 1 hour, and 1500 % 60 =
// 0 minutes.
MinutesSplit minutes_split(uint32_t m) { return {m / 1440, m % 1440 / 60, m % 60}; }

uint64_t minutes_join(uint64_t days, uint64_t hours, uint64_t minutes) {
  return days * 1440 + hours * 60 + minutes;
}

UnitAmount bytes_to_unit(uint64_t v) {
  if (v == 0) return {"0", "B"};
  // Tries EB down to KB and takes the first unit that divides v exactly: 3145728 is not a multiple
  // of 1 << 30 but is of 1 << 20, giving "3" and "MB"; a count no unit divides stays in B.
  for (int i = 6; i >= 1; --i) {
    uint64_t unit = 1ull << (10 * i);
    if (v % unit == 0) {
      char buf[32];
      snprintf(buf, sizeof buf, "%" PRIu64, v / unit);
      return {buf, quota_units[i]};
    }
  }
  char buf[32];
  snprintf(buf, sizeof buf, "%" PRIu64, v);
  return {buf, "B"};
}

bool parse_field_u64(const std::string& text, uint64_t* out) {
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *out = v;
  return true;
}
