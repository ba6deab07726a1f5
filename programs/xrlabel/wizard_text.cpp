// The wizard's fixed texts and field readings; see wizard_text.h.
#include "wizard_text.h"

#include <cctype>
#include <cstdint>
#include <string_view>

#include "cfglib/numbers.h"

const char* admin_status_text(int code) {
  switch (code) {
    case 0: return "Success";
    case 1: return "Permission denied";
    case 2: return "Not found";
    case 3: return "File system already exists";
    case 4: return "No configuration file found";
    case 5: return "Object is not local";
    case 6: return "End of file";
    case 7: return "Retry the operation";
    case 8: return "Operation timed out";
    case 10: return "Blocked until HA Primary status";
    case 11: return "Blocked by HA timer mis-configuration";
    default: return "Unknown failure";
  }
}

bool wizard_number_field(const char* text, uint64_t* value, const char** why) {
  const std::string_view t = text ? text : "";
  const char* const kDigits = "Type digits, optionally followed by K, M, G or T";
  if (t.empty()) {
    *why = "A number is required";
    return false;
  }
  // The language's own reading, of its decimal form only: digits first (no
  // sign), and no "0x".
  config_number n;
  if (t[0] < '0' || t[0] > '9' || !config_read_number(t, &n) || n.hex) {
    *why = kDigits;
    return false;
  }
  if (t.size() > 1 && t[0] == '0' && t[1] >= '0' && t[1] <= '9') {
    *why = "A number may not start with 0 (it would be read as octal)";
    return false;
  }
  if (n.overflow) {
    *why = "Number is too large";
    return false;
  }
  *value = n.magnitude;
  return true;
}

bool wizard_journal_mib(const char* block_size_text, uint64_t* mib) {
  uint64_t bs = 0;
  const char* why = nullptr;
  if (!wizard_number_field(block_size_text, &bs, &why)) return false;
  constexpr uint64_t kMax = 128ull << 20;
  // Anything that would pass the cap (or overflow on the way) is the cap.
  uint64_t bytes = bs > kMax / 1024 ? kMax : bs * 1024;
  *mib = bytes >> 20;
  return true;
}

std::string wizard_fs_name(const std::string& typed) {
  std::string name = typed;
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name.empty() ? WIZARD_DEFAULT_NAME : name;
}
