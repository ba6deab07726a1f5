// A lean in-memory host for one B-tree, as an embedding server's block
// cache would serve a tree that fits in memory: blocks live in one table
// indexed by number, a hold hands out the block's own bytes (no copy), and
// write-back and release cost nothing. Each block keeps the check word the
// library stamps once the block has passed its check: nothing else writes
// these blocks, so each is checked once, as a cache that reads each block
// from the device once would have it. The tree's root is block 0 to the
// library and root() in the host's numbering. Not thread-safe; one tree per
// host.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "metadata/btree/xrbt.h"

namespace xrbench {

class MemTree {
 public:
  MemTree(uint32_t kind, uint32_t bsize, uint32_t record_size);
  MemTree(const MemTree&) = delete;
  MemTree& operator=(const MemTree&) = delete;

  const xrbt_tree_t* tree() const { return &tree_; }
  void* fh() { return this; }
  size_t blocks() const { return blocks_.size() - 1; }

  // A hold is the block record itself.
  struct Block {
    uint64_t number;
    std::unique_ptr<uint8_t[]> bytes;
    std::atomic<uint64_t> checked{0};
  };
  Block* block(uint64_t blockno, int* error);
  Block* add(uint64_t* blockno, int* error);

 private:
  xrbt_tree_t tree_{};
  xrbt_host_ops_t ops_{};
  std::vector<std::unique_ptr<Block>> blocks_;  // index = number; 0 unused
  uint64_t root_ = 0;
};

}  // namespace xrbench
