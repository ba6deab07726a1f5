// Restore-journal file format: header, item header and record codecs, the
// checking item walker and the in-core item blocks.
#include "metadata/restorejournal/rj_format.h"

#include <cstring>

#include "common/base/alloc.h"
#include "common/base/log.h"
#include "metadata/inode/binodecnv.h"
#include "metadata/inode/binodecnv_bytes.h"
#include "metadata/restorejournal/restorejournal.h"

using md::get_be32;
using md::get_be64;
using md::put_be32;
using md::put_be64;

namespace {
// A text field: at most size - 1 bytes of text, zero-filled behind it.
void put_text(uint8_t* out, size_t off, const char* text, size_t size) {
  // The whole field is zeroed first, then at most size - 1 bytes of text are copied, so the last
  // byte is always zero. Example: size 32 and a 40-character text gives 31 copied bytes and one
  // terminating zero.
  std::memset(out + off, 0, size);
  size_t n = strnlen(text, size - 1);
  std::memcpy(out + off, text, n);
}
// All size bytes of the field are copied, including whatever follows the first zero, before the
// last byte is forced to zero.
void get_text(const uint8_t* in, size_t off, char* text, size_t size) {
  std::memcpy(text, in + off, size);
  text[size - 1] = '\0';  // a field that fills its room is cut to stay terminated
}
}  // namespace

// The output is zeroed first, so bytes between fields and the unused tails of the text fields are
// written as zero.
void rj_header_encode(const rj_header_t* in, uint8_t out[RJ_HEADER_SIZE]) {
  std::memset(out, 0, RJ_HEADER_SIZE);
  put_be32(out, RJH_MAGIC_OFF, in->rjh_magic);
  put_be32(out, RJH_DUMP_SEQNO_OFF, in->rjh_dump_seqno);
  put_be32(out, RJH_SEQNO_OFF, in->rjh_seqno);
  put_be32(out, RJH_FLAGS_OFF, in->rjh_flags);
  put_text(out, RJH_FSNAME_OFF, in->rjh_fsname, RJH_FSNAME_SIZE);
  put_be64(out, RJH_EPOCH_OFF, in->rjh_epoch);
  put_text(out, RJH_TEXT_OFF, in->rjh_text, RJH_TEXT_SIZE);
  put_text(out, RJH_CTIME_OFF, in->rjh_ctime, RJH_CTIME_SIZE);
  put_be32(out, RJH_MAJOR_OFF, in->rjh_major);
  put_be32(out, RJH_MINOR_OFF, in->rjh_minor);
}

// The in-core header starts from zero; each field is then read from its fixed offset and turned
// into host order.
void rj_header_decode(const uint8_t in[RJ_HEADER_SIZE], rj_header_t* out) {
  std::memset(out, 0, sizeof *out);
  out->rjh_magic = get_be32(in, RJH_MAGIC_OFF);
  out->rjh_dump_seqno = get_be32(in, RJH_DUMP_SEQNO_OFF);
  out->rjh_seqno = get_be32(in, RJH_SEQNO_OFF);
  out->rjh_flags = get_be32(in, RJH_FLAGS_OFF);
  get_text(in, RJH_FSNAME_OFF, out->rjh_fsname, RJH_FSNAME_SIZE);
  out->rjh_epoch = get_be64(in, RJH_EPOCH_OFF);
  get_text(in, RJH_TEXT_OFF, out->rjh_text, RJH_TEXT_SIZE);
  get_text(in, RJH_CTIME_OFF, out->rjh_ctime, RJH_CTIME_SIZE);
  out->rjh_major = get_be32(in, RJH_MAJOR_OFF);
  out->rjh_minor = get_be32(in, RJH_MINOR_OFF);
}

// The five fields are written at their fixed offsets, covering all 24 bytes, so the output needs
// no clearing first.
void rj_item_hdr_encode(const rj_item_t* in, uint8_t out[RJ_ITEM_HDR_SIZE]) {
  put_be32(out, RJI_MAGIC_OFF, in->magic);
  put_be32(out, RJI_TYPE_OFF, in->type);
  put_be64(out, RJI_LSN_OFF, in->lsn);
  put_be32(out, RJI_LENGTH_OFF, in->length);
  put_be32(out, RJI_MAGIC2_OFF, in->magic2);
}

