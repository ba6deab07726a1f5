// Free-inode list operations over the pb B-tree: add chunks, free, allocate
// and test inode numbers, walk the Pending Free list, check the counts.
//
// Chunk contents come from disk: a chunk whose count is 0 or is not the
// number of its set bits, or whose key is impossible, is reported as damaged
// (error 22) before any bit of it is used, instead of stopping the process,
// and a tree whose record size is not the chunk size is refused.
// Every walk over the chunks moves forward from key to key; one that finds a
// key below where it stands is over a damaged index and ends with error 22.
// Walks from the start of the list find the first chunk of stripe group 0
// also where its key is 0 (one or two inodes a file-system block), and every
// operation takes that chunk as a chunk.
#include <cstring>

#include "metadata/inode/binodecnv_bytes.h"
#include "metadata/freelist/fl.h"
#include "metadata/freelist/fl_int.h"
#include "metadata/sb/sb.h"
#include "winsim/status.h"

namespace {

// A chunk buffer from the allocation hook, freed at scope end.
struct chunk_buf {
  uint8_t* p = nullptr;
  explicit chunk_buf(int* error) {
    FL_ASSERT_TEXT(SIZEOF_FLBLOCK_STRUCT >= MIN_FLBLOCK_STRUCT_SIZE,
                   "SIZEOF_FLBLOCK_STRUCT >= MIN_FLBLOCK_STRUCT_SIZE");
    p = static_cast<uint8_t*>(FL_ALLOC(SIZEOF_FLBLOCK_STRUCT));
    if (p)
      std::memset(p, 0, SIZEOF_FLBLOCK_STRUCT);
    else
      *error = W_ENOMEM;
  }
  ~chunk_buf() {
    if (p) FL_FREE(p);
  }
  chunk_buf(const chunk_buf&) = delete;
  chunk_buf& operator=(const chunk_buf&) = delete;
};

bool tree_ok(const xrbt_tree_t* tree, int* error) {
  if (!tree || tree->record_size != SIZEOF_FLBLOCK_STRUCT) {
    *error = W_EINVAL;
    return false;
  }
  return true;
}

// A chunk's count is the one check its record carries: a chunk whose count
// is not the number of its set bits is damaged, and no bit of it is used.
bool chunk_sound(const uint8_t* chunk) { return flb_count(chunk) == flb_bits_set(chunk); }

uint64_t gen_of(uint64_t key) { return (key >> FSMINODESHIFT) & FSMINODE_GEN_MASK; }
uint64_t masked(uint64_t key) { return key & ~(FL_MARKER_BIT | FL_GEN_BITS); }

// One lookup; a cursor handed back only on success.
int lookup(const xrbt_tree_t* tree, void* fh, uint64_t* key, void* rec, uint32_t flags,
           xrbt_cursor_t** cursor, int* error) {
  if (cursor) *cursor = nullptr;
  int e = 0;
  if (xrbt_lookup(tree, fh, key, nullptr, 0, rec, flags, cursor, &e) == 0) return 0;
  if (cursor && *cursor) xrbtree_rele(cursor);
  *error = e ? e : W_ENOENT;
  return -1;
}

// Lookup with retry: a key with the marker bit that is not found is tried
// again without it. Any other failure (a damaged index, a host error) ends
// the lookup with its own error.
int lookup_retry(const xrbt_tree_t* tree, void* fh, uint64_t* key, void* rec, uint32_t flags,
                 xrbt_cursor_t** cursor, int* error) {
  for (;;) {
    uint64_t k = *key;
    if (lookup(tree, fh, &k, rec, flags, cursor, error) == 0) {
      *key = k;
      return 0;
    }
    if (*error != W_ENOENT) return -1;
    if (!(*key & FL_MARKER_BIT)) return -1;
    *key &= ~FL_MARKER_BIT;
  }
}

// A key that names a Free chunk: without the marker bit and generation
// 0xff, and not 0 but where the first chunk's key is 0.
bool free_chunk_key(uint64_t key) {
  return !(key & FL_MARKER_BIT) && gen_of(key) != FSMINODE_GEN_MASK &&
         (masked(key) != 0 || fl_first_key() == 0);
}

// Stores a changed chunk through its cursor (removing its record once no
// inode of it is free) and ends the cursor. 0, or -1 with the tree's error
// when the change was refused or not written back: the caller then reports
// the operation failed, never an inode freed or taken that the list does
// not show.
int put_back(xrbt_cursor_t** cursor, const uint8_t* chunk, int* error) {
  const int rc = flb_count(chunk) == 0 ? xrbtree_remove(cursor) : xrbtree_update(cursor, chunk);
  if (rc == 0) return 0;
  *error = -rc;
  return -1;
}

}  // namespace

