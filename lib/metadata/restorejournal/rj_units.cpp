// Reading a restore-journal file operation by operation: each operation
// item with the inode items behind it, told whole when every inode record
// its operation needs is there, and named by the LSN and a hash of the
// operation item's bytes (the identity by which a start finds a transaction
// that is already in a completed file).
#include <cstring>
#include <vector>

#include "common/base/alloc.h"
#include "common/sysutil/sysutil.h"
#include "metadata/restorejournal/restorejournal.h"
#include "metadata/restorejournal/rj_int.h"
#include "winsim/regular_file.h"

namespace {

uint64_t fnv(uint64_t h, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}
constexpr uint64_t FNV_BASIS = 0xcbf29ce484222325ull;

// The inode records an operation needs (the shape the replay writes and
// the file-system code builds): for each record type, the cookie its record
// must name. A record of another inode, or of another LSN, is not one of
// them.
struct needs_t {
  uint32_t types = 0;                     // a bit per record type
  uint64_t cookie[RJ_LAST_INODE_TYPE]{};  // by record type
  void add(uint32_t type, uint64_t c) {
    types |= 1u << type;
    cookie[type] = c;
  }
};

needs_t needs(const rj_item_t& h, const uint8_t* d) {
  needs_t n;
  // A record that does not decode needs what no file holds: the operation
  // is never whole.
  constexpr uint32_t kNever = 1u << 0;
  switch (h.type) {
    case RJ_CREATE:
    case RJ_REMOVE:
    case RJ_LINK:
    case RJ_SYMLINK: {
      rj_link_rec_t r;
      if (rj_decode_link_rec(d, h.length, &r) != 0) return n.types = kNever, n;
      n.add(RJ_CHILD_INODE, r.child_cookie);
      n.add(RJ_PARENT_INODE, r.parent_cookie);
      return n;
    }
    case RJ_RENAME: {
      rj_rename_rec_t r;
      if (rj_decode_rename_rec(d, h.length, &r) != 0) return n.types = kNever, n;
      n.add(RJ_PREVPARENT_INODE, r.from_parent_cookie);
      if (r.from_child_cookie) n.add(RJ_PREVCHILD_INODE, r.from_child_cookie);
      if (r.to_child_cookie) n.add(RJ_CHILD_INODE, r.to_child_cookie);
      if (r.to_parent_cookie && r.to_parent_cookie != r.from_parent_cookie)
        n.add(RJ_PARENT_INODE, r.to_parent_cookie);
      return n;
    }
    case RJ_SETATTR:
    case RJ_ALLOCSPACE: {
      uint64_t c;
      if (rj_decode_cookie_rec(d, h.length, &c) != 0) return n.types = kNever, n;
      n.add(RJ_CHILD_INODE, c);
      return n;
    }
    case RJ_NTSEC: {
      rj_ntsec_rec_t r;
      if (rj_decode_ntsec_rec(d, h.length, &r) != 0) return n.types = kNever, n;
      n.add(RJ_NTSEC_IDX_INODE, r.ntsec_idx_cookie);
      return n;
    }
    case RJ_QUOTA: {
      rj_quota_rec_t r;
      if (rj_decode_quota_rec(d, h.length, &r) != 0) return n.types = kNever, n;
      n.add(RJ_QUOTA_INODE, r.quota_cookie);
      return n;
    }
    case RJ_IDDB: {
      rj_iddb_rec_t r;
      if (rj_decode_iddb_rec(d, h.length, &r) != 0) return n.types = kNever, n;
      n.add(RJ_IDDB_INODE, r.iddb_cookie);
      return n;
    }
    case RJ_NTSEC_IDX_CREATE:
    case RJ_NTSEC_DAT_CREATE:
    case RJ_QUOTA_CREATE:
    case RJ_IDDB_CREATE:
    case RJ_WOPEN_CREATE: {
      rj_meta_rec_t r;
      if (rj_decode_meta_rec(d, h.length, &r) != 0) return n.types = kNever, n;
      const uint32_t type = h.type == RJ_NTSEC_IDX_CREATE   ? RJ_NTSEC_IDX_INODE
                            : h.type == RJ_NTSEC_DAT_CREATE ? RJ_NTSEC_DAT_INODE
                            : h.type == RJ_QUOTA_CREATE     ? RJ_QUOTA_INODE
                            : h.type == RJ_IDDB_CREATE      ? RJ_IDDB_INODE
                                                            : RJ_WOPEN_INODE;
      n.add(type, r.cookie);
      return n;
    }
    default:
      return n;
  }
}

struct unit_builder_t {
  std::vector<uint8_t> bytes;
  rj_unit_t u{};
  needs_t need;
  uint32_t have = 0;
  bool open = false;
};

}  // namespace

