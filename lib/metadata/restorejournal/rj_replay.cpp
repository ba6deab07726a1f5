// Replay of restore-journal operations found by journal recovery: each item
// of a DR payload is checked, written again with the inode records it needs,
// and the walk ends at the first item that is not sound.
#include "metadata/restorejournal/rj_replay.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <functional>
#include <new>
#include <unordered_map>

#include "common/base/alloc.h"
#include "common/base/log.h"
#include "metadata/inode/binodecnv.h"
#include "metadata/inode/binodecnv_bytes.h"
#include "metadata/restorejournal/restorejournal.h"
#include "metadata/restorejournal/rj_int.h"

namespace {

// An inode record being replayed: its cookie (host order) and its bytes
// (16-byte record header and binodeblksize image bytes).
struct rj_inode_trans_t {
  uint64_t inode_cookie;
  uint8_t* bytes;
};

// The item being replayed: its header (host order) and its bytes (header
// with the transaction's lsn, then the data).
struct rj_replay_item_t {
  rj_item_t hdr;
  const uint8_t* bytes;
};

rj_inode_trans_t* RJ_inode_trans_alloc() {
  XR_ASSERT(binodeblksize != 0);
  auto* t = static_cast<rj_inode_trans_t*>(XR_ALLOC(sizeof(rj_inode_trans_t)));
  if (!t) return nullptr;
  t->inode_cookie = 0;
  t->bytes = static_cast<uint8_t*>(XR_ALLOC(RJ_INODE_REC_HDR + binodeblksize));
  if (!t->bytes) {
    XR_FREE(t);
    return nullptr;
  }
  std::memset(t->bytes, 0, RJ_INODE_REC_HDR + binodeblksize);
  return t;
}

void rj_inode_trans_free(rj_inode_trans_t* t) {
  if (!t) return;
  XR_FREE(t->bytes);
  XR_FREE(t);
}

// Loads the inode record of cookie; false when the image is missing (the
// restore journal is then off).
bool load_inode(rj_inode_trans_t* t, uint64_t cookie, const rj_jtrans_t* trans) {
  if (rj_find_inode(cookie, trans, t->bytes + RJ_INODE_REC_HDR) != 0) return false;
  t->inode_cookie = cookie;
  rj_encode_inode_rec(t->bytes, cookie, 0, nullptr, 0);
  return true;
}

int RJ_write_inode_record(uint32_t type, uint64_t lsn, const rj_inode_trans_t* rec) {
  XR_ASSERT((type == RJ_CHILD_INODE) || (type == RJ_PARENT_INODE) ||
            (type == RJ_PREVPARENT_INODE) || (type == RJ_PREVCHILD_INODE) ||
            (type == RJ_QUOTA_INODE) || (type == RJ_NTSEC_IDX_INODE) ||
            (type == RJ_NTSEC_DAT_INODE) || (type == RJ_IDDB_INODE));
  rj_item_t h{RJ_ITEM_MAGIC, type, lsn, binodeblksize + RJ_INODE_REC_HDR, RJ_ITEM_MAGIC2};
  uint8_t head[RJ_ITEM_HDR_SIZE];
  rj_item_hdr_encode(&h, head);
  if (RJ_write_raw(head, sizeof head) != 0) return -1;
  return RJ_write_raw(rec->bytes, binodeblksize + RJ_INODE_REC_HDR);
}

// Writes the item and then its inode records, all under
// restore_flusher_lock so they stay together in the file.
struct out_rec_t {
  uint32_t type;
  const rj_inode_trans_t* rec;
};
void write_item_with(const rj_replay_item_t* item, const out_rec_t* recs, int n) {
  mutex_lock(&restore_flusher_lock);
  int r = RJ_write_raw(item->bytes, RJ_ITEM_HDR_SIZE + item->hdr.length);
  for (int i = 0; i < n && r == 0; ++i) r = RJ_write_inode_record(recs[i].type, item->hdr.lsn, recs[i].rec);
  if (r == 0) rj_note_lsn(item->hdr.lsn);
  mutex_unlock(&restore_flusher_lock);
}

// Bytes of the temporary file written (g_written) and where the last
// transaction replayed whole ends in it (g_whole), with the highest LSN
// before that.
uint64_t g_written = 0;
uint64_t g_whole = 0;

// What this start's recovery said: where the journal goes on, and the LSNs
// of the transactions it replayed whose items the restore journal could not
// record (it was off, or went off during them).
bool g_next_known = false;
uint64_t g_next_lsn = 0;
uint64_t g_lost_first = 0, g_lost_last = 0;
bool g_lost = false;

void note_lost(uint64_t lsn) {
  if (!g_lost || lsn < g_lost_first) g_lost_first = lsn;
  if (!g_lost || lsn > g_lost_last) g_lost_last = lsn;
  g_lost = true;
}

// The replay stopped inside a transaction (the restore journal switched
// itself off: a full disk, a missing inode image, a corrupt item): the
// transactions replayed whole stay, synced; the part of the transaction
// after them goes, so that no operation is left without its inode records
// and no transaction is cut.
void abandon_replay() {
  if (RestoreJournalFd < 0 || !rj_temp_stamp(RestoreJournalFilePath)) return;
  if (ftruncate(RestoreJournalFd, off_t(g_whole)) != 0 || fsync(RestoreJournalFd) != 0) {
    char text[1280];
    xsnprintf(text, sizeof text, "Failed to cut %s to its whole transactions: %s.\n",
              RestoreJournalFilePath, strerror(errno));
    xr_msg_text(MSG_ERROR, text);
    return;
  }
  rj_step(RJ_STEP_SYNC, RestoreJournalFilePath, nullptr, RestoreJournalFd);
  char text[1280];
  xsnprintf(text, sizeof text,
            "Restore journal replay stopped: %s keeps the %" PRIu64
            " bytes of the transactions replayed whole.\n",
            RestoreJournalFilePath, g_whole);
  xr_msg_text(MSG_WARNING, text);
}

// A broken invariant whose text names the fields as the system's sources do.
#define RJ_CHECK(cond, text) \
  ((cond) ? (void)0 : (void)assert_fail("ASSERT failed ", (text), 1, XR_SOURCE_NAME, __LINE__))

void RJ_replay_link_trans(const rj_replay_item_t* item, const rj_link_rec_t* link,
                          const rj_inode_trans_t* parent_inode_trans,
                          const rj_inode_trans_t* child_inode_trans) {
  uint32_t t = item->hdr.type;
  RJ_CHECK(t == RJ_CREATE || t == RJ_REMOVE || t == RJ_LINK || t == RJ_SYMLINK,
           "(ntohl(item->type) == RJ_CREATE) || (ntohl(item->type) == RJ_REMOVE) || (ntohl(item->type) == RJ_LINK) || (ntohl(item->type) == RJ_SYMLINK)");
  XR_ASSERT(link->child_cookie == child_inode_trans->inode_cookie);
  XR_ASSERT(link->parent_cookie == parent_inode_trans->inode_cookie);
  RJ_trace("RJ_replay_link_trans: parent 0x%" PRIx64 " child 0x%" PRIx64 " name %.*s.\n",
           link->parent_cookie, link->child_cookie, static_cast<int>(link->name_length),
           reinterpret_cast<const char*>(link->name));
  out_rec_t recs[] = {{RJ_CHILD_INODE, child_inode_trans}, {RJ_PARENT_INODE, parent_inode_trans}};
  write_item_with(item, recs, 2);
}

void RJ_replay_inode_trans(const rj_replay_item_t* item, uint64_t cookie,
                           const rj_inode_trans_t* child_inode_trans) {
  uint32_t t = item->hdr.type;
  RJ_CHECK(t == RJ_SETATTR || t == RJ_ALLOCSPACE,
           "(ntohl(item->type) == RJ_SETATTR) || (ntohl(item->type) == RJ_ALLOCSPACE)");
  RJ_CHECK(cookie == child_inode_trans->inode_cookie,
           "inode->child_cookie == child_inode_trans->inode_cookie");
  RJ_trace("RJ_replay_inode_trans:  child 0x%" PRIx64, cookie);
  out_rec_t recs[] = {{RJ_CHILD_INODE, child_inode_trans}};
  write_item_with(item, recs, 1);
}

void RJ_replay_rename_trans(const rj_replay_item_t* item, const rj_rename_rec_t* rename,
                            const rj_inode_trans_t* from_parent, const rj_inode_trans_t* to_parent,
                            const rj_inode_trans_t* from_child, const rj_inode_trans_t* to_child) {
  RJ_CHECK(item->hdr.type == RJ_RENAME,
           "ntohl(item->type) == RJ_RENAME");
  RJ_trace("RJ_replay_rename_trans: from child 0x%" PRIx64 " to child 0x%" PRIx64
           "from parent 0x%" PRIx64 " to parent 0x%" PRIx64 " from name: %.*s, to name: %.*s.\n",
           rename->from_child_cookie, rename->to_child_cookie, rename->from_parent_cookie,
           rename->to_parent_cookie, static_cast<int>(rename->from_name_length),
           reinterpret_cast<const char*>(rename->from_name),
           static_cast<int>(rename->to_name_length),
           reinterpret_cast<const char*>(rename->to_name));
  out_rec_t recs[4];
  int n = 0;
  if (rename->from_child_cookie && from_child) recs[n++] = {RJ_PREVCHILD_INODE, from_child};
  if (rename->to_child_cookie && to_child) recs[n++] = {RJ_CHILD_INODE, to_child};
  recs[n++] = {RJ_PREVPARENT_INODE, from_parent};
  if (to_parent) recs[n++] = {RJ_PARENT_INODE, to_parent};
  write_item_with(item, recs, n);
}

void RJ_replay_quota_trans(const rj_replay_item_t* item, const rj_quota_rec_t* quota,
                           const rj_inode_trans_t* quota_inode_trans) {
  RJ_CHECK(item->hdr.type == RJ_QUOTA,
           "(ntohl(item->type) == RJ_QUOTA)");
  XR_ASSERT(quota->quota_cookie == quota_inode_trans->inode_cookie);
  RJ_trace("RJ_replay_quota_trans:  quota 0x%" PRIx64 "\n", quota->quota_cookie);
  out_rec_t recs[] = {{RJ_QUOTA_INODE, quota_inode_trans}};
  write_item_with(item, recs, 1);
}

void RJ_replay_iddb_trans(const rj_replay_item_t* item, const rj_iddb_rec_t* iddb,
                          const rj_inode_trans_t* iddb_inode_trans) {
  RJ_CHECK(item->hdr.type == RJ_IDDB,
           "(ntohl(item->type) == RJ_IDDB)");
  XR_ASSERT(iddb->iddb_cookie == iddb_inode_trans->inode_cookie);
  RJ_trace("RJ_replay_iddb_trans: iddb 0x%" PRIx64 "\n", iddb->iddb_cookie);
  out_rec_t recs[] = {{RJ_IDDB_INODE, iddb_inode_trans}};
  write_item_with(item, recs, 1);
}

void RJ_replay_ntsec_trans(const rj_replay_item_t* item, const rj_ntsec_rec_t* ntsec,
                           const rj_inode_trans_t* ntsec_idx_inode_trans) {
  RJ_CHECK(item->hdr.type == RJ_NTSEC,
           "(ntohl(item->type) == RJ_NTSEC)");
  XR_ASSERT(ntsec->ntsec_idx_cookie == ntsec_idx_inode_trans->inode_cookie);
  RJ_trace("RJ_replay_ntsec_trans:  ntsec idx inode 0x%" PRIx64 " ntsec dat inode 0x%" PRIx64 "\n",
           ntsec->ntsec_idx_cookie, ntsec->ntsec_dat_cookie);
  out_rec_t recs[] = {{RJ_NTSEC_IDX_INODE, ntsec_idx_inode_trans}};
  write_item_with(item, recs, 1);
}

void RJ_replay_meta_trans(const rj_replay_item_t* item, const rj_meta_rec_t* meta,
                          const rj_inode_trans_t* meta_inode_trans) {
  uint32_t t = item->hdr.type;
  RJ_CHECK(t == RJ_NTSEC_IDX_CREATE || t == RJ_NTSEC_DAT_CREATE || t == RJ_QUOTA_CREATE || t == RJ_IDDB_CREATE || t == RJ_WOPEN_CREATE,
           "(ntohl(item->type) == RJ_NTSEC_IDX_CREATE) || (ntohl(item->type) == RJ_NTSEC_DAT_CREATE) || (ntohl(item->type) == RJ_QUOTA_CREATE) || (ntohl(item->type) == RJ_IDDB_CREATE) || (ntohl(item->type) == RJ_WOPEN_CREATE)");
  XR_ASSERT(meta->cookie == meta_inode_trans->inode_cookie);
  RJ_trace("RJ_replay_meta_trans: meta inode 0x%" PRIx64 "\n", meta->cookie);
  uint32_t type = 0;
  switch (meta->type) {
    case RJ_NTSEC_IDX_CREATE:
      type = RJ_NTSEC_IDX_INODE;
      break;
    case RJ_NTSEC_DAT_CREATE:
      type = RJ_NTSEC_DAT_INODE;
      break;
    case RJ_QUOTA_CREATE:
      type = RJ_QUOTA_INODE;
      break;
    case RJ_IDDB_CREATE:
      type = RJ_IDDB_INODE;
      break;
    default:
      break;
  }
  if (!type) {
    mutex_lock(&restore_flusher_lock);
    RJ_write_raw(item->bytes, RJ_ITEM_HDR_SIZE + item->hdr.length);
    mutex_unlock(&restore_flusher_lock);
    RJ_report(1, "Bad meta trans type: %d", static_cast<int>(meta->type));
    return;
  }
  out_rec_t recs[] = {{type, meta_inode_trans}};
  write_item_with(item, recs, 1);
}

void corrupt() { RJ_report(1, "Corrupt restore journal entry, can't replay."); }

// Replays one checked item (its records loaded from trans).
void replay_item(const rj_replay_item_t* item, const rj_jtrans_t* trans) {
  const uint8_t* data = item->bytes + RJ_ITEM_HDR_SIZE;
  uint32_t len = item->hdr.length;
  switch (item->hdr.type) {
    case RJ_CREATE:
    case RJ_REMOVE:
    case RJ_LINK:
    case RJ_SYMLINK: {
      rj_link_rec_t link;
      if (rj_decode_link_rec(data, len, &link) != 0) return corrupt();
      rj_inode_trans_t* child_inode_transp = RJ_inode_trans_alloc();
      rj_inode_trans_t* parent_inode_transp = RJ_inode_trans_alloc();
      XR_ASSERT(child_inode_transp != NULL && parent_inode_transp != NULL);
      if (load_inode(child_inode_transp, link.child_cookie, trans) &&
          load_inode(parent_inode_transp, link.parent_cookie, trans))
        RJ_replay_link_trans(item, &link, parent_inode_transp, child_inode_transp);
      rj_inode_trans_free(child_inode_transp);
      rj_inode_trans_free(parent_inode_transp);
      return;
    }
    case RJ_RENAME: {
      rj_rename_rec_t rn;
      if (rj_decode_rename_rec(data, len, &rn) != 0) return corrupt();
      bool moved = rn.to_parent_cookie != 0 && rn.to_parent_cookie != rn.from_parent_cookie;
      rj_inode_trans_t* from_child_inode_transp = RJ_inode_trans_alloc();
      rj_inode_trans_t* from_parent_inode_transp = RJ_inode_trans_alloc();
      rj_inode_trans_t* to_child_inode_transp = rn.to_child_cookie ? RJ_inode_trans_alloc() : nullptr;
      rj_inode_trans_t* to_parent_inode_transp = moved ? RJ_inode_trans_alloc() : nullptr;
      XR_ASSERT(from_child_inode_transp != NULL && from_parent_inode_transp != NULL &&
                (!rn.to_child_cookie || to_child_inode_transp != NULL) &&
                (!moved || to_parent_inode_transp != NULL));
      bool ok = load_inode(from_child_inode_transp, rn.from_child_cookie, trans);
      if (ok && to_child_inode_transp)
        ok = load_inode(to_child_inode_transp, rn.to_child_cookie, trans);
      if (ok) ok = load_inode(from_parent_inode_transp, rn.from_parent_cookie, trans);
      if (ok && to_parent_inode_transp)
        ok = load_inode(to_parent_inode_transp, rn.to_parent_cookie, trans);
      if (ok)
        RJ_replay_rename_trans(item, &rn, from_parent_inode_transp, to_parent_inode_transp,
                               from_child_inode_transp, to_child_inode_transp);
      rj_inode_trans_free(from_child_inode_transp);
      rj_inode_trans_free(from_parent_inode_transp);
      rj_inode_trans_free(to_child_inode_transp);
      rj_inode_trans_free(to_parent_inode_transp);
      return;
    }
    case RJ_SETATTR:
    case RJ_ALLOCSPACE: {
      uint64_t cookie;
      if (rj_decode_cookie_rec(data, len, &cookie) != 0) return corrupt();
      rj_inode_trans_t* child_inode_transp = RJ_inode_trans_alloc();
      XR_ASSERT(child_inode_transp != NULL);
      if (load_inode(child_inode_transp, cookie, trans))
        RJ_replay_inode_trans(item, cookie, child_inode_transp);
      rj_inode_trans_free(child_inode_transp);
      return;
    }
    case RJ_NTSEC: {
      rj_ntsec_rec_t rec;
      if (rj_decode_ntsec_rec(data, len, &rec) != 0) return corrupt();
      rj_inode_trans_t* ntsec_idx_inode_transp = RJ_inode_trans_alloc();
      XR_ASSERT(ntsec_idx_inode_transp != NULL);
      if (load_inode(ntsec_idx_inode_transp, rec.ntsec_idx_cookie, trans))
        RJ_replay_ntsec_trans(item, &rec, ntsec_idx_inode_transp);
      rj_inode_trans_free(ntsec_idx_inode_transp);
      return;
    }
    case RJ_QUOTA: {
      rj_quota_rec_t rec;
      if (rj_decode_quota_rec(data, len, &rec) != 0) return corrupt();
      rj_inode_trans_t* quota_inode_transp = RJ_inode_trans_alloc();
      XR_ASSERT(quota_inode_transp != NULL);
      if (load_inode(quota_inode_transp, rec.quota_cookie, trans))
        RJ_replay_quota_trans(item, &rec, quota_inode_transp);
      rj_inode_trans_free(quota_inode_transp);
      return;
    }
    case RJ_NTSEC_IDX_CREATE:
    case RJ_NTSEC_DAT_CREATE:
    case RJ_QUOTA_CREATE:
    case RJ_IDDB_CREATE: {
      rj_meta_rec_t rec;
      if (rj_decode_meta_rec(data, len, &rec) != 0) return corrupt();
      rj_inode_trans_t* meta_inode_transp = RJ_inode_trans_alloc();
      XR_ASSERT(meta_inode_transp != NULL);
      if (load_inode(meta_inode_transp, rec.cookie, trans))
        RJ_replay_meta_trans(item, &rec, meta_inode_transp);
      rj_inode_trans_free(meta_inode_transp);
      return;
    }
    case RJ_IDDB: {
      rj_iddb_rec_t rec;
      if (rj_decode_iddb_rec(data, len, &rec) != 0) return corrupt();
      rj_inode_trans_t* iddb_inode_transp = RJ_inode_trans_alloc();
      XR_ASSERT(iddb_inode_transp != NULL);
      if (load_inode(iddb_inode_transp, rec.iddb_cookie, trans))
        RJ_replay_iddb_trans(item, &rec, iddb_inode_transp);
      rj_inode_trans_free(iddb_inode_transp);
      return;
    }
    default:
      return;  // not replayed (inode items, 19, 26 and unknown types)
  }
}

}  // namespace

