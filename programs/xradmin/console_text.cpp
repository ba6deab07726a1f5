// The console's string table and number formats.
#include "console_text.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "admin_api.h"

namespace {

struct StringRow {
  int id;
  const char* text;
};

// Looked up by a linear scan in load_string; each number appears once, though some texts
// ("Status", "Location", "Stripe Group") repeat under different numbers, one per pane's headings.
const StringRow kStrings[] = {
    {41002, "Stripe Group"},
    {41003, "Status"},
    {41004, "Total Size"},
    {41005, "Free"},
    {41011, "File System"},
    {41012, "Status"},
    {41013, "Location"},
    {41014, "Process ID"},
    {41015, "File System Properties"},
    {41017, "Login"},
    {41018, "Amt. Used"},
    {41019, "Quota Limit"},
    {41020, "Warning Level"},
    {41021, "Time Limit"},
    {41022, "Percent Used"},
    {41028, "Stripe Group"},
    {41029, "Realtime Limit"},
    {41030, "Non-realtime Reserve"},
    {41031, "Committed RTIO"},
    {41032, "Non-realtime Clients"},
    {41033, "Non-realtime Hint"},
    {41034, "Client ID"},
    {41035, "Type"},
    {41036, "Location"},
    {41037, "Up Time"},
    {41039, "File System Name"},
    {41040, "Stripe Groups"},
    {41041, "Total Blocks"},
    {41042, "Free Blocks"},
    {41043, "Stripe Group Properties"},
    {41044, "Quota Properties"},
};

// Formats into a 512-byte buffer, so a longer result is cut to 511 characters; the format
// attribute lets the compiler check each call's arguments against its format.
std::string printf_text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string printf_text(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

}  // namespace

// A number not in kStrings gives a null QString, which shows as empty.
QString load_string(int id) {
  for (const StringRow& row : kStrings)
    if (row.id == id) return QString::fromLatin1(row.text);
  return QString();
}

// strnlen stops at size, so a field that fills its array with no NUL is read only to its end; the
// bytes are decoded in the local 8-bit encoding.
QString display_name(const char* bytes, size_t size) {
  return QString::fromLocal8Bit(bytes, static_cast<qsizetype>(strnlen(bytes, size)));
}

QString display_name(const std::string& bytes) { return display_name(bytes.c_str(), bytes.size()); }

std::string field_name(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// Truncates toward zero: part 3 of whole 4 gives 300 / 4 = 75, and part 5 of whole 0 gives 500.
int64_t percent_of(uint64_t part, uint64_t whole) {
  if (whole == 0) whole = 1;
  // The product of a 64-bit count and 100 needs more than 64 bits.
  const unsigned __int128 p = static_cast<unsigned __int128>(part) * 100 / whole;
  return p > static_cast<unsigned __int128>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(p);
}

namespace {

// A per cent past int's range shows as its end.
int to_int(int64_t v) { return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : int(v); }

}  // namespace

// Example: total 1000 and free 250 give 100 - 25 = 75.
int used_percent(uint64_t total, uint64_t free) { return to_int(100 - percent_of(free, total)); }

int free_percent(uint64_t total, uint64_t free) { return to_int(percent_of(free, total)); }

std::string size_text(AdminApi& api, unsigned __int128 bytes) {
  char number[64] = "";
  char unit[16] = "";
  // A size that fits the library's signed argument goes to size_str; a larger one is divided by
  // 2^60 in long double, so 2^63 bytes shows as "8.00 EB".
  if (bytes <= static_cast<unsigned __int128>(INT64_MAX)) {
    api.size_str(static_cast<int64_t>(bytes), number, unit);
  } else {
    snprintf(number, sizeof number, "%2.2f",
             static_cast<double>(static_cast<long double>(bytes) / (1ull << 60)));
    snprintf(unit, sizeof unit, "EB");
  }
  return printf_text("%s %s", number, unit);
}

std::string blocks_text(AdminApi& api, uint64_t blocks, uint32_t block_size) {
  // The 128-bit product of a 64-bit count and a 32-bit block size cannot wrap: 1000 blocks of 4096
  // bytes give 4096000 bytes for size_text.
  const unsigned __int128 bytes = static_cast<unsigned __int128>(blocks) * block_size;
  return printf_text("%" PRIu64 " (%s)", blocks, size_text(api, bytes).c_str());
}

std::string free_blocks_text(AdminApi& api, uint64_t total, uint64_t free, uint32_t block_size) {
  return printf_text("%s (%d%%)", blocks_text(api, free, block_size).c_str(),
                     free_percent(total, free));
}

std::string fsm_state_text(uint32_t state) {
  if (state == FSM_STATE_ACTIVE) return "Active";
  if (state == FSM_STATE_INACTIVE) return "Standby";
  return "!!Unknown!!";
}

std::string client_type_text(uint32_t type) {
  switch (type) {
    case CLIENT_TYPE_FSM: return "FSM";
    case CLIENT_TYPE_CLIENT: return "Client";
    case CLIENT_TYPE_NSS: return "NSS";
    case CLIENT_TYPE_ADMIN: return "Admin";
    // An unknown type keeps its number, zero-padded to three digits: 7 shows as "007".
    default: return printf_text("%03u", type);
  }
}

std::string client_id_text(uint64_t hashed_id) {
  if (hashed_id == 0) return "N/A";
  return printf_text("%" PRIX64, hashed_id);
}

// Seconds are dropped: 90061 s is 86400 + 3600 + 60 + 1, shown as "1d 1h 1m".
std::string uptime_text(uint32_t s) {
  return printf_text("%dd %dh %dm", static_cast<int>(s / 86400), static_cast<int>(s % 86400 / 3600),
                     static_cast<int>(s % 3600 / 60));
}

std::string multipath_text(uint32_t method) {
  static const char* const kNames[] = {"Rotate", "Sticky", "Static", "Balance", "Cycle"};
  // Methods count from 1: method 2 gives "Sticky", and 0 or anything above 5 gives "Unknown".
  const char* name = method >= 1 && method <= 5 ? kNames[method - 1] : "Unknown";
  return printf_text("Multi-Path Method: %s", name);
}
