// Query value classification; see pxquery.h.
#include "pxquery.h"

namespace pxperf {
namespace {

// True when a and b agree up to the end of the shorter of the two.
bool agrees(const char16_t* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (*a != static_cast<char16_t>(*b)) return false;
  return true;
}

}  // namespace

QueryType query_type_of(const char16_t* value) {
  if (!value || !*value) return QueryType::kGlobal;
  if (agrees(value, "Global")) return QueryType::kGlobal;
  if (agrees(value, "Foreign")) return QueryType::kForeign;
  if (agrees(value, "Costly")) return QueryType::kCostly;
  return QueryType::kItems;
}

bool list_has_index(uint32_t index, const char16_t* list) {
  if (!list) return false;
  uint64_t number = 0;
  bool digits = false;   // the current item has started a number
  bool invalid = false;  // the current item holds something else
  for (const char16_t* p = list;; ++p) {
    char16_t c = *p;
    if (c == u' ' || c == 0) {
      if (digits && !invalid && number == index) return true;
      if (c == 0) return false;
      number = 0;
      digits = false;
      invalid = false;
    } else if (c >= u'0' && c <= u'9') {
      if (invalid) continue;
      number = number * 10 + static_cast<uint64_t>(c - u'0');
      digits = true;
      // A number beyond 32 bits names no object; it must not wrap onto one.
      if (number > UINT32_MAX) invalid = true;
    } else {
      invalid = true;
    }
  }
}

}  // namespace pxperf
