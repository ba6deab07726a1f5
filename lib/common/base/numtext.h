// Number texts: parsing and printing of sizes and plain numbers.
//
// All routines are pure: they keep no state and take no lock. Texts written
// into a caller's buffer are always terminated.
#pragma once

#include <cstdint>

// The standard unsigned 64-bit conversion (as strtoull): white space, an
// optional sign, a base prefix for base 0 or 16, digits below the base. On
// overflow the result is all ones and errno is 34. end (may be null) is set
// after the last digit taken, or to text when none was taken.
uint64_t parse_u64(const char* text, char** end, int base);

// Reads text whole as one integer within min..max: optional blanks, a sign
// ("-" only when min is below 0), the digits in base (0: "0x" hexadecimal,
// leading-zero octal, else decimal), optional blanks, and nothing else.
// True with *value set; false (and *value untouched) for an empty text, one
// with anything after the number, or a number outside the range, so that a
// number too large for its field is refused rather than cut or wrapped.
bool parse_whole_int(const char* text, int base, int64_t min, int64_t max, int64_t* value);

// Parses a size: optional white space and "-", then decimal, "0x" hexadecimal
// or "0" octal digits, commas ignored, suffixes k m g t p (either case, powers
// of 1024) that multiply what was read so far (digits may follow a suffix),
// optional trailing white space. Returns 1 with the value, or 0 with the value
// 0 for a malformed text or one whose value does not fit in 64 signed bits.
// A "0"-prefixed text holding an 8 or 9 is read as hexadecimal digits ("019"
// gives 25), as the size fields of the system always have.
int parse_size(const char* text, int64_t* value);
// What parse_size reads, before its signed limit: 1 with the magnitude (any
// 64-bit number, so a word whose top bit is set reads whole) and whether a
// "-" preceded it; 0 (magnitude 0) for a malformed text or a magnitude
// beyond 64 bits.
int parse_size_magnitude(const char* text, uint64_t* magnitude, bool* negative);

// Size units of parse_size and format_size.
constexpr uint64_t SIZE_K = 1ull << 10;
constexpr uint64_t SIZE_M = 1ull << 20;
constexpr uint64_t SIZE_G = 1ull << 30;
constexpr uint64_t SIZE_T = 1ull << 40;
constexpr uint64_t SIZE_P = 1ull << 50;

// Writes value with the largest of P, T, G, M, K that divides it exactly ("0"
// for 0). Returns 1, or 0 with an empty buffer when the text does not fit in
// length - 1 characters (nothing is written when length is below 1).
int format_size(uint64_t value, char* buffer, int length);
