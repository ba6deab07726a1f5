// Size texts for messages: exact ("3M") and truncated ("-1K").
#include <cinttypes>
#include <cstdio>

#include "cfglib/config.h"

// Uses the largest unit that divides the value exactly: 3145728 gives "3M", 3072 gives "3K", 1536
// stays "1536". There is no T unit, so 2^40 gives "1024G"; negative multiples keep their sign, as
// in "-2K".
char* config_size_text(char* buffer, int64_t value) {
  constexpr int64_t K = int64_t{1} << 10, M = int64_t{1} << 20, G = int64_t{1} << 30;
  if (value == 0)
    snprintf(buffer, CONFIG_SIZE_TEXT, "0");
  else if (value % G == 0)
    snprintf(buffer, CONFIG_SIZE_TEXT, "%" PRId64 "G", value / G);
  else if (value % M == 0)
    snprintf(buffer, CONFIG_SIZE_TEXT, "%" PRId64 "M", value / M);
  else if (value % K == 0)
    snprintf(buffer, CONFIG_SIZE_TEXT, "%" PRId64 "K", value / K);
  else
    snprintf(buffer, CONFIG_SIZE_TEXT, "%" PRId64, value);
  return buffer;
}

namespace {

// Rounds down to the largest unit the magnitude reaches: 1536 gives "1K", 1023 gives "1023", and
// 2^40 and above use "T".
char* rounded(char* buffer, const char* sign, uint64_t mag) {
  if (mag == 0)
    snprintf(buffer, CONFIG_SIZE_TEXT, "0");
  else if (mag < (uint64_t{1} << 10))
    snprintf(buffer, CONFIG_SIZE_TEXT, "%s%" PRIu64, sign, mag);
  else if (mag < (uint64_t{1} << 20))
    snprintf(buffer, CONFIG_SIZE_TEXT, "%s%" PRIu64 "K", sign, mag >> 10);
  else if (mag < (uint64_t{1} << 30))
    snprintf(buffer, CONFIG_SIZE_TEXT, "%s%" PRIu64 "M", sign, mag >> 20);
  else if (mag < (uint64_t{1} << 40))
    snprintf(buffer, CONFIG_SIZE_TEXT, "%s%" PRIu64 "G", sign, mag >> 30);
  else
    snprintf(buffer, CONFIG_SIZE_TEXT, "%s%" PRIu64 "T", sign, mag >> 40);
  return buffer;
}

}  // namespace

char* config_size_text_rounded(char* buffer, int64_t value) {
  // The magnitude of INT64_MIN does not fit a signed value; take it unsigned.
  uint64_t mag = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  return rounded(buffer, value < 0 ? "-" : "", mag);
}

// For values above INT64_MAX, which the signed form cannot take.
char* config_size_text_rounded_u64(char* buffer, uint64_t value) {
  return rounded(buffer, "", value);
}