void rj_replay_begin(uint64_t at) {
  g_written = g_whole = at;
}

void rj_replay_trans_end() {
  g_whole = g_written;
}

int RJ_write_raw(const void* bytes, uint32_t n) {
  if (!RJ_enabled()) return 0;
  ssize_t w;
  do {
    w = ::write(RestoreJournalFd, bytes, n);
  } while (w < 0 && errno == EINTR);
  // A full disk (or quota, or file-size limit) is a short write: the
  // restore journal goes off, the server goes on.
  if (w < 0 && errno != ENOSPC && errno != EDQUOT && errno != EFBIG)
    RJ_report(2, "Write to restore journal file %s failed: %s", RestoreJournalFilePath,
              strerror(errno));
  if (w < 0 || static_cast<uint32_t>(w) != n) {
    RJ_report(1, "Short write to %s.\n", RestoreJournalFilePath);
    return -1;
  }
  g_written += n;
  rj_step(RJ_STEP_WRITE, RestoreJournalFilePath, nullptr, RestoreJournalFd);
  return 0;
}

namespace {

// The place of an inode image: stripe group (its low 8 bits, as compared),
// file-system block and byte offset.
struct inode_place_t {
  uint64_t block;
  uint64_t sg_offset;  // sg << 32 | offset
  bool operator==(const inode_place_t& o) const {
    return block == o.block && sg_offset == o.sg_offset;
  }
};
struct inode_place_hash {
  size_t operator()(const inode_place_t& p) const {
    return std::hash<uint64_t>()(p.block * 0x9E3779B97F4A7C15ull ^ p.sg_offset);
  }
};
inode_place_t place_of(uint32_t sg, uint64_t block, uint32_t offset) {
  return {block, (uint64_t{sg & 0xff} << 32) | offset};
}
// An operation that supplies an inode image: an INODE operation whose
// payload holds a whole inode.
bool supplies_image(const rj_jop_t& op) {
  return op.type == RJ_JOP_INODE && op.data && op.len >= binodeblksize;
}

}  // namespace

