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

QString load_string(int id) {
  for (const StringRow& row : kStrings)
    if (row.id == id) return QString::fromLatin1(row.text);
  return QString();
}

QString display_name(const char* bytes, size_t size) {
  return QString::fromLocal8Bit(bytes, static_cast<qsizetype>(strnlen(bytes, size)));
}

QString display_name(const std::string& bytes) { return display_name(bytes.c_str(), bytes.size()); }

int used_percent(uint64_t total, uint64_t free) {
  if (total == 0) total = 1;
  return static_cast<int>(100 - free * 100 / total);
}

int free_percent(uint64_t total, uint64_t free) {
  if (total == 0) total = 1;
  return static_cast<int>(free * 100 / total);
}

std::string blocks_text(AdminApi& api, uint64_t blocks, uint32_t block_size) {
  char number[64] = "";
  char unit[16] = "";
  api.size_str(static_cast<int64_t>(blocks * block_size), number, unit);
  return printf_text("%" PRId64 " (%s %s)", static_cast<int64_t>(blocks), number, unit);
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
    default: return printf_text("%03d", static_cast<int>(type));
  }
}

std::string client_id_text(uint64_t hashed_id) {
  if (hashed_id == 0) return "N/A";
  return printf_text("%" PRIX64, hashed_id);
}

std::string uptime_text(uint32_t s) {
  return printf_text("%dd %dh %dm", static_cast<int>(s / 86400), static_cast<int>(s % 86400 / 3600),
                     static_cast<int>(s % 3600 / 60));
}

std::string multipath_text(uint32_t method) {
  static const char* const kNames[] = {"Rotate", "Sticky", "Static", "Balance", "Cycle"};
  const char* name = method >= 1 && method <= 5 ? kNames[method - 1] : "Unknown";
  return printf_text("Multi-Path Method: %s", name);
}
