// Classification of the performance library's query value and the test of an
// item list, as Collect routines of the performance-extension contract do it.
// Pure functions over the caller's UTF-16 text; no state.
#pragma once

#include <cstdint>

namespace pxperf {

enum class QueryType { kGlobal, kForeign, kCostly, kItems };

// None or an empty text is a global query. Otherwise the value is compared
// with "Global", "Foreign" and "Costly" in that order, each comparison
// succeeding when the two texts agree up to the end of the shorter one; any
// other value is an item list.
QueryType query_type_of(const char16_t* value);

// True when the blank-separated list of decimal numbers holds index. An item
// with a character other than a digit, or a number beyond 32 bits, matches
// nothing. An empty or missing list gives false.
bool list_has_index(uint32_t index, const char16_t* list);

}  // namespace pxperf