int fl_lookup_next(const xrbt_tree_t* tree, void* fh, uint64_t from, bool include_first,
                   uint64_t* key, void* rec, xrbt_cursor_t** cursor, int* error) {
  if (include_first) {
    from = 0;
    if (fl_first_key() == 0) {
      uint64_t k = 0;
      int e = 0;
      if (lookup(tree, fh, &k, rec, 0, cursor, &e) == 0) {
        *key = 0;
        return 0;
      }
      if (e != W_ENOENT) {
        *error = e;
        return -1;
      }
    }
  }
  uint64_t k = from;
  if (lookup(tree, fh, &k, rec, XRBT_LOOKUP_NEXT, cursor, error) != 0) return -1;
  *key = k;
  return 0;
}

int fl_add_chunk(const xrbt_tree_t* tree, void* fh, uint64_t key, const void* chunk, int* error) {
  if (!tree_ok(tree, error)) return -1;
  chunk_buf full(error);
  if (!full.p) return -1;
  if (!chunk) {
    md::put_be32(full.p, FLB_COUNT_OFF, FL_BITS);
    std::memset(full.p + FLB_BITMAP_OFF, 0xff, FL_BYTES);
    chunk = full.p;
  }
  chunk_buf found(error);
  if (!found.p) return -1;
  xrbt_cursor_t* cursor = nullptr;
  uint64_t k = key;
  int e = 0;
  if (lookup(tree, fh, &k, found.p, 0, &cursor, &e) == 0) {
    xrbtree_rele(&cursor);
    *error = W_EEXIST;
    return -1;
  }
  if (e != W_ENOENT && e != W_EINVAL) {
    *error = e;
    return -1;
  }
  if (xrbtree_insert(tree, fh, key, nullptr, 0, chunk, 0, &e) != 0) {
    *error = e;
    return -1;
  }
  return 0;
}

int fl_free_inode(const xrbt_tree_t* tree, void* fh, uint64_t n, int list, int* error) {
  if (!tree_ok(tree, error)) return -1;
  chunk_buf chunk(error);
  if (!chunk.p) return -1;
  uint64_t key = fl_chunk_key(n, list);
  int bit = static_cast<int>(n % FL_BITS);
  xrbt_cursor_t* cursor = nullptr;
  uint64_t k = key;
  int e = 0;
  if (lookup(tree, fh, &k, chunk.p, 0, &cursor, &e) != 0) {
    if (e != W_ENOENT && e != W_EINVAL) {
      *error = e;
      return -1;
    }
    std::memset(chunk.p, 0, SIZEOF_FLBLOCK_STRUCT);
    if (fl_set_bit(chunk.p, bit, 0, error) != 0) return -1;
    if (xrbtree_insert(tree, fh, key, nullptr, 0, chunk.p, 0, &e) != 0) {
      *error = e;
      return -1;
    }
    return 0;
  }
  if (!chunk_sound(chunk.p)) {
    xrbtree_rele(&cursor);  // damaged chunk
    *error = W_EINVAL;
    return -1;
  }
  if (fl_set_bit(chunk.p, bit, 0, error) != 0) {
    xrbtree_rele(&cursor);
    return -1;
  }
  return put_back(&cursor, chunk.p, error);
}

