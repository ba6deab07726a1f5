// CRC-32, CRC-32C and the small comparisons of the GPT checks.
//
// crc32_compute is the CRC-32 of IEEE 802.3 (the GPT header and entry array,
// the metadata's type-1 container checksums); crc32c_update is the bare
// CRC-32C register update (the metadata's type-2 checksums), without
// inversion at either end. Both are pure functions over constant tables
// built at compile time; safe from any thread.
#pragma once

#include <cstdint>

#include "disks/guid.h"

// CRC-32 of len bytes (0 for len <= 0): reflected polynomial 0xEDB88320,
// register started at 0xFFFFFFFF, result complemented.
uint32_t crc32_compute(const void* buf, int len);

// The CRC-32C register (reflected polynomial 0x82F63B78) after len bytes,
// starting from crc; no inversion on entry or exit. Inputs longer than 3
// bytes run eight bytes a step (slicing by 8); every split of the input gives
// the same register.
uint32_t crc32c_update(uint32_t crc, const void* buf, uint32_t len);

// 0 when the two GUIDs are equal, 1 when they differ.
int guid_compare(const guid* a, const guid* b);
void guid_copy(guid* dst, const guid* src);

// GPT partition names are 16-bit units. efi_name_compare: 0 when the name
// equals the text (each character masked to 7 bits) over at most n
// positions, both ending at the same place or n reached; else 1.
int efi_name_compare(const uint16_t* name, const char* text, int n);
// Stores up to n characters of text, masked to 7 bits, as units; writes no
// terminator (the entry is zeroed first by the caller).
void efi_name_set(uint16_t* name, const char* text, int n);
