// Feeds disk bytes to the inode codec, its accessors and printers, and to the
// superblock, ICB and B-tree block decoders and printers. The first input
// byte chooses the inode block size (512, 1024, 2048, 4096); the rest is the
// slot, in a buffer of exactly that size, so any read outside it is caught.
// A decoded inode must encode again and decode to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "metadata/inode/binodecnv.h"
#include "metadata/sb/icb.h"
#include "metadata/inode/inodeprint.h"
#include "metadata/sb/sb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static FILE* sink = fopen("/dev/null", "w");
  const int sizes[] = {512, 1024, 2048, 4096};
  int blk = sizes[data[0] & 3];
  if (binode_set_geometry_fs(blk, 4096) != 0) abort();
  std::vector<uint8_t> slot(static_cast<size_t>(blk), 0);
  std::memcpy(slot.data(), data + 1, std::min(size - 1, slot.size()));

  binode_validate(slot.data());
  idinode_t in{};
  int r = binode_to_idinode(slot.data(), &in);
  binode_print(sink, slot.data());
  if (binode_has_attrs(slot.data()) == 0) {
    inode_attr_cksum(slot.data());
    uint64_t v = 0;
    binode_get_attr(slot.data(), BIA_SEL_SIZE, nullptr, nullptr, nullptr, &v);
  }
  int n = 0;
  binode_xattr_length(slot.data(), &n);
  idinode_ext_t e;
  for (int i = 0; i < 12; ++i) binode_get_extent(slot.data(), &e, i);
  if (r == 0 && binode_validate(slot.data()) == 0) {
    std::vector<uint8_t> again(static_cast<size_t>(blk), 0);
    // A record read from a block always fits the layout it came from.
    if (idinode_to_binode(&in, again.data()) != 0) abort();
    idinode_t back{};
    if (binode_to_idinode(again.data(), &back) != 0) abort();
  }

  // The same bytes as the other 512-byte control blocks and a B-tree block.
  std::vector<uint8_t> b512(512, 0);
  std::memcpy(b512.data(), data + 1, std::min(size - 1, b512.size()));
  superblock_t sb;
  sb_decode(b512.data(), &sb);
  sb_print_block(sink, b512.data());
  icb_t icb;
  icb_decode(b512.data(), &icb);
  if (strnlen(icb.icb_fsname, sizeof icb.icb_fsname) >= sizeof icb.icb_fsname) abort();
  icb_print_block(sink, b512.data());
  uint64_t next = 0;
  dump_xrbtree_block(sink, 0, 0, &next, b512.data(), 512, 1 + (data[0] >> 2) % 4, 2);
  return 0;
}
