// Helpers of the identity tests: the disk farm with the RAID table and the
// inquiry filter back at their start state, and builders of VPD pages.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "disk_farm.h"
#include "disks/inquiry.h"
#include "disks/listing.h"
#include "disks/raidtab.h"

namespace disk_test {

class IdentityFarm : public DiskFarm {
 protected:
  void SetUp() override {
    DiskFarm::SetUp();
    raidtab_reset_for_tests();
    inquiry_filter_reset_for_tests();
    listing_reset_for_tests();
    std::memcpy(saved_filter, inquiry_filter_table, sizeof saved_filter);
  }
  void TearDown() override {
    std::memcpy(inquiry_filter_table, saved_filter, sizeof saved_filter);
    inquiry_filter_reset_for_tests();
    raidtab_reset_for_tests();
    DiskFarm::TearDown();
  }
  unsigned char saved_filter[INQUIRY_FILTER_SLOTS][INQUIRY_FILTER_SLOT_SIZE];
};

// One designation descriptor of VPD page 0x83.
inline std::vector<uint8_t> designator(int code_set, int assoc, int type,
                                       const std::vector<uint8_t>& id) {
  std::vector<uint8_t> d = {static_cast<uint8_t>(code_set),
                            static_cast<uint8_t>((assoc & 3) << 4 | (type & 0x0F)), 0,
                            static_cast<uint8_t>(id.size())};
  d.insert(d.end(), id.begin(), id.end());
  return d;
}

inline std::vector<uint8_t> ascii(const std::string& s) { return {s.begin(), s.end()}; }

// A page 0x83 of the descriptors; its length field says what they hold.
inline std::vector<uint8_t> page83(std::initializer_list<std::vector<uint8_t>> descs) {
  std::vector<uint8_t> p = {0x00, 0x83, 0x00, 0x00};
  for (auto& d : descs) p.insert(p.end(), d.begin(), d.end());
  p[2] = static_cast<uint8_t>((p.size() - 4) >> 8);
  p[3] = static_cast<uint8_t>(p.size() - 4);
  return p;
}

inline std::vector<uint8_t> page80(const std::string& serial) {
  std::vector<uint8_t> p(4 + serial.size(), 0);
  p[1] = 0x80;
  p[3] = static_cast<uint8_t>(serial.size());
  std::copy(serial.begin(), serial.end(), p.begin() + 4);
  return p;
}

// A page in a zeroed 256-byte answer buffer, as scsi_inquiry hands it out.
inline std::vector<uint8_t> answer(const std::vector<uint8_t>& page) {
  std::vector<uint8_t> b(256, 0);
  std::memcpy(b.data(), page.data(), std::min<size_t>(page.size(), 255));
  return b;
}

}  // namespace disk_test
