// UTF-16 <-> UTF-8 conversion and case-insensitive UTF-8 comparison for
// directory names.
//
// The conversions follow the published Unicode reference conversion. With a
// null source end the input ends at its 0 unit: the terminator is written
// too and both pointers move past it. Sequences are never read past the
// source end or past the terminator. The case tables are built once, on
// first use, under a once-guard; afterwards every routine is safe from any
// thread (the in-place mappings change only the caller's text).
#pragma once

#include <cstdint>

enum utf_result : int {
  UTF_OK = 0,
  UTF_SOURCE_EXHAUSTED = 1,  // incomplete sequence at the end of the input
  UTF_TARGET_EXHAUSTED = 2,
  UTF_SOURCE_ILLEGAL = 3,
};
constexpr int UTF_STRICT = 0;
constexpr int UTF_LENIENT = 1;

int utf16_to_utf8(const uint16_t** source, const uint16_t* source_end, unsigned char** target,
                  unsigned char* target_end, int flags);
int utf8_to_utf16(const unsigned char** source, const unsigned char* source_end, uint16_t** target,
                  uint16_t* target_end, int flags);

// 1 when the sequence of length 1..4 is legal UTF-8 (no rule for lead 0xED).
int utf8_is_legal(const unsigned char* sequence, int length);
// The same with the length from the lead byte; 0 when it would pass end.
int utf8_is_legal_sequence(const unsigned char* sequence, const unsigned char* end);
// Trailing bytes of a sequence with this lead byte (0..5).
int utf8_trailing_bytes(unsigned char lead);

// Case mapping of a zero-terminated text in place.
void utf8_tolower_inplace(char* text);
void utf8_toupper_inplace(char* text);
// Packed lower / upper case of a packed sequence (itself when it has none).
uint32_t utf8_packed_tolower(uint32_t packed);
uint32_t utf8_packed_toupper(uint32_t packed);

// <0, 0, >0. utf8_strncasecmp stops after n bytes (0 also when n ends inside
// a sequence).
int utf8_strcasecmp(const char* a, const char* b);
int utf8_strncasecmp(const char* a, const char* b, int n);
