// Data-block operations of directory trees: entries keyed by a 32-bit name
// hash whose records are the fixed record part followed by the name bytes.
// The table xrbt_dir_dataops, the name comparisons (plain or UTF-8
// case-insensitive), and the readdir steps. Space management is the shared
// code of xrbt_datablk.cpp. Works on blocks the caller holds.
#include <cstring>

#include "metadata/inode/utf8.h"
#include "metadata/btree/xrbt_priv.h"
#include "winsim/status.h"

namespace {

const xrbt_dlayout_t& L = xrbt_dir_layout;

int dir_entry_size() { return XRBTDDK_SIZE; }

int dir_is_valid(const xrbt_tree_t*, const uint8_t* b) {
  return md::get_be16(b, 0) == XRBT_SIG && md::get_be16(b, 2) == XRBT_TYPE_DIR;
}

void* dir_new_data_block(xrbt_cursor_t* c, uint64_t* blockno, int* error) {
  return xrbt_d_new_data_block(c, blockno, error);
}

int xrbt_create_first_dir_block(xrbt_cursor_t* c) { return xrbt_d_create_first(c); }

int dir_insert_record(xrbt_cursor_t* c, const void* record, const char* name, int namelen) {
  if (namelen < 0 || namelen > XRBT_DIR_NAME_MAX) return -1;
  return xrbt_d_insert(c, L, c->xrbtf_key, record, name, namelen);
}

int dir_data_split(xrbt_cursor_t* c, int level, uint64_t* sep, uint64_t* first,
                   uint64_t* newblk) {
  return xrbt_d_split(c, L, level, sep, first, newblk);
}

// Name bytes of entry i (after the record part) and their length by the
// stored-name rule; false for a record that is too short or too long.
bool entry_name(const uint8_t* b, int i, uint32_t rs, const uint8_t** name, int* len) {
  uint32_t reclen = xrbt_d_len(L, b, i);
  if (reclen < rs || reclen > rs + XRBT_DIR_NAME_MAX) return false;
  *name = b + xrbt_d_off(L, b, i) + rs;
  *len = xrbt_dir_name_len(static_cast<int>(reclen), static_cast<int>(rs), *name);
  return true;
}

// UTF-8 case-insensitive equality of two names of n bytes. Both are copied
// into terminated buffers with room to spare, so a sequence cut at the end
// of a name is never read past.
bool equal_nocase(const uint8_t* a, const char* b, int n) {
  char x[XRBT_DIR_NAME_MAX + 8] = {};
  char y[XRBT_DIR_NAME_MAX + 8] = {};
  std::memcpy(x, a, static_cast<size_t>(n));
  std::memcpy(y, b, static_cast<size_t>(n));
  return utf8_strncasecmp(x, y, n) == 0;
}

int dir_lookup_record(xrbt_cursor_t* c, uint8_t* b, uint64_t key, char* name, int namelen,
                      void* record) {
  const int n = xrbt_d_ents(L, b);
  if (n == 0 || namelen < 0 || namelen > XRBT_DIR_NAME_MAX) return -1;
  const uint32_t hash = static_cast<uint32_t>(key);
  const uint32_t rs = c->tree->record_size;
  int lo = 0, hi = n - 1, at = -1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    uint32_t k = static_cast<uint32_t>(xrbt_d_key(L, b, mid));
    if (k == hash) {
      at = mid;
      break;
    }
    if (k < hash)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  if (at < 0) return -1;
  while (at > 0 && static_cast<uint32_t>(xrbt_d_key(L, b, at - 1)) == hash) --at;
  const bool nocase = (c->lookup_flags & XRBT_LOOKUP_CASE) != 0;
  for (int i = at; i < n && static_cast<uint32_t>(xrbt_d_key(L, b, i)) == hash; ++i) {
    const uint8_t* stored;
    int len;
    if (!entry_name(b, i, rs, &stored, &len) || len != namelen) continue;
    // An empty name (which the caller may pass as a null pointer) equals
    // the empty stored name.
    bool eq = len == 0 || (nocase ? equal_nocase(stored, name, len)
                                  : std::strncmp(reinterpret_cast<const char*>(stored), name,
                                                 static_cast<size_t>(len)) == 0);
    if (!eq) continue;
    if (nocase && (c->lookup_flags & XRBT_LOOKUP_COPY) && len > 0)
      std::memcpy(name, stored, static_cast<size_t>(len));
    c->record_index = i;
    if (rs != 0) std::memcpy(record, b + xrbt_d_off(L, b, i), rs);
    return 0;
  }
  return -1;
}

int dir_data_scan(const xrbt_tree_t* tree, const uint8_t* b, int* position, void* name_out,
                  void* record) {
  if (!dir_is_valid(tree, b)) return -1;
  const int n = xrbt_d_ents(L, b);
  if (*position < 0 || *position >= n) return 0;
  const int i = *position;
  const uint32_t rs = tree->record_size;
  const uint32_t reclen = xrbt_d_len(L, b, i);
  if (reclen < rs || reclen > rs + XRBT_DIR_NAME_MAX) return -1;
  const uint8_t* rec = b + xrbt_d_off(L, b, i);
  if (rs != 0) std::memcpy(record, rec, rs);
  const uint32_t namebytes = reclen - rs;
  char* out = static_cast<char*>(name_out);
  if (namebytes > 0) std::memcpy(out, rec + rs, namebytes);
  out[namebytes] = 0;
  ++*position;
  return static_cast<int>(rs + namebytes + 1);
}

void dir_remove_record(xrbt_cursor_t* c) {
  if (!xrbt_d_index_ok(c, L)) return;
  xrbt_d_remove(c, L);
}

void dir_update_record(xrbt_cursor_t* c, const void* record) {
  if (!xrbt_d_index_ok(c, L)) return;
  xrbt_level_t* lv = &c->xrbtf_hist[c->level];
  uint8_t* b = lv->xrbth_pbuff;
  int i = c->record_index;
  lv->flags |= XRBT_LF_CHANGED;
  c->record_index = -1;
  // The record part only; the name stays.
  if (c->tree->record_size != 0)
    std::memcpy(b + xrbt_d_off(L, b, i), record, c->tree->record_size);
}

}  // namespace

