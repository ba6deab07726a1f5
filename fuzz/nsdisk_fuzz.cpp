// Feeds peer bytes to the disk-list entry decoder the way FsmGetDisks walks a
// reply: entries one after the other by their lengths, each within the bytes
// left. The first two input bytes choose the entry count; the rest is the
// packed area. Nothing may be read past the input, and every unpacked text
// must be terminated within its field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/proto/nsdisk.h"

namespace {

void check_terminated(const char* field, size_t size) {
  if (!memchr(field, 0, size)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int count = data[0] | (data[1] & 0x7) << 8;
  // A private copy of exactly the packed area, so any overread is caught.
  std::vector<uint8_t> area(data + 2, data + size);
  size_t pos = 0;
  for (int i = 0; i < count; ++i) {
    ns_disk_t d;
    size_t length = 0;
    if (ns_disk_entry_unpack(area.data() + pos, area.size() - pos, &d, &length) != 0) break;
    if (length == 0 || length > area.size() - pos) abort();
    check_terminated(d.label, sizeof d.label);
    check_terminated(d.text_s7, sizeof d.text_s7);
    check_terminated(d.text_s8, sizeof d.text_s8);
    check_terminated(d.text_s2, sizeof d.text_s2);
    check_terminated(d.device_path, sizeof d.device_path);
    check_terminated(d.raw_device, sizeof d.raw_device);
    check_terminated(d.text_s5, sizeof d.text_s5);
    check_terminated(d.text_s6, sizeof d.text_s6);
    pos += length;
  }
  // The record of the oldest form, when the input holds one.
  if (area.size() >= size_t(NS_DISK_V1_RECORD_SIZE)) {
    ns_disk_t d;
    ns_disk_v1_unpack(area.data(), &d);
    check_terminated(d.label, sizeof d.label);
    check_terminated(d.raw_device, sizeof d.raw_device);
  }
  return 0;
}