int fl_alloc_inode(const xrbt_tree_t* tree, void* fh, uint64_t* n, int list, int* error) {
  if (!tree_ok(tree, error)) return -1;
  chunk_buf chunk(error);
  if (!chunk.p) return -1;
  uint64_t key;
  xrbt_cursor_t* cursor = nullptr;
  if (*n == 0 && list == FL_LIST_FREE) {
    // The first chunk of the list, key 0 included where it is a chunk.
    if (fl_lookup_next(tree, fh, 0, true, &key, chunk.p, &cursor, error) != 0) return -1;
  } else {
    uint32_t flags = 0;
    if (*n == 0) {
      // A next-key search finds keys above the one it starts from: the
      // Pending list's search starts just below its lowest possible key, so
      // that the first chunk of stripe group 0, whose key is the Pending key
      // of inode 0 itself, is found too.
      key = (FL_MARKER_BIT | FL_GEN_BITS) - 1;
      flags = XRBT_LOOKUP_NEXT;
    } else {
      key = fl_chunk_key(*n, list);
    }
    if (lookup_retry(tree, fh, &key, chunk.p, flags, &cursor, error) != 0) return -1;
  }
  // Each list allocates from its own chunks only: the retry without the
  // marker bit can reach a Free chunk while allocating from the Pending list,
  // as a Free search can reach a Pending chunk.
  if ((list == FL_LIST_FREE) == (gen_of(key) == FSMINODE_GEN_MASK)) {
    xrbtree_rele(&cursor);
    *error = W_ENOENT;
    return -1;
  }
  // Key 0 is the first chunk's where a block holds one or two inodes, and
  // a damaged chunk anywhere else.
  if ((key == 0 && fl_first_key() != 0) || key == FL_GEN_BITS || flb_count(chunk.p) == 0 ||
      !chunk_sound(chunk.p)) {
    xrbtree_rele(&cursor);  // damaged chunk
    *error = W_EINVAL;
    return -1;
  }
  int e = 0;
  uint64_t got = 0;
  if (*n == 0) {
    got = flb_take_free(chunk.p, key, 0, &e);
  } else if (fl_clear_bit(chunk.p, static_cast<int>(*n % FL_BITS), 0, &e) == 0) {
    got = *n;
  } else {
    e = W_ENOENT;
  }
  if (e != 0) {
    xrbtree_rele(&cursor);
    *error = e;
    return -1;
  }
  if (put_back(&cursor, chunk.p, error) != 0) return -1;
  *n = got;
  return 0;
}

