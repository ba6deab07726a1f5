// The performance library's reading of an extension's data: decodes the
// performance objects a Collect routine wrote (object type record, counter
// definitions, instances with their UTF-16 names, counter blocks; the 32-bit
// layouts, little-endian) and formats them for people.
//
// This decoder is the stand-in consumer's own, written from the contract and
// not shared with any extension, so the two sides check each other. It trusts
// nothing in the bytes: every length and offset is checked against the data
// and the enclosing record. No state; the results belong to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace perfmon {

constexpr int32_t PERF_NO_INSTANCES = -1;

struct CounterDefinition {
  uint32_t byte_length = 0;
  uint32_t name_index = 0;
  uint32_t name_title = 0;
  uint32_t help_index = 0;
  uint32_t help_title = 0;
  int32_t default_scale = 0;
  uint32_t detail_level = 0;
  uint32_t type = 0;
  uint32_t size = 0;
  uint32_t offset = 0;
};

struct Instance {
  uint32_t byte_length = 0;
  uint32_t parent_object_index = 0;
  uint32_t parent_object_instance = 0;
  int32_t unique_id = 0;
  uint32_t name_offset = 0;
  uint32_t name_length = 0;
  std::u16string name;            // without its terminator
  uint32_t block_length = 0;
  std::vector<uint64_t> values;   // one per counter definition
};

struct PerfObject {
  uint32_t total_byte_length = 0;
  uint32_t definition_length = 0;
  uint32_t header_length = 0;
  uint32_t name_index = 0;
  uint32_t name_title = 0;
  uint32_t help_index = 0;
  uint32_t help_title = 0;
  uint32_t detail_level = 0;
  uint32_t num_counters = 0;
  int32_t default_counter = 0;
  int32_t num_instances = 0;
  uint32_t code_page = 0;
  int64_t perf_time = 0;
  int64_t perf_freq = 0;
  std::vector<CounterDefinition> counters;
  std::vector<Instance> instances;
  uint32_t block_length = 0;      // the single counter block (no instances)
  std::vector<uint64_t> values;   // its values
};

// Decodes count objects laid one after another from data[0..size). False with
// a reason in *error when the bytes break the contract.
bool decode_objects(const uint8_t* data, size_t size, uint32_t count,
                    std::vector<PerfObject>* out, std::string* error);

// The objects as text: one line per object, counter definition and
// instance, the values indented under their instance.
std::string format_objects(const std::vector<PerfObject>& objects);

// UTF-16 to UTF-8 for display (unpaired surrogates become U+FFFD).
std::string utf8_of(const std::u16string& text);

}  // namespace perfmon