const xrbt_dataops_t xrbt_dir_dataops = {
    dir_entry_size,  dir_is_valid,       xrbt_create_first_dir_block, dir_insert_record,
    dir_data_split,  dir_new_data_block, dir_lookup_record,           dir_data_scan,
    dir_remove_record, dir_update_record,
};

int xrbt_dir_name_len(int reclen, int record_size, const uint8_t* name) {
  int l = reclen - record_size;
  if (l > 2 && name[l - 2] == 0) l -= 2;
  return l;
}

int xrbt_dir_get_key(const xrbt_tree_t* tree, const uint8_t* b, int index,
                     xrbt_dir_keyinfo_t* out) {
  // Callers read the keys of one block one index at a time: a whole-block
  // check per call would make that quadratic in the block size. What the
  // caller relies on is checked here for the one entry: its key entry lies
  // in the key array inside the block, and its record lies between the key
  // array and the block's end with a sound length.
  if (tree == nullptr || b == nullptr || tree->bsize < XRBTDD_HDR_SIZE || !dir_is_valid(tree, b))
    return -1;
  const int n = xrbt_d_ents(L, b);
  const uint64_t keys_end = XRBTDD_HDR_SIZE + uint64_t{XRBTDDK_SIZE} * static_cast<uint64_t>(n);
  if (index < 0 || index >= n || keys_end > tree->bsize) return -1;
  xrbt_dir_key_t k = xrbt_dir_key_get(b, index);
  if (k.len < tree->record_size || k.len > tree->record_size + XRBT_DIR_NAME_MAX) return -1;
  if (k.base < keys_end || uint64_t{k.base} + k.len > tree->bsize) return -1;
  out->hash = k.hash;
  out->base = k.base;
  out->len = k.len;
  return 0;
}

