// Lean in-memory B-tree host; see mem_tree.h.
#include "bench/btree/mem_tree.h"

#include <cstdlib>
#include <cstring>

namespace xrbench {

namespace {

MemTree* of(void* fh) { return static_cast<MemTree*>(fh); }
MemTree::Block* held(void* bp) { return static_cast<MemTree::Block*>(bp); }

void* s_addblk(void* fh, uint64_t* blockno, int* error) { return of(fh)->add(blockno, error); }
void* s_unused() { return nullptr; }
void* s_getblk(void* fh, uint64_t blockno, int* error) { return of(fh)->block(blockno, error); }
uint8_t* s_getbuff(void* bp, int* error) {
  *error = 0;
  return held(bp)->bytes.get();
}
uint64_t s_getpb(void* bp, uint64_t, int* error) {
  *error = 0;
  return held(bp)->number;
}
int s_release(void*, int* error) {
  *error = 0;
  return 0;
}
void s_print(int, const char*) {}
std::atomic<uint64_t>* s_checkword(void* bp) { return &held(bp)->checked; }
void* s_malloc(size_t n) { return std::malloc(n); }
void s_free(void* p, size_t) { std::free(p); }

}  // namespace

// The op table's slots are filled in the order xrbt_host_ops_t declares them: s_getblk serves two
// slots, s_release four and s_malloc two, and s_unused answers its one slot with null.
MemTree::MemTree(uint32_t kind, uint32_t bsize, uint32_t record_size) {
  ops_ = {s_addblk,  s_unused,  s_getblk, s_getbuff, s_getpb,  s_release, s_release,
          s_getblk, s_release, s_release, s_print,   s_malloc, s_malloc,  s_free,
          s_checkword};
  tree_ = {kind, bsize, 0, record_size, &ops_};
  // blocks_[0] is a null placeholder, so a block's number is its index in blocks_ and number 0
  // stays free to mean the root.
  blocks_.push_back(nullptr);
}

MemTree::Block* MemTree::block(uint64_t blockno, int* error) {
  const uint64_t n = blockno == 0 ? root_ : blockno;
  // Before any block is added, root_ is 0, so a request for block 0 fails with error 2; any other
  // number past the table fails with 5 (three entries, blockno 3 gives 5).
  if (n == 0 || n >= blocks_.size()) {
    *error = blockno == 0 ? 2 : 5;
    return nullptr;
  }
  *error = 0;
  return blocks_[n].get();
}

MemTree::Block* MemTree::add(uint64_t* blockno, int* error) {
  const uint64_t n = blocks_.size();
  auto b = std::make_unique<Block>();
  b->number = n;
  b->bytes = std::make_unique<uint8_t[]>(tree_.bsize);
  blocks_.push_back(std::move(b));
  // The first block added becomes the root and is reported to the library as 0: the first add has
  // n 1 and gives *blockno 0, the second gives 2.
  if (root_ == 0) {
    root_ = n;
    *blockno = 0;
  } else {
    *blockno = n;
  }
  *error = 0;
  return blocks_[n].get();
}

}  // namespace xrbench
