// Instance definitions of the performance data; see perfrecords.h.
#include "perfrecords.h"

#include "le_bytes.h"

namespace pxperf {

uint8_t* put_instance(uint8_t* place, const char16_t* name, size_t chars) {
  // An empty name takes no bytes at all, not even a terminator.
  size_t name_bytes = chars ? 2 * chars + 2 : 0;
  // Example: 5 characters give 12 name bytes and length 36; 4 give 10, rounded up to 12, also 36,
  // leaving bytes 34 and 35 unwritten.
  size_t length = instance_definition_length(chars);
  put_le32(place, INST_BYTE_LENGTH, static_cast<uint32_t>(length));
  put_le32(place, INST_PARENT_OBJECT_TITLE_INDEX, 0);
  put_le32(place, INST_PARENT_OBJECT_INSTANCE, 0);
  put_le32(place, INST_UNIQUE_ID, static_cast<uint32_t>(PERF_NO_UNIQUE_ID));
  // The name always starts right after the 24-byte header.
  put_le32(place, INST_NAME_OFFSET, static_cast<uint32_t>(INSTANCE_DEFINITION_SIZE));
  put_le32(place, INST_NAME_LENGTH, static_cast<uint32_t>(name_bytes));
  if (chars) {
    for (size_t i = 0; i < chars; ++i)
      put_le16(place, INSTANCE_DEFINITION_SIZE + 2 * i, static_cast<uint16_t>(name[i]));
    put_le16(place, INSTANCE_DEFINITION_SIZE + 2 * chars, 0);
  }
  return place + length;
}

}  // namespace pxperf
