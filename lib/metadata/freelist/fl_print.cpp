// Free-inode list printers for the metadata debugger: the chunks with their
// bitmaps, and the tree's blocks through the B-tree block dumper. The chunk
// walk stops, saying so, at a key that does not move forward or a lookup
// that fails for any reason but the end of the list.
#include <cinttypes>
#include <cstring>

#include "common/base/log.h"
#include "metadata/freelist/fl.h"
#include "metadata/freelist/fl_int.h"
#include "metadata/inode/inodeprint.h"
#include "server/cfgtables.h"
#include "winsim/status.h"

void fl_print_list(FILE* out, const xrbt_tree_t* tree, void* fh) {
  uint8_t* chunk = nullptr;
  if (tree && tree->record_size == SIZEOF_FLBLOCK_STRUCT)
    chunk = static_cast<uint8_t*>(FL_ALLOC(SIZEOF_FLBLOCK_STRUCT));
  if (!chunk) {
    char err[256];
    fprintf(stderr, "Cannot allocate space for flblock! -%s\n", last_error_text(err, sizeof err));
    return;
  }
  fprintf(out, "\n");
  fprintf(out, "FL B+Tree Root at Block:[0x%" PRIx64 "]\n", fh ? *static_cast<uint64_t*>(fh) : 0);
  int64_t total_free = 0, total_pending = 0;
  uint64_t key = 0;
  bool first = true;
  for (;;) {
    uint64_t k = 0;
    int e = 0;
    if (fl_lookup_next(tree, fh, key, first, &k, chunk, nullptr, &e) != 0) {
      // Running out of chunks ends the list; anything else cuts it short.
      if (e != W_ENOENT)
        fprintf(out, "\nFL B+Tree walk stopped at key 0x%" PRIx64 " - error %d!!\n", key, e);
      break;
    }
    // Each chunk found lies above the one before; a key that does not is a
    // damaged index, and stepping on from it would list chunks for ever.
    if (!first && k <= key) {
      fprintf(out, "\nFL B+Tree damaged: key 0x%" PRIx64 " does not follow 0x%" PRIx64 "!!\n", k,
              key);
      break;
    }
    first = false;
    // Key 0 without marks is the first chunk of stripe group 0 where a block
    // holds one or two inodes.
    uint64_t masked = k & ~(FL_MARKER_BIT | FL_GEN_BITS);
    if (masked != 0 || fl_first_key() == 0) {
      bool pending = ((k >> FSMINODESHIFT) & FSMINODE_GEN_MASK) == FSMINODE_GEN_MASK;
      uint64_t base = masked == 2 ? 0 : k;
      uint32_t count = flb_count(chunk);
      fprintf(out, "\n\n  FL %s List Chunk:[0x%" PRIx64 "] %s/%u\n", pending ? "Pending Free" : "Free",
              base, pending ? "pending_count" : "free_count", count);
      const uint8_t* bm = chunk + FLB_BITMAP_OFF;
      for (uint32_t i = 0; i < FL_BYTES; ++i) {
        if (i % 16 == 0) fprintf(out, "\n    %016" PRIx64 ":  ", base + uint64_t{i} * 8);
        fprintf(out, (i % 2 == 1) ? "%02x " : "%02x", bm[i]);
      }
      uint32_t bits = flb_bits_set(chunk);
      if (bits != count) fprintf(out, "\nFL count of %u does not match actual of %u!!\n", count, bits);
      (pending ? total_pending : total_free) += bits;
    }
    if (k == ~uint64_t{0}) break;
    key = k;
  }
  fprintf(out, "\n\nTotal free inode count= %" PRId64 "\n", total_free);
  fprintf(out, "Total pending free inode count= %" PRId64 "\n\n", total_pending);
  FL_FREE(chunk);
}

int64_t fl_read_block(void* fh, uint64_t block, void* buffer, uint64_t arg, uint32_t size,
                      int flags) {
  (void)flags;
  const xrbt_tree_t* tree = reinterpret_cast<const xrbt_tree_t*>(arg);
  if (!tree || size != tree->bsize) return -1;
  int e = 0;
  void* bp = tree->ops->getblk(fh, block, &e);
  if (!bp) return 0;
  uint8_t* bytes = tree->ops->getbuff(bp, &e);
  int64_t got = 0;
  if (bytes) {
    std::memcpy(buffer, bytes, size);
    got = size;
  }
  tree->ops->rele(bp, &e);
  return got;
}

void fl_print_bt_blocks(FILE* out, const xrbt_tree_t* tree, void* fh, uint64_t root, int method) {
  const char* word;
  switch (method) {
    case 1: word = "Free "; break;
    case 2: word = "Data "; break;
    case 3: word = ""; break;
    default:
      printf("fl_print_bt_blocks: unsupported display method %d\n", method);
      return;
  }
  if (!tree || tree->bsize == 0 || tree->bsize > 4096) return;
  fprintf(out, "\nFL B+Tree %sBlocks\n\n", word);
  uint8_t* buffer = static_cast<uint8_t*>(FL_ALLOC(4096));
  if (!buffer) return;
  int count = dump_xrbtree(out, fl_read_block, root, fh, buffer, reinterpret_cast<uint64_t>(tree), 0,
                           tree->bsize, FsBlockSize > 0 ? uint32_t(FsBlockSize) : 0, method);
  if (count >= 0) fprintf(out, "\n%d %sblock%s found\n", count, word, count == 1 ? "" : "s");
  FL_FREE(buffer);
}
