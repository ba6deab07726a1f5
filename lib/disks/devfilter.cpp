// The built-in inquiry filter; see inquiry.h.
//
// The table sits in the program image between its marker bytes so that it
// can be found and patched there; as shipped every slot is empty and every
// device passes.
#include <cstring>

#include "disks/inquiry.h"

namespace {

constexpr char kOpen[4] = {'{', '(', '[', '<'};
constexpr char kClose[4] = {'>', ']', ')', '}'};
constexpr int kPattern = 28;

bool has_markers(const unsigned char* slot) {
  return std::memcmp(slot, kOpen, 4) == 0 && std::memcmp(slot + 4 + kPattern, kClose, 4) == 0;
}

int active_slots = -1;  // counted once per process

int count_active() {
  int n = 0;
  for (auto& slot : inquiry_filter_table) {
    if (!has_markers(slot)) continue;  // a slot without its markers is passed over
    if (slot[4] == '!') break;
    ++n;
  }
  return n;
}

}  // namespace

// An empty slot: markers around 28 '!' (the rest of the 48 bytes is zero).
#define EMPTY_SLOT "{([<" "!!!!!!!!!!!!!!!!!!!!!!!!!!!!" ">])}"
static_assert(sizeof(EMPTY_SLOT) == 4 + 28 + 4 + 1);
#define FOUR_SLOTS EMPTY_SLOT, EMPTY_SLOT, EMPTY_SLOT, EMPTY_SLOT
unsigned char inquiry_filter_table[INQUIRY_FILTER_SLOTS][INQUIRY_FILTER_SLOT_SIZE] = {
    FOUR_SLOTS, FOUR_SLOTS, FOUR_SLOTS, FOUR_SLOTS,
    FOUR_SLOTS, FOUR_SLOTS, FOUR_SLOTS, FOUR_SLOTS};
#undef FOUR_SLOTS
#undef EMPTY_SLOT

int inquiry_filter(const char* inquiry) {
  if (active_slots < 0) active_slots = count_active();
  if (active_slots == 0) return 0;
  // Positions past the end of a shorter text compare as NUL.
  const size_t len = strnlen(inquiry, kPattern);
  int seen = 0;
  for (auto& slot : inquiry_filter_table) {
    if (seen == active_slots) break;
    if (!has_markers(slot)) continue;
    ++seen;
    const unsigned char* pat = slot + 4;
    bool match = true;
    for (int i = 0; i < kPattern && match; ++i) {
      if (pat[i] == '*') return 0;
      const char c = static_cast<size_t>(i) < len ? inquiry[i] : 0;
      if (pat[i] != '.' && pat[i] != static_cast<unsigned char>(c)) match = false;
    }
    if (match) return 0;
  }
  return -1;
}

#ifdef XRFS_TESTING
void inquiry_filter_reset_for_tests() { active_slots = -1; }
#endif