int xrbt_readdir_record(xrbt_cursor_t* c, const uint8_t* b, uint32_t key, const char* keyname,
                        uint32_t, void* out, uint32_t* first_key, uint32_t* last_key, int* hit,
                        int* copied, int* resume_at) {
  const int n = xrbt_d_ents(L, b);
  *hit = 0;
  if (n == 0) return -1;
  const uint32_t rs = c->tree->record_size;
  auto hash = [&](int i) { return static_cast<uint32_t>(xrbt_d_key(L, b, i)); };
  int lo = 0, hi = n - 1, at = -1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    if (hash(mid) == key) {
      at = mid;
      break;
    }
    if (hash(mid) < key)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  int pos;
  bool matched = false;
  if (at >= 0) {
    *hit = 1;
    while (at > 0 && hash(at - 1) == key) --at;
    if (keyname == nullptr) {
      pos = at;
      matched = true;
    } else {
      const size_t want = std::strlen(keyname);
      pos = at;
      for (;;) {
        const uint8_t* name;
        int len;
        if (entry_name(b, pos, rs, &name, &len) && static_cast<size_t>(len) == want &&
            std::memcmp(name, keyname, want) == 0) {
          matched = true;
          break;
        }
        if (pos + 1 >= n) break;  // ran past the block: position is the last entry
        if (hash(pos + 1) != key) {
          // The name has gone and a larger key follows in this block.
          return -2;
        }
        ++pos;
      }
    }
  } else {
    pos = 0;
    while (pos < n && hash(pos) <= key) ++pos;
    if (pos == n) return -1;
  }
  if (!matched && hash(pos) <= key) return -1;  // the hash goes on in the next block
  if (resume_at != nullptr) *resume_at = -1;
  if (c->tree->bsize <= static_cast<uint32_t>(XRBT_READDIR_COPY)) {
    std::memcpy(out, b, c->tree->bsize);
    *copied = static_cast<int>(c->tree->bsize);
    *first_key = hash(0);
    *last_key = hash(n - 1);
    return 0;
  }
  // A larger block does not fit the caller's buffer as it stands: its
  // records lie anywhere up to its end. The image is a directory block of
  // XRBT_READDIR_COPY bytes holding, re-packed, the entries from the
  // position on that fit; the entries it could not take are resumed from
  // inside this block. An entry takes at most 8 + 266 bytes, so the image
  // always takes at least one.
  uint8_t* img = static_cast<uint8_t*>(out);
  const uint32_t size = XRBT_READDIR_COPY;
  std::memset(img, 0, size);
  std::memcpy(img, b, XRBTDD_HDR_SIZE);
  uint32_t brk = size;
  int k = 0;
  int i = pos;
  for (; i < n; ++i) {
    const uint32_t len = xrbt_d_len(L, b, i);
    const uint32_t keys_end = XRBTDD_HDR_SIZE + XRBTDDK_SIZE * static_cast<uint32_t>(k + 1);
    if (len > brk || brk - len < keys_end) break;
    brk -= len;
    std::memcpy(img + brk, b + xrbt_d_off(L, b, i), len);
    xrbt_d_set_entry(L, img, k, xrbt_d_key(L, b, i), brk, len);
    ++k;
  }
  const uint32_t brkbase = XRBTDD_HDR_SIZE + XRBTDDK_SIZE * static_cast<uint32_t>(k);
  xrbt_d_set_ents(L, img, k);
  xrbt_d_set_brkbase(L, img, brkbase);
  xrbt_d_set_brksize(L, img, brk - brkbase);
  xrbt_d_set_firsthole(L, img, 0);
  xrbt_d_set_freebytes(L, img, brk - brkbase);
  if (i < n && resume_at != nullptr) *resume_at = i;
  *copied = static_cast<int>(size);
  *first_key = hash(pos);
  *last_key = hash(i - 1);
  return 0;
}

void xrbt_readdir_record_set_next(const xrbt_tree_t* tree, const uint8_t* b, uint32_t* next_key,
                                  int* next_namelen, char* next_name, uint32_t last_key,
                                  uint32_t* flags, uint32_t record_size, int from) {
  const int n = xrbt_d_ents(L, b);
  if (from < 0 || from >= n) {
    *next_key = 1;
    *next_namelen = 0;
    return;
  }
  const uint32_t k0 = static_cast<uint32_t>(xrbt_d_key(L, b, from));
  *next_key = k0;
  if (k0 == last_key)
    *flags |= XRBT_RD_LASTKEY;
  else if (n > from + 1 && static_cast<uint32_t>(xrbt_d_key(L, b, from + 1)) == k0)
    *flags |= XRBT_RD_SHARED;
  const uint8_t* name;
  int len;
  if (!entry_name(b, from, record_size, &name, &len)) len = 0;
  if (next_name != nullptr) {
    if (len > 0) std::memcpy(next_name, name, static_cast<size_t>(len));
    next_name[len] = 0;
  }
  *next_namelen = len;
}
