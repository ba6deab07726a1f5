// Data-block operations of pb trees: 64-bit keys and fixed records (the
// free-inode list is one). The table xrbt_pb_dataops; space management is
// the shared code of xrbt_datablk.cpp. Works on blocks the cursor holds.
#include <cstring>

#include "metadata/btree/xrbt_priv.h"
#include "winsim/status.h"

namespace {

const xrbt_dlayout_t& L = xrbt_pb_layout;

int pb_entry_size() { return XRBTPBK_SIZE; }

int pb_is_valid(const xrbt_tree_t*, const uint8_t* b) {
  return md::get_be16(b, 0) == XRBT_SIG && md::get_be16(b, 2) == XRBT_TYPE_PB;
}

void* pb_new_data_block(xrbt_cursor_t* c, uint64_t* blockno, int* error) {
  return xrbt_d_new_data_block(c, blockno, error);
}

int xrbt_create_first_pb_block(xrbt_cursor_t* c) { return xrbt_d_create_first(c); }

}  // namespace

namespace {

int pb_insert_record(xrbt_cursor_t* c, const void* record, const char*, int namelen) {
  // The name is not stored; its length counts in the record length.
  return xrbt_d_insert(c, L, c->xrbtf_key, record, nullptr, namelen);
}

int pb_data_split(xrbt_cursor_t* c, int level, uint64_t* sep, uint64_t* first, uint64_t* newblk) {
  return xrbt_d_split(c, L, level, sep, first, newblk);
}

int pb_lookup_record(xrbt_cursor_t* c, uint8_t* b, uint64_t key, char*, int, void* record) {
  int n = xrbt_d_ents(L, b);
  if (n == 0) return -1;
  // Bisection that ends on the last entry probed.
  int lo = 0, hi = n - 1, mid = 0;
  while (lo <= hi) {
    mid = (lo + hi) / 2;
    uint64_t k = xrbt_d_key(L, b, mid);
    if (k == key) break;
    if (k < key)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  uint64_t k = xrbt_d_key(L, b, mid);
  if ((c->lookup_flags & XRBT_LOOKUP_NEXT) == 0) {
    if (k != key) return -1;
  } else {
    // Next key: the first entry above the key asked for. Equal keys stand
    // in a row and the bisection may end anywhere in it, so the whole row
    // is passed, not just one entry.
    while (k <= c->start_key && k <= key) {
      if (++mid >= n) return -1;
      k = xrbt_d_key(L, b, mid);
    }
  }
  c->record_index = mid;
  c->xrbtf_key = xrbt_d_key(L, b, mid);
  const uint32_t rs = c->tree->record_size;
  if (rs != 0) std::memcpy(record, b + xrbt_d_off(L, b, mid), rs);
  return 0;
}

int pb_data_scan(const xrbt_tree_t* tree, const uint8_t* b, int* position, void* key_out,
                 void* record) {
  // Callers scan blocks they have checked; anything else ends the scan.
  if (!pb_is_valid(tree, b)) return -1;
  int n = xrbt_d_ents(L, b);
  if (*position < 0 || *position >= n) return 0;
  int i = (*position)++;
  uint64_t k = xrbt_d_key(L, b, i);
  std::memcpy(key_out, &k, 8);
  if (tree->record_size != 0) std::memcpy(record, b + xrbt_d_off(L, b, i), tree->record_size);
  return static_cast<int>(8 + xrbt_d_len(L, b, i));
}

bool key_matches(xrbt_cursor_t* c) {
  const uint8_t* b = c->xrbtf_hist[c->level].xrbth_pbuff;
  return XRBT_ASSERT(c->xrbtf_key == xrbt_d_key(L, b, c->record_index));
}

void pb_remove_record(xrbt_cursor_t* c) {
  if (!xrbt_d_index_ok(c, L) || !key_matches(c)) return;
  xrbt_d_remove(c, L);
}

void pb_update_record(xrbt_cursor_t* c, const void* record) {
  if (!xrbt_d_index_ok(c, L) || !key_matches(c)) return;
  xrbt_level_t* lv = &c->xrbtf_hist[c->level];
  uint8_t* b = lv->xrbth_pbuff;
  int i = c->record_index;
  lv->flags |= XRBT_LF_CHANGED;
  c->record_index = -1;
  // The caller's record is record-size bytes; that is what the insert stored.
  uint32_t n = xrbt_d_len(L, b, i);
  if (n > c->tree->record_size) n = c->tree->record_size;
  if (n != 0) std::memcpy(b + xrbt_d_off(L, b, i), record, n);
}

}  // namespace

const xrbt_dataops_t xrbt_pb_dataops = {
    pb_entry_size,   pb_is_valid,      xrbt_create_first_pb_block, pb_insert_record,
    pb_data_split,   pb_new_data_block, pb_lookup_record,        pb_data_scan,
    pb_remove_record, pb_update_record,
};
