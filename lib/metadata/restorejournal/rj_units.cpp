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

// The inode record types an operation needs (the shape the replay writes
// and the file-system code builds): a bit per type.
uint32_t needs(const rj_item_t& h, const uint8_t* d) {
  auto bit = [](uint32_t t) { return 1u << t; };
  switch (h.type) {
    case RJ_CREATE:
    case RJ_REMOVE:
    case RJ_LINK:
    case RJ_SYMLINK:
      return bit(RJ_CHILD_INODE) | bit(RJ_PARENT_INODE);
    case RJ_RENAME: {
      rj_rename_rec_t r;
      if (rj_decode_rename_rec(d, h.length, &r) != 0) return 0;
      uint32_t m = bit(RJ_PREVPARENT_INODE);
      if (r.from_child_cookie) m |= bit(RJ_PREVCHILD_INODE);
      if (r.to_child_cookie) m |= bit(RJ_CHILD_INODE);
      if (r.to_parent_cookie && r.to_parent_cookie != r.from_parent_cookie) m |= bit(RJ_PARENT_INODE);
      return m;
    }
    case RJ_SETATTR:
    case RJ_ALLOCSPACE:
      return bit(RJ_CHILD_INODE);
    case RJ_NTSEC:
      return bit(RJ_NTSEC_IDX_INODE);
    case RJ_QUOTA:
      return bit(RJ_QUOTA_INODE);
    case RJ_NTSEC_IDX_CREATE:
      return bit(RJ_NTSEC_IDX_INODE);
    case RJ_NTSEC_DAT_CREATE:
      return bit(RJ_NTSEC_DAT_INODE);
    case RJ_QUOTA_CREATE:
      return bit(RJ_QUOTA_INODE);
    case RJ_IDDB_CREATE:
    case RJ_IDDB:
      return bit(RJ_IDDB_INODE);
    case RJ_WOPEN_CREATE:
      return bit(RJ_WOPEN_INODE);
    default:
      return 0;
  }
}

struct unit_builder_t {
  std::vector<uint8_t> bytes;
  rj_unit_t u{};
  uint32_t need = 0, have = 0;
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
  const uint64_t end = limit == RJ_SYNCED_UNKNOWN ? UINT64_MAX : limit;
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
    b.u.whole = (b.have & b.need) == b.need;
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
    if (got == 0 && !ferror(z) && limit == RJ_SYNCED_UNKNOWN) break;  // the end of the file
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
      b.need = inode ? 0 : needs(h, d);
      b.u.key = fnv(FNV_BASIS, buf, off);
      b.u.operation = !inode;
    }
    if (inode) b.have |= 1u << h.type;
    b.bytes.insert(b.bytes.end(), buf, buf + off);
    at += off;
    scan->end = at;
    ++scan->items;
  }
  if (!stopped) emit();
  if (scan->stop == RJ_NEXT_END && limit != RJ_SYNCED_UNKNOWN && at < limit) scan->stop = RJ_NEXT_TORN;
  XR_FREE(buf);
  zstream::gzclose(z);
  return 0;
}