int rj_scan_units(const char* path, uint64_t limit, rj_scan_t* scan,
                  const std::function<int(const rj_unit_t&, const uint8_t*)>& each_unit) {
  std::memset(scan, 0, sizeof *scan);
  scan->stop = RJ_NEXT_END;
  int err = 0;
  int fd = rj_open_sys(path, O_RDONLY, 0, &err);
  if (fd < 0) return -1;
  stat_record_t st;
  if (fs_fstat(fd, &st) != 0) {
    ::close(fd);
    return -1;
  }
  scan->size = st.size;
  zstream::gzFile z = zstream::gzdopen(fd, "rb");
  if (!z) {
    ::close(fd);
    return -1;
  }
  const uint64_t end = limit == RJ_WHOLE_FILE ? UINT64_MAX : limit;
  uint8_t head[RJ_HEADER_SIZE];
  if (end < RJ_HEADER_SIZE || zstream::gzread(z, head, sizeof head) != int(sizeof head)) {
    scan->stop = end < RJ_HEADER_SIZE && st.size >= end ? RJ_NEXT_END : RJ_NEXT_TORN;
    zstream::gzclose(z);
    return 0;
  }
  scan->header_read = true;
  rj_header_decode(head, &scan->header);
  scan->end = RJ_HEADER_SIZE;
  auto* buf = static_cast<uint8_t*>(XR_ALLOC(RJ_ITEM_HDR_SIZE + RJ_MAX_ITEM_DATA));
  if (!buf) {
    zstream::gzclose(z);
    return -1;
  }
  unit_builder_t b;
  int stopped = 0;
  auto emit = [&]() {
    if (!b.open) return 0;
    b.u.whole = (b.have & b.need.types) == b.need.types;
    b.u.end = b.u.begin + b.bytes.size();
    b.open = false;
    ++scan->units;
    return each_unit ? each_unit(b.u, b.bytes.data()) : 0;
  };
  uint64_t at = RJ_HEADER_SIZE;
  for (;;) {
    if (at >= end) break;
    const uint64_t room = end - at;
    size_t want = room < RJ_ITEM_HDR_SIZE ? size_t(room) : RJ_ITEM_HDR_SIZE;
    size_t got = fread(buf, 1, want, z);
    if (got == 0 && !ferror(z) && limit == RJ_WHOLE_FILE) break;  // the end of the file
    rj_item_t h;
    const uint8_t* d = nullptr;
    size_t off = 0;
    int r;
    if (got < RJ_ITEM_HDR_SIZE) {
      r = ferror(z) ? RJ_NEXT_TORN : rj_next_item(buf, got, &off, &h, &d);
      if (r == RJ_NEXT_END || r == RJ_NEXT_ITEM) r = RJ_NEXT_TORN;
    } else {
      rj_item_hdr_decode(buf, &h);
      if (h.magic != RJ_ITEM_MAGIC || h.magic2 != RJ_ITEM_MAGIC2 || h.length > RJ_MAX_ITEM_DATA ||
          !rj_item_type_known(h.type)) {
        r = RJ_NEXT_CORRUPT;
      } else {
        size_t dwant = room - RJ_ITEM_HDR_SIZE < h.length ? size_t(room - RJ_ITEM_HDR_SIZE) : h.length;
        size_t dgot = dwant ? fread(buf + RJ_ITEM_HDR_SIZE, 1, dwant, z) : 0;
        r = rj_next_item(buf, RJ_ITEM_HDR_SIZE + dgot, &off, &h, &d);
        if (r == RJ_NEXT_END) r = RJ_NEXT_TORN;
      }
    }
    if (r != RJ_NEXT_ITEM) {
      scan->stop = r;
      // An item whose header is whole and marked at both ends still says
      // which LSN it belongs to.
      if (got == RJ_ITEM_HDR_SIZE && h.magic == RJ_ITEM_MAGIC && h.magic2 == RJ_ITEM_MAGIC2) {
        scan->stop_lsn_known = true;
        scan->stop_lsn = h.lsn;
      }
      break;
    }
    const bool inode = rj_item_type_is_inode(h.type) != 0;
    // An operation item begins a unit; an inode item continues the unit of
    // its transaction, or stands alone.
    if (!inode || !b.open || h.lsn != b.u.lsn) {
      if ((stopped = emit()) != 0) break;
      b.open = true;
      b.bytes.clear();
      b.u.begin = at;
      b.u.lsn = h.lsn;
      b.have = 0;
      b.need = inode ? needs_t{} : needs(h, d);
      b.u.key = fnv(FNV_BASIS, buf, off);
      b.u.operation = !inode;
    }
    if (inode && (b.need.types >> h.type & 1u)) {
      // The record counts only when it names the inode the operation needs.
      rj_inode_rec_t rec;
      if (rj_decode_inode_rec(d, h.length, &rec) == 0 && rec.inode_cookie == b.need.cookie[h.type])
        b.have |= 1u << h.type;
    }
    b.bytes.insert(b.bytes.end(), buf, buf + off);
    at += off;
    scan->end = at;
    ++scan->items;
  }
  if (!stopped) emit();
  if (scan->stop == RJ_NEXT_END && limit != RJ_WHOLE_FILE && at < limit) scan->stop = RJ_NEXT_TORN;
  XR_FREE(buf);
  zstream::gzclose(z);
  return 0;
}