void rj_item_hdr_decode(const uint8_t in[RJ_ITEM_HDR_SIZE], rj_item_t* out) {
  out->magic = get_be32(in, RJI_MAGIC_OFF);
  out->type = get_be32(in, RJI_TYPE_OFF);
  out->lsn = get_be64(in, RJI_LSN_OFF);
  out->length = get_be32(in, RJI_LENGTH_OFF);
  out->magic2 = get_be32(in, RJI_MAGIC2_OFF);
}

// Inode item types are the contiguous range 1..9.
int rj_item_type_is_inode(uint32_t type) { return type >= RJ_CHILD_INODE && type <= RJ_WOPEN_INODE; }

// Operation types run from 11 to 26; 19 has no enumerator and is excluded, so a file carrying it
// is rejected as corrupt.
int rj_item_type_known(uint32_t type) {
  return rj_item_type_is_inode(type) ||
         (type >= RJ_CREATE && type <= RJ_WOPEN_CREATE && type != 19);
}

// ---- Record encoders ----

uint32_t rj_link_rec_size(uint32_t name_length) { return RJ_LINK_REC_FIXED + name_length + 1; }
// Unlike a link record, a rename record has no spare byte: the two names follow the fixed part
// back to back.
uint32_t rj_rename_rec_size(uint32_t from_length, uint32_t to_length) {
  return RJ_RENAME_REC_FIXED + from_length + to_length;
}

// 16-byte record header: cookie, checksum, then four zero bytes; the image follows at
// RJ_INODE_REC_HDR.
void rj_encode_inode_rec(uint8_t* out, uint64_t cookie, uint32_t attr_cksum, const void* image,
                         uint32_t image_length) {
  put_be64(out, 0, cookie);
  put_be32(out, 8, attr_cksum);
  put_be32(out, 12, 0);
  if (image_length) std::memcpy(out + RJ_INODE_REC_HDR, image, image_length);
}

void rj_encode_link_rec(uint8_t* out, uint64_t parent, uint64_t child, uint32_t link_arg,
                        const void* name, uint32_t name_length) {
  put_be64(out, 0, parent);
  put_be64(out, 8, child);
  put_be32(out, 16, name_length);
  put_be32(out, 20, link_arg);
  if (name_length) std::memcpy(out + RJ_LINK_REC_FIXED, name, name_length);
  // The spare byte after the name is written as zero, so the name is terminated in the record even
  // though decoders hand back a length.
  out[RJ_LINK_REC_FIXED + name_length] = 0;
}

void rj_encode_rename_rec(uint8_t* out, uint64_t from_parent, uint64_t to_parent,
                          uint64_t from_child, uint64_t to_child, const void* from_name,
                          uint32_t from_length, const void* to_name, uint32_t to_length) {
  put_be64(out, 0, from_parent);
  put_be64(out, 8, to_parent);
  put_be64(out, 16, from_child);
  put_be64(out, 24, to_child);
  put_be32(out, 32, from_length);
  put_be32(out, 36, to_length);
  // The from-name comes first and the to-name right after it, neither terminated; the decoder
  // finds the split from the two stored lengths.
  if (from_length) std::memcpy(out + RJ_RENAME_REC_FIXED, from_name, from_length);
  if (to_length) std::memcpy(out + RJ_RENAME_REC_FIXED + from_length, to_name, to_length);
}

void rj_encode_cookie_rec(uint8_t* out, uint64_t cookie) { put_be64(out, 0, cookie); }

// Fixed part of 32 bytes: two cookies, the key, the data length and four zero bytes, then the
// data.
void rj_encode_ntsec_rec(uint8_t* out, uint64_t idx_cookie, uint64_t dat_cookie, uint64_t key,
                         const void* data, uint32_t length) {
  put_be64(out, 0, idx_cookie);
  put_be64(out, 8, dat_cookie);
  put_be64(out, 16, key);
  put_be32(out, 24, length);
  put_be32(out, 28, 0);
  if (length) std::memcpy(out + RJ_NTSEC_REC_FIXED, data, length);
}

void rj_encode_quota_rec(uint8_t* out, uint64_t quota_cookie, uint64_t value,
                         const rj_quota_src_t* quota) {
  put_be64(out, 0, quota_cookie);
  put_be64(out, 8, value);
  // Numeric fields are stored big-endian at offsets 16..47; the 72-byte rest is copied as raw
  // bytes, giving 48 + 72 = RJ_QUOTA_REC_SIZE.
  for (int i = 0; i < 3; ++i) put_be64(out, 16 + 8 * i, quota->q64[i]);
  put_be32(out, 40, quota->q32[0]);
  put_be32(out, 44, quota->q32[1]);
  std::memcpy(out + 48, quota->rest, sizeof quota->rest);
}

