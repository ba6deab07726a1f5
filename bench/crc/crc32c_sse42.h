// The processor's CRC-32C instruction, the anchor of the CRC-32C row: the
// same register update as crc32c_update (no inversion at either end).
#pragma once

#include <cstddef>
#include <cstdint>

// Whether this processor has SSE 4.2 (and so the instruction).
bool crc32c_sse42_available();
// The CRC-32C register after len bytes, starting from crc.
uint32_t crc32c_sse42(uint32_t crc, const void* buf, size_t len);
