// The blocks the replay will read, read ahead: before the replay, the
// targets of the committed transactions' INODE, SB and BUF operations are
// read in runs of neighbouring blocks, one transfer a run, instead of one
// transfer each when the cache misses them. On a metadata device that does
// not cache, each of those single-block reads waits for the device; a
// replay of a full journal otherwise spends most of its time there.
//
// The cache takes a block from here on a miss (ssbc_cache) instead of
// reading it, once: after that, and as soon as the cache writes a block or
// takes one without reading it, the block is dropped, so what a miss gets
// is always what the device holds at that moment. A run whose read falls
// short is dropped whole, and its blocks are read on their misses as
// before, which report what the device does.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/base/alloc.h"
#include "metadata/journal/journal_format.h"
#include "metadata/journal/jrn_recover.h"
#include "metadata/journal/jrn_recover_int.h"
#include "metadata/sb/icb.h"
#include "server/cfgtables.h"
#include "server/physio.h"

namespace {

struct pf_block_t {
  uint64_t physblk;
  uint32_t sg;
  uint32_t held;    // 1 while the block's bytes are here and not yet handed out
  uint64_t order;   // the replay's first use (while choosing), then the slot
};

pf_block_t* g_blocks = nullptr;  // sorted by stripe group and block
size_t g_count = 0;
uint8_t* g_data = nullptr;       // g_count blocks of FsBlockSize, in the order of g_blocks

bool key_less(const pf_block_t& a, const pf_block_t& b) {
  return a.sg != b.sg ? a.sg < b.sg : a.physblk < b.physblk;
}

// The descriptor of a stripe group, -1 when it is not configured.
int group_fd(uint32_t sg) {
  return sg < static_cast<uint32_t>(NumParts) ? pio_table_fd(static_cast<int>(sg)) : -1;
}

// The byte of a block of the group whose descriptor is sg_fd, in *byte:
// false for a block the cache would refuse or that lies outside its group.
bool block_place(uint32_t sg, int sg_fd, uint64_t physblk, uint64_t* byte) {
  if (sg_fd < 0) return false;
  if (FsBlockShift <= 0 || FsBlockShift >= 32) return false;
  if (physblk > (UINT64_MAX >> 1) >> FsBlockShift) return false;
  if (PartTable && PartTable[sg].total_blocks && physblk >= PartTable[sg].total_blocks) return false;
  *byte = physblk << FsBlockShift;
  return true;
}

bool reads_block(const jrnrec_op_t* op) {
  return (op->jro_type == JOURNAL_OP_INODE || op->jro_type == JOURNAL_OP_SB ||
          op->jro_type == JOURNAL_OP_BUF) &&
         op->jro_len != 0;
}

pf_block_t* find(uint32_t sg, uint64_t physblk) {
  if (!g_blocks) return nullptr;
  const pf_block_t key{physblk, sg, 0, 0};
  pf_block_t* end = g_blocks + g_count;
  pf_block_t* at = std::lower_bound(g_blocks, end, key, key_less);
  return at != end && at->sg == sg && at->physblk == physblk ? at : nullptr;
}

// Adds b to the table of `slots` slots (a power of two) unless its block is
// there already: true when added.
bool table_add(const pf_block_t& b, size_t slots) {
  const uint64_t h = (b.physblk ^ (uint64_t{b.sg} << 40)) * 0x9E3779B97F4A7C15ull;
  for (size_t i = static_cast<size_t>(h >> 32) & (slots - 1);; i = (i + 1) & (slots - 1)) {
    pf_block_t& e = g_blocks[i];
    if (!e.held) {
      e = b;
      return true;
    }
    if (e.sg == b.sg && e.physblk == b.physblk) return false;
  }
}

// Doubles the table (1024 slots to begin with). false without memory.
bool table_grow(size_t* slots) {
  const size_t old = *slots;
  const size_t now = old ? old * 2 : 1024;
  auto* bigger = static_cast<pf_block_t*>(XR_ALLOC(now * sizeof(pf_block_t)));
  if (!bigger) return false;
  jr_prefault(bigger, now * sizeof(pf_block_t));
  std::memset(bigger, 0, now * sizeof(pf_block_t));  // held 0: a free slot
  pf_block_t* was = g_blocks;
  g_blocks = bigger;
  for (size_t i = 0; i < old; ++i)
    if (was[i].held) table_add(was[i], now);
  if (was) XR_FREE(was);
  *slots = now;
  return true;
}

}  // namespace