void rj_encode_iddb_rec(uint8_t* out, uint64_t iddb_cookie, uint64_t value, const void* strsid,
                        uint32_t strsid_length) {
  put_be64(out, 0, iddb_cookie);
  put_be64(out, 8, value);
  put_be32(out, 16, strsid_length);
  put_be32(out, 20, 0);
  if (strsid_length) std::memcpy(out + RJ_IDDB_REC_FIXED, strsid, strsid_length);
}

// The item type is repeated inside the record; rj_item_check rejects the item when the two differ.
void rj_encode_meta_rec(uint8_t* out, uint64_t cookie, uint32_t type) {
  put_be64(out, 0, cookie);
  put_be32(out, 8, type);
  put_be32(out, 12, 0);
}

// ---- Record decoders: exact sizes, lengths within limits ----

int rj_decode_inode_rec(const uint8_t* data, uint32_t length, rj_inode_rec_t* out) {
  // A record of only the 16-byte header is rejected, so an image is at least one byte.
  if (length <= RJ_INODE_REC_HDR) return RJ_EBADREC;
  uint32_t image = length - RJ_INODE_REC_HDR;
  // With binodeblksize set, the image must match it exactly; with it zero, any length
  // 1..RJ_MAX_INODE_IMAGE passes.
  if (binodeblksize ? image != binodeblksize : image > RJ_MAX_INODE_IMAGE) return RJ_EBADREC;
  out->inode_cookie = get_be64(data, 0);
  out->attr_cksum = get_be32(data, 8);
  out->image_length = image;
  out->image = data + RJ_INODE_REC_HDR;
  return 0;
}

int rj_decode_link_rec(const uint8_t* data, uint32_t length, rj_link_rec_t* out) {
  // The smallest valid record is the fixed part, a one-byte name and the spare byte, 26 bytes.
  if (length < RJ_LINK_REC_FIXED + 2) return RJ_EBADREC;
  uint32_t n = get_be32(data, 16);
  // The stored length must match the record size exactly. Example: n = 5 requires length 24 + 5 +
  // 1 = 30; 29 or 31 is rejected.
  if (n == 0 || n > XRFSMAXNAMLEN || length != rj_link_rec_size(n)) return RJ_EBADREC;
  out->parent_cookie = get_be64(data, 0);
  out->child_cookie = get_be64(data, 8);
  out->name_length = n;
  out->link_arg = get_be32(data, 20);
  out->name = data + RJ_LINK_REC_FIXED;
  return 0;
}

int rj_decode_rename_rec(const uint8_t* data, uint32_t length, rj_rename_rec_t* out) {
  if (length < RJ_RENAME_REC_FIXED) return RJ_EBADREC;
  uint32_t m = get_be32(data, 32), n = get_be32(data, 36);
  // Either name may be empty here, but each is capped at XRFSMAXNAMLEN and their sum must account
  // for every byte after the fixed part.
  if (m > XRFSMAXNAMLEN || n > XRFSMAXNAMLEN || length != rj_rename_rec_size(m, n))
    return RJ_EBADREC;
  out->from_parent_cookie = get_be64(data, 0);
  out->to_parent_cookie = get_be64(data, 8);
  out->from_child_cookie = get_be64(data, 16);
  out->to_child_cookie = get_be64(data, 24);
  out->from_name_length = m;
  out->to_name_length = n;
  out->from_name = data + RJ_RENAME_REC_FIXED;
  out->to_name = data + RJ_RENAME_REC_FIXED + m;
  return 0;
}

int rj_decode_cookie_rec(const uint8_t* data, uint32_t length, uint64_t* cookie) {
  // A setattr or allocspace record is exactly one cookie, eight bytes.
  if (length != RJ_COOKIE_REC_SIZE) return RJ_EBADREC;
  *cookie = get_be64(data, 0);
  return 0;
}

int rj_decode_ntsec_rec(const uint8_t* data, uint32_t length, rj_ntsec_rec_t* out) {
  if (length < RJ_NTSEC_REC_FIXED) return RJ_EBADREC;
  uint32_t n = get_be32(data, 24);
  // The data length is capped at RJ_MAX_NTSEC_DATA before it is compared with the record size, so
  // a length read from disk cannot point past the record.
  if (n > RJ_MAX_NTSEC_DATA || length != RJ_NTSEC_REC_FIXED + n) return RJ_EBADREC;
  out->ntsec_idx_cookie = get_be64(data, 0);
  out->ntsec_dat_cookie = get_be64(data, 8);
  out->key = get_be64(data, 16);
  out->length = n;
  out->data = data + RJ_NTSEC_REC_FIXED;
  return 0;
}

