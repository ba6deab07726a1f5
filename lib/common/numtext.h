// Number texts: parsing and printing of sizes and plain numbers.
#pragma once

#include <cstdint>

// The standard unsigned 64-bit conversion (as strtoull): white space, an
// optional sign, a base prefix for base 0 or 16, digits below the base. On
// overflow the result is all ones and errno is 34. end (may be null) is set
// after the last digit taken, or to text when none was taken.
uint64_t parse_u64(const char* text, char** end, int base);
