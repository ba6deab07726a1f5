// The records of the performance-extension contract in their 32-bit layouts:
// the object type record, the counter definition, the instance definition and
// the counter block. A Collect routine writes them, little-endian, into the
// caller's buffer at the offsets below; title pointers are 32-bit fields that
// an extension leaves 0. Nothing here keeps state.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pxperf {

// Object type record (PERF_OBJECT_TYPE), 64 bytes.
constexpr size_t OBJ_TOTAL_BYTE_LENGTH = 0;
constexpr size_t OBJ_DEFINITION_LENGTH = 4;
constexpr size_t OBJ_HEADER_LENGTH = 8;
constexpr size_t OBJ_NAME_TITLE_INDEX = 12;
constexpr size_t OBJ_NAME_TITLE = 16;
constexpr size_t OBJ_HELP_TITLE_INDEX = 20;
constexpr size_t OBJ_HELP_TITLE = 24;
constexpr size_t OBJ_DETAIL_LEVEL = 28;
constexpr size_t OBJ_NUM_COUNTERS = 32;
constexpr size_t OBJ_DEFAULT_COUNTER = 36;
constexpr size_t OBJ_NUM_INSTANCES = 40;
constexpr size_t OBJ_CODE_PAGE = 44;
constexpr size_t OBJ_PERF_TIME = 48;
constexpr size_t OBJ_PERF_FREQ = 56;
constexpr size_t OBJECT_TYPE_SIZE = 64;

// Counter definition (PERF_COUNTER_DEFINITION), 40 bytes.
constexpr size_t CTR_BYTE_LENGTH = 0;
constexpr size_t CTR_NAME_TITLE_INDEX = 4;
constexpr size_t CTR_NAME_TITLE = 8;
constexpr size_t CTR_HELP_TITLE_INDEX = 12;
constexpr size_t CTR_HELP_TITLE = 16;
constexpr size_t CTR_DEFAULT_SCALE = 20;
constexpr size_t CTR_DETAIL_LEVEL = 24;
constexpr size_t CTR_COUNTER_TYPE = 28;
constexpr size_t CTR_COUNTER_SIZE = 32;
constexpr size_t CTR_COUNTER_OFFSET = 36;
constexpr size_t COUNTER_DEFINITION_SIZE = 40;

// Instance definition (PERF_INSTANCE_DEFINITION), 24 bytes; the UTF-16 name
// follows it.
constexpr size_t INST_BYTE_LENGTH = 0;
constexpr size_t INST_PARENT_OBJECT_TITLE_INDEX = 4;
constexpr size_t INST_PARENT_OBJECT_INSTANCE = 8;
constexpr size_t INST_UNIQUE_ID = 12;
constexpr size_t INST_NAME_OFFSET = 16;
constexpr size_t INST_NAME_LENGTH = 20;
constexpr size_t INSTANCE_DEFINITION_SIZE = 24;

// Counter block (PERF_COUNTER_BLOCK): its byte length at 0, the counters
// after it at the offsets their definitions give.
constexpr size_t BLOCK_BYTE_LENGTH = 0;

// Counter types and the detail level this extension uses.
constexpr uint32_t PERF_COUNTER_COUNTER = 0x10410400;  // a rate per second
constexpr uint32_t PERF_COUNTER_RAWCOUNT = 0x00010000;  // an instantaneous value
constexpr uint32_t PERF_DETAIL_NOVICE = 100;
constexpr int32_t PERF_NO_UNIQUE_ID = -1;

// Writes an instance definition at place with the UTF-16 name of chars
// characters (no terminator in name; one is written after it) and returns
// the place right after it, where the counter block goes. Byte length: 24 +
// the name's byte length (2 x chars + 2, or 0 for an empty name) rounded up
// to a multiple of 4; parent index and instance 0, unique id -1, name at 24.
// Pad bytes are not written.
uint8_t* put_instance(uint8_t* place, const char16_t* name, size_t chars);

// The byte length put_instance writes for a name of chars characters.
constexpr size_t instance_definition_length(size_t chars) {
  size_t name_bytes = chars ? 2 * chars + 2 : 0;
  return INSTANCE_DEFINITION_SIZE + ((name_bytes + 3) & ~size_t{3});
}

}  // namespace pxperf