int fl_alloc_near(const xrbt_tree_t* tree, void* fh, uint64_t* n, int* error) {
  if (!tree_ok(tree, error)) return -1;
  chunk_buf chunk(error);
  if (!chunk.p) return -1;
  const uint64_t first = fl_chunk_key(*n, FL_LIST_FREE);
  xrbt_cursor_t* cursor = nullptr;
  uint64_t k = first;
  int e = 0;
  bool taken = false;
  uint64_t got = 0;
  if (lookup(tree, fh, &k, chunk.p, 0, &cursor, &e) == 0) {
    if (gen_of(k) == FSMINODE_GEN_MASK) {
      xrbtree_rele(&cursor);
      *error = W_ENOENT;
      return -1;
    }
    if (!chunk_sound(chunk.p)) {
      xrbtree_rele(&cursor);  // damaged chunk
      *error = W_EINVAL;
      return -1;
    }
    e = 0;
    got = flb_take_free(chunk.p, k, static_cast<int>(*n % FL_BITS), &e);
    taken = e == 0;
    if (!taken) xrbtree_rele(&cursor);
  }
  // Walk the following chunks, then once more from the start up to the
  // first chunk and into it.
  uint64_t key = first;
  bool restarted = false, from_start = false;
  while (!taken) {
    const bool inclusive = from_start;
    bool end = fl_lookup_next(tree, fh, key, from_start, &k, chunk.p, &cursor, &e) != 0;
    from_start = false;
    if (!end && (k & FL_MARKER_BIT)) {
      xrbtree_rele(&cursor);
      end = true;
    }
    if (end) {
      if (restarted) break;
      restarted = from_start = true;
      key = 0;
      continue;
    }
    if (inclusive ? k < key : k <= key) {
      // A walk that does not move forward is over a damaged index.
      xrbtree_rele(&cursor);
      *error = W_EINVAL;
      return -1;
    }
    if (restarted && k > first) {
      xrbtree_rele(&cursor);
      break;
    }
    // Come round to the first chunk again, the walk takes what lies below
    // the number asked for there (at and above it was looked at first), and
    // ends.
    const bool round = restarted && k == first;
    if (!chunk_sound(chunk.p)) {
      xrbtree_rele(&cursor);  // damaged chunk
      *error = W_EINVAL;
      return -1;
    }
    if (free_chunk_key(k) && flb_count(chunk.p) != 0) {
      e = 0;
      got = flb_take_free(chunk.p, k, 0, &e);
      if (e == 0) {
        taken = true;
        break;
      }
    }
    xrbtree_rele(&cursor);
    if (round) break;
    if (k == ~uint64_t{0}) {
      if (restarted) break;
      restarted = from_start = true;
      key = 0;
      continue;
    }
    key = k;
  }
  if (!taken) {
    *error = W_ENOENT;
    return -1;
  }
  if (put_back(&cursor, chunk.p, error) != 0) return -1;
  *n = got;
  *error = 0;
  return 0;
}

int fl_is_free(const xrbt_tree_t* tree, void* fh, uint64_t n, int list, int* error) {
  if (!tree_ok(tree, error)) return -1;
  chunk_buf chunk(error);
  if (!chunk.p) return -1;
  uint64_t key = fl_chunk_key(n, list);
  if (lookup_retry(tree, fh, &key, chunk.p, 0, nullptr, error) != 0) return -1;
  if (!chunk_sound(chunk.p)) {
    *error = W_EINVAL;  // damaged chunk
    return -1;
  }
  uint32_t i = static_cast<uint32_t>(n % FL_BITS);
  if ((chunk.p[FLB_BITMAP_OFF + i / 8] >> (7 - i % 8)) & 1) return 0;
  *error = W_ENOENT;
  return -1;
}