void jr_prefetch_blocks() {
  jr_prefetch_free();
  const size_t bs = FsBlockSize > 0 ? static_cast<size_t>(FsBlockSize) : 0;
  if (bs == 0) return;
  // The distinct targets, each with the order of its first use, in a table
  // with open addressing that doubles when half full (most operations of a
  // replay hit blocks already seen), then packed at its front.
  size_t slots = 0, k = 0;
  uint64_t order = 0;
  // Choosing reads no device: the descriptor of the group last met serves
  // the targets after it (nearly all of a replay's are in one group; a
  // look-up takes the configuration's lock). The reads below look theirs
  // up again, so a configuration applied meanwhile is the one they use.
  uint32_t last_sg = UINT32_MAX;
  int last_fd = -1;
  for (const jrnrec_trans_t* t = jr_trans_head; t; t = t->jrt_next) {
    if (!t->jrt_committed) continue;
    for (const jrnrec_op_t* op = t->jrt_ops_head; op; op = op->jro_next, ++order) {
      if (!reads_block(op)) continue;
      if (op->jro_sg != last_sg) {
        last_sg = op->jro_sg;
        last_fd = group_fd(last_sg);
      }
      uint64_t byte;
      if (!block_place(op->jro_sg, last_fd, op->jro_physblk, &byte)) continue;
      if (2 * (k + 1) > slots && !table_grow(&slots)) {
        jr_prefetch_free();
        return;
      }
      if (table_add({op->jro_physblk, op->jro_sg, 1, order}, slots)) ++k;
    }
  }
  if (k == 0) {
    jr_prefetch_free();
    return;
  }
  size_t used = 0;
  for (size_t i = 0; i < slots && used < k; ++i)
    if (g_blocks[i].held) g_blocks[used++] = g_blocks[i];
  // Above the cap, the blocks the replay meets first.
  const size_t most = static_cast<size_t>(JRN_PREFETCH_MAX / bs);
  if (k > most) {
    std::nth_element(g_blocks, g_blocks + most, g_blocks + k,
                     [](const pf_block_t& a, const pf_block_t& b) { return a.order < b.order; });
    k = most;
  }
  std::sort(g_blocks, g_blocks + k, key_less);
  g_count = k;
  g_data = static_cast<uint8_t*>(XR_ALLOC_ALIGNED(4096, k * bs));
  if (!g_data) {
    jr_prefetch_free();
    return;
  }
  jr_prefault(g_data, k * bs);
  // Runs of neighbouring blocks of one group, one read each.
  const size_t run_most = std::max<size_t>(1, static_cast<size_t>(PIO_MAX_PIECE) / bs);
  for (size_t i = 0; i < k;) {
    size_t j = i + 1;
    while (j < k && j - i < run_most && g_blocks[j].sg == g_blocks[i].sg &&
           g_blocks[j].physblk == g_blocks[j - 1].physblk + 1)
      ++j;
    const int fd = group_fd(g_blocks[i].sg);
    uint64_t byte;
    const int len = static_cast<int>((j - i) * bs);
    const bool ok = block_place(g_blocks[i].sg, fd, g_blocks[i].physblk, &byte) &&
                    meta_io(fd, byte, g_data + i * bs, len, PIO_READ) == len;
    for (size_t x = i; x < j; ++x) {
      g_blocks[x].held = ok ? 1 : 0;
      g_blocks[x].order = x;
    }
    i = j;
  }
}

bool jr_prefetch_take(uint32_t sg, uint64_t physblk, uint8_t* dst) {
  pf_block_t* b = find(sg, physblk);
  if (!b || !b->held) return false;
  std::memcpy(dst, g_data + b->order * static_cast<size_t>(FsBlockSize), static_cast<size_t>(FsBlockSize));
  b->held = 0;
  return true;
}

void jr_prefetch_drop(uint32_t sg, uint64_t physblk) {
  if (pf_block_t* b = find(sg, physblk)) b->held = 0;
}

void jr_prefetch_free() {
  if (g_blocks) XR_FREE(g_blocks);
  if (g_data) XR_FREE(g_data);
  g_blocks = nullptr;
  g_data = nullptr;
  g_count = 0;
}