struct rj_inode_index_t {
  std::unordered_map<inode_place_t, size_t, inode_place_hash> first;
};

rj_inode_index_t* rj_inode_index_build(const rj_jtrans_t* trans) {
  auto* index = new (std::nothrow) rj_inode_index_t;
  if (!index) return nullptr;
  try {
    index->first.reserve(trans->nops);
    for (size_t i = 0; i < trans->nops; ++i) {
      const rj_jop_t& op = trans->ops[i];
      if (supplies_image(op)) index->first.emplace(place_of(op.sg, op.physblk, op.offset), i);
    }
  } catch (const std::bad_alloc&) {
    delete index;
    return nullptr;
  }
  return index;
}

void rj_inode_index_free(rj_inode_index_t* index) { delete index; }

int rj_find_inode(uint64_t inode, const rj_jtrans_t* trans, void* image) {
  XR_ASSERT(binodeblksize != 0);
  inode_location_t loc = inode_locate(inode);
  // The first INODE operation at the inode's place whose payload holds a
  // whole inode supplies the image.
  const rj_jop_t* found = nullptr;
  if (trans && trans->index) {
    auto it = trans->index->first.find(place_of(loc.sg, loc.fs_block, loc.byte_offset));
    if (it != trans->index->first.end()) found = &trans->ops[it->second];
  } else {
    for (size_t i = 0; trans && i < trans->nops && !found; ++i) {
      const rj_jop_t& op = trans->ops[i];
      if (supplies_image(op) && place_of(op.sg, op.physblk, op.offset) ==
                                    place_of(loc.sg, loc.fs_block, loc.byte_offset))
        found = &op;
    }
  }
  if (found) {
    std::memcpy(image, found->data, binodeblksize);
    return 0;
  }
  RJ_report(1, "Missing inode 0x%" PRIx64, inode);
  return 2;
}