int rj_decode_quota_rec(const uint8_t* data, uint32_t length, rj_quota_rec_t* out) {
  if (length != RJ_QUOTA_REC_SIZE) return RJ_EBADREC;
  out->quota_cookie = get_be64(data, 0);
  out->value = get_be64(data, 8);
  for (int i = 0; i < 3; ++i) out->quota.q64[i] = get_be64(data, 16 + 8 * i);
  out->quota.q32[0] = get_be32(data, 40);
  out->quota.q32[1] = get_be32(data, 44);
  std::memcpy(out->quota.rest, data + 48, sizeof out->quota.rest);
  return 0;
}

int rj_decode_iddb_rec(const uint8_t* data, uint32_t length, rj_iddb_rec_t* out) {
  if (length < RJ_IDDB_REC_FIXED) return RJ_EBADREC;
  uint32_t n = get_be32(data, 16);
  // The string length is capped at XRFSMAXNAMLEN and must fill the record exactly.
  if (n > XRFSMAXNAMLEN || length != RJ_IDDB_REC_FIXED + n) return RJ_EBADREC;
  out->iddb_cookie = get_be64(data, 0);
  out->value = get_be64(data, 8);
  out->strsid_length = n;
  out->strsid = data + RJ_IDDB_REC_FIXED;
  return 0;
}

int rj_decode_meta_rec(const uint8_t* data, uint32_t length, rj_meta_rec_t* out) {
  if (length != RJ_META_REC_SIZE) return RJ_EBADREC;
  out->cookie = get_be64(data, 0);
  out->type = get_be32(data, 8);
  return 0;
}

// Each case decodes into a local record that is then discarded; only the result code matters, and
// the caller's bytes are not changed.
int rj_item_check(const rj_item_t* hdr, const uint8_t* data) {
  uint32_t t = hdr->type, n = hdr->length;
  if (rj_item_type_is_inode(t)) {
    rj_inode_rec_t r;
    return rj_decode_inode_rec(data, n, &r);
  }
  switch (t) {
    case RJ_CREATE:
    case RJ_REMOVE:
    case RJ_LINK:
    case RJ_SYMLINK: {
      rj_link_rec_t r;
      return rj_decode_link_rec(data, n, &r);
    }
    case RJ_RENAME: {
      rj_rename_rec_t r;
      return rj_decode_rename_rec(data, n, &r);
    }
    case RJ_SETATTR:
    case RJ_ALLOCSPACE: {
      uint64_t c;
      return rj_decode_cookie_rec(data, n, &c);
    }
    case RJ_NTSEC: {
      rj_ntsec_rec_t r;
      return rj_decode_ntsec_rec(data, n, &r);
    }
    case RJ_QUOTA: {
      rj_quota_rec_t r;
      return rj_decode_quota_rec(data, n, &r);
    }
    case RJ_IDDB: {
      rj_iddb_rec_t r;
      return rj_decode_iddb_rec(data, n, &r);
    }
    case RJ_NTSEC_IDX_CREATE:
    case RJ_NTSEC_DAT_CREATE:
    case RJ_QUOTA_CREATE:
    case RJ_IDDB_CREATE:
    case RJ_WOPEN_CREATE: {
      rj_meta_rec_t r;
      if (rj_decode_meta_rec(data, n, &r) != 0) return RJ_EBADREC;
      // Beyond the size check, the type stored in the record must equal the item's own type.
      return r.type == t ? 0 : RJ_EBADREC;
    }
    default:
      // Any type without a case, including unknown ones, is a bad record.
      return RJ_EBADREC;
  }
}

