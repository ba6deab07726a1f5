// The exchange buffer of the client driver's proxy statistics request: a
// count word, then one 112-byte record per network card (PxNicRecord), all
// little-endian. The request's input is the buffer's first 12 bytes, its
// output the whole buffer; a count word of 0 asks only for the number of
// cards, which the answer's count word then holds.
//
//   0            u32  record count (request: capacity; answer: records present)
//   4            u32  not read
//   8 + 112 i    48   card name, ANSI, NUL-terminated
//   + 48         60   15 counters, u32, counter 0 first
//   + 108        4    not read
//   8 + 112 n    4    not read
//
// Layout only: no state. The extension owns the one buffer it makes at the
// first open (pxstate.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace pxperf {

// Device control code of the request: device type 0x800C, function 0xB62,
// no buffering, any access.
constexpr uint32_t IOCTL_PROXY_STATS = 0x800C2D8B;

constexpr size_t NIC_COUNT_OFF = 0;
constexpr size_t NIC_RECORDS_OFF = 8;
constexpr size_t NIC_RECORD_SIZE = 112;
constexpr size_t NIC_NAME_OFF = 0;
constexpr size_t NIC_NAME_SIZE = 48;
constexpr size_t NIC_COUNTERS_OFF = 48;
constexpr size_t NIC_COUNTERS = 15;
constexpr size_t NIC_REQUEST_SIZE = 12;

// Most cards an exchange buffer is made for. The count comes from the driver;
// beyond this the buffer is refused as unallocatable rather than sized from
// an absurd number.
constexpr uint32_t NIC_MAX_RECORDS = 4096;

constexpr size_t nic_buffer_size(uint32_t n) { return 12 + NIC_RECORD_SIZE * size_t{n}; }
constexpr size_t nic_record_off(size_t i) { return NIC_RECORDS_OFF + NIC_RECORD_SIZE * i; }

}  // namespace pxperf