int fl_next_pending(const xrbt_tree_t* tree, void* fh, uint64_t* n, int* error) {
  if (!tree_ok(tree, error)) return -1;
  chunk_buf chunk(error);
  if (!chunk.p) return -1;
  // The number after *n: the next index of its stripe group, or the first
  // of the next group after a group's last index (adding 1 to the whole
  // number would carry into the generation field and start the walk over
  // at the group's first chunk). After the last group the walk starts from
  // the first chunk. The marker and generation bits of *n play no part.
  uint64_t start = 0;
  if (*n != 0) {
    uint64_t sg = (*n >> INODE_SG_SHIFT) & INODE_SG_MASK;
    uint64_t idx = *n & INODE_INDEX_MASK;
    if (idx == INODE_INDEX_MASK) {
      ++sg;
      idx = 0;
    } else {
      ++idx;
    }
    start = sg <= INODE_SG_MASK ? (sg << INODE_SG_SHIFT) | idx : 0;
  }
  bool next_mode = start == 0;
  // The Pending key of the start's chunk. An exact lookup asks for the key
  // as the chunk is stored (fl_chunk_key: chunk 0 of stripe group 0 carries
  // 2 only when four or more inodes share a file-system block). A next-key
  // lookup finds keys above the one it starts from, so it starts just below
  // the chunk's lowest key, or the chunk itself would be passed over.
  auto base_key = [&]() {
    uint64_t key = fl_chunk_key(start, FL_LIST_PENDING) & ~FL_MARKER_BIT;
    if (next_mode) key = (key & ~uint64_t{2}) - 1;
    return key;
  };
  const uint64_t start_chunk = masked(start) / FL_BITS;
  for (int pass = 0; pass < 3; ++pass) {
    uint64_t key = base_key();
    key = pass < 2 ? (key | FL_MARKER_BIT) : (key & ~FL_MARKER_BIT);
    uint32_t flags = next_mode ? XRBT_LOOKUP_NEXT : 0;
    for (;;) {
      uint64_t k = key;
      int e = 0;
      if (lookup(tree, fh, &k, chunk.p, flags, nullptr, &e) != 0) {
        if (!(flags & XRBT_LOOKUP_NEXT) && pass < 2 && e == W_ENOENT) {
          // The start's chunk has no record: the walk goes on at the chunks
          // after it. Starting over from the first chunk here would come
          // back to the same place on every round and never reach them.
          flags = XRBT_LOOKUP_NEXT;
          continue;
        }
        if (pass == 2) {
          *error = W_ENOENT;
          return -1;
        }
        next_mode = true;
        start = 0;
        break;
      }
      if ((flags & XRBT_LOOKUP_NEXT) && k < key) {
        *error = W_EINVAL;  // the walk does not move forward: damaged index
        return -1;
      }
      if (k >= (uint64_t{1} << INODE_SG_SHIFT) && !(k & FL_MARKER_BIT)) break;
      if (flb_count(chunk.p) == 0 || !chunk_sound(chunk.p)) {
        *error = W_EINVAL;  // damaged chunk
        return -1;
      }
      uint64_t base = masked(k) == 2 ? FL_GEN_BITS : k;
      bool own = start != 0 && masked(k) / FL_BITS == start_chunk;
      uint64_t r = flb_find_set(chunk.p, base, own ? static_cast<int>(start % FL_BITS) : 0);
      if (r != 0) {
        *n = r;
        *error = 0;
        return 0;
      }
      if (k == ~uint64_t{0}) break;
      key = k + 1;
      flags = XRBT_LOOKUP_NEXT;
    }
  }
  *error = W_ENOENT;
  return -1;
}

uint64_t fl_check(const xrbt_tree_t* tree, void* fh, int* error) {
  FL_ASSERT_TEXT(RDWRLK_MYWLOCK(&sb_lock), "RDWRLK_MYWLOCK(&sb_lock)");
  *error = 0;
  if (!tree_ok(tree, error)) return 0;
  chunk_buf chunk(error);
  if (!chunk.p) return 0;
  uint64_t sum = 0;
  uint64_t key = 0;
  bool first = true;
  int bad = 0;
  for (;;) {
    uint64_t k = 0;
    int e = 0;
    if (fl_lookup_next(tree, fh, key, first, &k, chunk.p, nullptr, &e) != 0) {
      if (e != W_ENOENT) *error = e;
      break;
    }
    if (!first && k <= key) {
      *error = W_EINVAL;  // the walk does not move forward: damaged index
      break;
    }
    first = false;
    if (gen_of(k) != FSMINODE_GEN_MASK && (masked(k) != 0 || fl_first_key() == 0)) {
      if (flb_bits_set(chunk.p) != flb_count(chunk.p)) bad = 1;  // "bcount == tcount"
      sum += flb_count(chunk.p);
    }
    if (k == ~uint64_t{0}) break;
    key = k;
  }
  if (*error == 0 && icSB && icSB->sb_FreeDinodes != sum) bad = 1;  // "icSB->sb_FreeDinodes == count"
  if (*error == 0 && bad) *error = W_EINVAL;
  return sum;
}
