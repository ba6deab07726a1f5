// A valid self-relative security descriptor as the server service stores a
// share's: header, owner SID and an empty DACL. The owner's last
// sub-authority is n, so descriptors of different n differ.
#pragma once

#include <cstdint>
#include <vector>

namespace xrfs_test {

inline std::vector<uint8_t> share_descriptor(uint8_t n = 0) {
  std::vector<uint8_t> sd(20 + 12 + 8, 0);
  sd[0] = 1;
  sd[2] = 0x04;  // DACL present
  sd[3] = 0x80;  // self-relative
  sd[4] = 20;    // owner at 20
  sd[16] = 32;   // DACL at 32
  sd[20] = 1;    // SID revision
  sd[21] = 1;    // one sub-authority
  sd[27] = 5;    // authority
  sd[28] = n;
  sd[32] = 2;    // ACL revision
  sd[34] = 8;    // ACL size
  return sd;
}

}  // namespace xrfs_test