int rj_next_item(const uint8_t* bytes, size_t length, size_t* off, rj_item_t* hdr,
                 const uint8_t** data) {
  size_t at = *off;
  // An offset at or beyond the end means a clean end, not a torn item.
  if (at >= length) return RJ_NEXT_END;
  size_t left = length - at;
  // The magic words are checked as soon as their bytes are there, so a bad
  // item is told apart from a torn one whenever the bytes allow.
  if (left >= 4 && get_be32(bytes, at + RJI_MAGIC_OFF) != RJ_ITEM_MAGIC) return RJ_NEXT_CORRUPT;
  // Fewer than 24 bytes with a good magic, or fewer than 4 bytes at all, is treated as a torn
  // tail. Example: 3 bytes left returns RJ_NEXT_TORN without reading a magic.
  if (left < RJ_ITEM_HDR_SIZE) return RJ_NEXT_TORN;
  rj_item_t h;
  rj_item_hdr_decode(bytes + at, &h);
  // The length cap is checked before the data bytes are counted, so a huge stored length is
  // reported as corrupt rather than torn.
  if (h.magic2 != RJ_ITEM_MAGIC2 || h.length > RJ_MAX_ITEM_DATA || !rj_item_type_known(h.type))
    return RJ_NEXT_CORRUPT;
  // left is at least RJ_ITEM_HDR_SIZE here, so the subtraction cannot wrap.
  if (left - RJ_ITEM_HDR_SIZE < h.length) return RJ_NEXT_TORN;
  const uint8_t* d = bytes + at + RJ_ITEM_HDR_SIZE;
  // The record is checked only once all its bytes are present.
  if (rj_item_check(&h, d) != 0) return RJ_NEXT_CORRUPT;
  *hdr = h;
  *data = d;
  *off = at + RJ_ITEM_HDR_SIZE + h.length;
  // Only this path writes *hdr, *data and *off; every other result leaves the caller's offset
  // where it was.
  return RJ_NEXT_ITEM;
}

// ---- In-core items ----

uint32_t rj_item_type_of(const uint8_t* item) { return get_be32(item, RJI_TYPE_OFF); }
uint32_t rj_item_length_of(const uint8_t* item) { return get_be32(item, RJI_LENGTH_OFF); }
uint64_t rj_item_lsn_of(const uint8_t* item) { return get_be64(item, RJI_LSN_OFF); }
void rj_item_set_lsn(uint8_t* item, uint64_t lsn) { put_be64(item, RJI_LSN_OFF, lsn); }
// The length is read back from the encoded header, so this works on any item block made by
// RJ_item_new.
uint32_t RJ_item_bytes(const uint8_t* item) {
  return static_cast<uint32_t>(RJ_ITEM_HDR_SIZE) + rj_item_length_of(item);
}

// The header and data share one block of 24 + length bytes; the node only links it into a list.
rj_node_t* RJ_item_new(uint32_t type, const void* data, uint32_t length) {
  XR_ASSERT(length <= RJ_MAX_ITEM_DATA);
  auto* node = static_cast<rj_node_t*>(XR_ALLOC(sizeof(rj_node_t)));
  auto* item = static_cast<uint8_t*>(XR_ALLOC(RJ_ITEM_HDR_SIZE + length));
  if (!node || !item) {
    XR_FREE(node);
    XR_FREE(item);
    XR_PANIC("RJ_item_new failed to allocate memory.\n");
    return nullptr;
  }
  // The LSN starts as zero and is written in place later through rj_item_set_lsn.
  rj_item_t h{RJ_ITEM_MAGIC, type, 0, length, RJ_ITEM_MAGIC2};
  rj_item_hdr_encode(&h, item);
  if (length) std::memcpy(item + RJ_ITEM_HDR_SIZE, data, length);
  node->item = item;
  node->next = nullptr;
  return node;
}

// A null node is accepted and ignored; the node's item is freed together with it.
void rj_node_free(rj_node_t* node) {
  if (!node) return;
  XR_FREE(node->item);
  XR_FREE(node);
}

uint32_t RJ_item_size(uint32_t type, uint32_t n) {
  // While the restore journal is off, callers reserve nothing for its items.
  if (!RJ_enabled()) return 0;
  if (rj_item_type_is_inode(type)) return n + 4136;
  switch (type) {
    case RJ_CREATE:
    case RJ_REMOVE:
    case RJ_LINK:
    case RJ_SYMLINK:
    case RJ_IDDB:
      return n + 48;
    case RJ_RENAME:
      return n + 64;
    case RJ_SETATTR:
    case RJ_ALLOCSPACE:
      return n + 8;
    case RJ_NTSEC:
      return n + 56;
    case RJ_QUOTA:
      return n + 144;
    case RJ_NTSEC_IDX_CREATE:
    case RJ_NTSEC_DAT_CREATE:
    case RJ_QUOTA_CREATE:
    case RJ_IDDB_CREATE:
    case RJ_WOPEN_CREATE:
      return n + 40;
    default:
      // A type without a size here is a fatal error rather than a zero reservation.
      XR_PANIC("Bad restore journal type");
      return 0;
  }
}