void rj_replay_dr(const rj_jop_t* op, const rj_jtrans_t* trans) {
  if (!op || !op->data || op->len == 0) return;
  if (!RJ_enabled()) {
    // The journal lets go of it after the replay: no file will hold it.
    if (trans) note_lost(trans->lsn);
    return;
  }
  uint32_t len = op->len;
  auto* work = static_cast<uint8_t*>(XR_ALLOC(size_t{len} + RJ_ITEM_HDR_SIZE));
  uint8_t* item = work;
  XR_ASSERT(item != NULL);
  uint32_t off = 0;
  while (RJ_enabled() && off < len) {
    uint32_t left = len - off;
    // The payload is padded with zeros to a multiple of 8: a word that is
    // not the item magic ends the walk quietly.
    if (left < 4 || md::get_be32(op->data, off + RJI_MAGIC_OFF) != RJ_ITEM_MAGIC) break;
    if (left < RJ_ITEM_HDR_SIZE) {
      corrupt();
      break;
    }
    rj_replay_item_t it;
    rj_item_hdr_decode(op->data + off, &it.hdr);
    it.hdr.lsn = trans ? trans->lsn : 0;
    if (it.hdr.magic2 != RJ_ITEM_MAGIC2 || it.hdr.length > left - RJ_ITEM_HDR_SIZE ||
        it.hdr.length > RJ_MAX_ITEM_DATA) {
      corrupt();
      break;
    }
    rj_item_hdr_encode(&it.hdr, item);
    std::memcpy(item + RJ_ITEM_HDR_SIZE, op->data + off + RJ_ITEM_HDR_SIZE, it.hdr.length);
    it.bytes = item;
    off += RJ_ITEM_HDR_SIZE + it.hdr.length;
    replay_item(&it, trans);
  }
  XR_FREE(work);
  if (!RJ_enabled()) {
    if (trans) note_lost(trans->lsn);
    abandon_replay();
  }
}

void rj_recovery_marks_reset() {
  g_next_known = false;
  g_next_lsn = 0;
  g_lost = false;
  g_lost_first = g_lost_last = 0;
}

bool rj_recovered_next_lsn(uint64_t* next_lsn) {
  *next_lsn = g_next_lsn;
  return g_next_known;
}

void rj_replay_done(uint64_t next_lsn) {
  g_next_known = true;
  g_next_lsn = next_lsn;
  if (!g_lost) return;
  // Said at once; which of them no completed file holds, the next start
  // tells (the side file keeps the range).
  RJ_report(1,
            "Recovery replayed the transactions of LSN 0x%" PRIx64 " to 0x%" PRIx64
            " while the restore journal was off; the next start says which of them no completed "
            "file holds.",
            g_lost_first, g_lost_last);
  rj_side_entry_t e;
  e.max_lsn = g_lost_last;
  e.life = rj_side_life();
  rj_side_put(RJ_SIDE_GAP, g_lost_first, e, true);
  g_lost = false;
}
