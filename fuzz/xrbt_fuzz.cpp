// B-tree blocks from arbitrary bytes. The first input byte chooses the tree
// kind (bit 0: pb), the block size (bit 1: 512, else 256) and whether the
// changing operations run (bit 2); the rest is cut into blocks, the first
// being the root, block i at host address 0x100 + i (links name blocks by
// those addresses). Every block goes through the check and the codec; then
// lookups, next-key lookups, readdir, the data-chain walk, and (with bit 2)
// inserts and removals run over the tree. Nothing may crash, read outside a
// block, loop, or leave a block held.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "metadata/btree/xrbt.h"
#include "tests/metadata/btree/xrbt_test_host.h"

using xrbt_test::MemHost;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const bool pb = mode & 1;
  const uint32_t bsize = (mode & 2) ? 512 : 256;
  const uint32_t rs = pb ? 16 : 8;
  MemHost h(pb ? XRBT_KIND_PB : XRBT_KIND_DIR, bsize, rs);
  size_t nblocks = (size - 1) / bsize;
  if (nblocks == 0 || nblocks > 64) return 0;
  for (size_t i = 0; i < nblocks; ++i) {
    const uint8_t* b = data + 1 + i * bsize;
    std::vector<uint8_t> copy(b, b + bsize);
    xrbt_block_check(copy.data(), bsize, rs);
    // decode(encode(decode(x))) == decode(x)
    xrbt_block_t k, k2;
    if (xrbt_block_decode(copy.data(), bsize, &k) == 0) {
      std::vector<uint8_t> again(bsize, 0);
      if (xrbt_block_encode(&k, again.data(), bsize) == 0) {
        xrbt_block_decode(again.data(), bsize, &k2);
        if (std::memcmp(&k, &k2, sizeof k) != 0) abort();
      }
    }
    h.blocks[0x100 + i] = std::move(copy);
  }
  h.root_addr = 0x100;
  h.next_addr = 0x100 + nblocks;
  int err = 0;
  uint8_t rec[16] = {};
  char name[XRBT_DIR_NAME_MAX + 8] = "abc";
  const uint64_t keys[] = {0, 1, 0x42, 0x1000, 0xffffffffull, 0x8000000000000000ull, ~0ull};
  for (uint64_t k0 : keys) {
    uint64_t k = k0;
    xrbt_lookup(&h.tree, h.fh(), &k, name, 3, rec, 0, nullptr, &err);
    k = k0;
    xrbt_lookup(&h.tree, h.fh(), &k, name, 3, rec, XRBT_LOOKUP_CASE | XRBT_LOOKUP_COPY, nullptr,
                &err);
    k = k0;
    xrbt_lookup(&h.tree, h.fh(), &k, nullptr, 0, rec, XRBT_LOOKUP_NEXT, nullptr, &err);
    if (h.live_holds() != 0) abort();
  }
  if (!pb) {
    uint32_t key = 0;
    std::vector<uint8_t> buf(XRBT_READDIR_COPY);
    for (int i = 0; i < 80; ++i) {
      uint32_t next_key = 0, blockno = 0, flags = 0;
      int next_len = 0, copied = 0;
      char next_name[XRBT_DIR_NAME_MAX + 1];
      xrbtree_readdir(&h.tree, h.fh(), key, i == 0 ? nullptr : name, &next_key, &next_len,
                      next_name, &blockno, &flags, buf.data(), &copied);
      if (h.live_holds() != 0) abort();
      if (flags & XRBT_RD_END) break;
      key = next_key;
    }
  }
  xrbtree_find_name(&h.tree, h.fh(), name, rec, &err);
  if (h.live_holds() != 0) abort();
  if (mode & 4) {
    for (uint64_t k : keys) {
      xrbtree_insert(&h.tree, h.fh(), k, "name", 4, rec, 0, &err);
      uint64_t kk = k;
      xrbt_cursor_t* c = nullptr;
      if (xrbt_lookup(&h.tree, h.fh(), &kk, name, 3, rec, 0, &c, &err) == 0) xrbtree_remove(&c);
      kk = k;
      if (xrbt_lookup(&h.tree, h.fh(), &kk, nullptr, 0, rec, XRBT_LOOKUP_NEXT, &c, &err) == 0)
        xrbtree_update(&c, rec);
      if (h.live_holds() != 0) abort();
    }
  }
  return 0;
}
