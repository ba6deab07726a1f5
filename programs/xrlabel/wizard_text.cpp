// The wizard's fixed texts and field readings; see wizard_text.h.
#include "wizard_text.h"

#include <cctype>
#include <climits>

#include "common/base/numtext.h"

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

bool wizard_journal_mib(const char* block_size_text, uint64_t* mib) {
  int64_t value = 0;
  if (!parse_size(block_size_text ? block_size_text : "", &value)) return false;
  constexpr uint64_t kMax = 128ull << 20;
  // The reading is taken as the unsigned size it stands for; anything that
  // would pass the cap (or overflow on the way) is the cap.
  uint64_t bs = static_cast<uint64_t>(value);
  uint64_t bytes = bs > kMax / 1024 ? kMax : bs * 1024;
  *mib = bytes >> 20;
  return true;
}

int wizard_leading_number(const char* text) {
  int64_t v = 0;
  for (const char* p = text ? text : ""; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    if (v > INT_MAX) return INT_MAX;
  }
  return static_cast<int>(v);
}

std::string wizard_fs_name(const std::string& typed) {
  std::string name = typed;
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name.empty() ? WIZARD_DEFAULT_NAME : name;
}
