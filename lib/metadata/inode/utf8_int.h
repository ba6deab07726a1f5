// Private data of the UTF-8 routines: the case pairs and the lookup tables
// built from them.
#pragma once

#include <cstdint>

constexpr int UTF8_CASE_PAIRS = 647;
constexpr uint32_t UTF8_CASE_SLOTS = 1949;
constexpr uint32_t UTF8_CASE_PROBE = 39;
extern const uint32_t utf8_case_pairs[UTF8_CASE_PAIRS][2];
