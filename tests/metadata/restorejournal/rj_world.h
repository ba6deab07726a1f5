// The world a restore-journal life runs in, shared by the life program
// (life/rj_life.cpp) and the tests that start, kill and check lives: the
// restore journal's folder, the superblock's sequence word, a metadata
// journal of committed transactions, its tail, and the LSN ranges whose
// transactions the restore journal has acknowledged.
//
// Each file of the world is written by one life at a time and read by the
// test between lives. The metadata journal keeps every transaction ever
// committed (a record whole on disk is committed); those at or above the
// tail are what a recovery replays. An acknowledged range [from, to) is
// written before the tail moves past it, and only when the restore journal
// held those transactions on disk at that moment: its flusher had synced
// them (the tail wait returned with the restore journal on), or a recovery
// had replayed and synced them before its truncate.
//
// Transactions are made of setattr and create operations on a small pool of
// inodes; the inode images name the transaction that wrote them, so that a
// reader of the restore journal's files tells every operation's transaction
// from its records alone.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace rjw {

constexpr const char* kFsName = "fsone";
constexpr uint64_t kEpoch = 0x1122334455667788ull;
constexpr uint32_t kDumpSeqno = 7;
constexpr uint32_t kInodeBytes = 1024;
constexpr uint32_t kFsBlock = 4096;

// Operation types as the restore journal numbers them.
constexpr uint32_t kCreate = 11;
constexpr uint32_t kSetattr = 16;
constexpr uint32_t kChildInode = 1;
constexpr uint32_t kParentInode = 2;

struct Op {
  uint32_t type = kSetattr;
  uint64_t cookie = 0;  // the inode acted on (create: the child)
  uint64_t parent = 0;  // create: the directory
  std::string name;     // create: the name
};
struct Tx {
  uint64_t lsn = 0;
  uint64_t txid = 0;  // commit order, from 1
  std::vector<Op> ops;
};

inline std::string rj_dir(const std::string& w) { return w + "/rj"; }
inline std::string journal_path(const std::string& w) { return w + "/journal"; }
inline std::string tail_path(const std::string& w) { return w + "/tail"; }
inline std::string acked_path(const std::string& w) { return w + "/acked"; }
inline std::string sb_path(const std::string& w) { return w + "/sb"; }
inline std::string log_path(const std::string& w) { return w + "/life.log"; }
inline std::string life_path(const std::string& w) { return w + "/journal_life"; }

// ---- little-endian fields of the world's own files ----
inline void put64(std::vector<uint8_t>* b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b->push_back(uint8_t(v >> (8 * i)));
}
inline void put32(std::vector<uint8_t>* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(uint8_t(v >> (8 * i)));
}
inline uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline uint32_t get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline uint32_t sum32(const uint8_t* p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

inline std::vector<uint8_t> read_all(const std::string& path) {
  std::vector<uint8_t> out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  uint8_t buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
  ::close(fd);
  return out;
}

// ---- the metadata journal ----
// A record: u32 magic, u32 body length, the body, u32 sum of the body. Body:
// u64 lsn, u64 txid, u32 operations, each u32 type, u64 cookie, u64 parent,
// u32 name length and the name.
constexpr uint32_t kJournalMagic = 0x4A545831;  // "JTX1"

inline std::vector<uint8_t> encode_tx(const Tx& t) {
  std::vector<uint8_t> body;
  put64(&body, t.lsn);
  put64(&body, t.txid);
  put32(&body, uint32_t(t.ops.size()));
  for (const Op& o : t.ops) {
    put32(&body, o.type);
    put64(&body, o.cookie);
    put64(&body, o.parent);
    put32(&body, uint32_t(o.name.size()));
    body.insert(body.end(), o.name.begin(), o.name.end());
  }
  std::vector<uint8_t> rec;
  put32(&rec, kJournalMagic);
  put32(&rec, uint32_t(body.size()));
  rec.insert(rec.end(), body.begin(), body.end());
  put32(&rec, sum32(body.data(), body.size()));
  return rec;
}

// The committed transactions, in commit order; *whole_end receives where the
// last whole record ends (a torn record after it was never committed).
inline std::vector<Tx> read_journal(const std::string& w, uint64_t* whole_end = nullptr) {
  std::vector<uint8_t> b = read_all(journal_path(w));
  std::vector<Tx> out;
  size_t off = 0;
  while (off + 12 <= b.size()) {
    if (get32(&b[off]) != kJournalMagic) break;
    uint32_t len = get32(&b[off + 4]);
    if (len > b.size() - off - 12) break;
    const uint8_t* p = &b[off + 8];
    if (sum32(p, len) != get32(p + len)) break;
    Tx t;
    size_t q = 0;
    auto need = [&](size_t n) { return q + n <= len; };
    if (!need(20)) break;
    t.lsn = get64(p + q), q += 8;
    t.txid = get64(p + q), q += 8;
    uint32_t nops = get32(p + q);
    q += 4;
    bool ok = true;
    for (uint32_t i = 0; i < nops && ok; ++i) {
      if (!need(24)) {
        ok = false;
        break;
      }
      Op o;
      o.type = get32(p + q), q += 4;
      o.cookie = get64(p + q), q += 8;
      o.parent = get64(p + q), q += 8;
      uint32_t n = get32(p + q);
      q += 4;
      if (!need(n)) {
        ok = false;
        break;
      }
      o.name.assign(reinterpret_cast<const char*>(p + q), n);
      q += n;
      t.ops.push_back(o);
    }
    if (!ok) break;
    out.push_back(t);
    off += 12 + len;
  }
  if (whole_end) *whole_end = off;
  return out;
}

// ---- tail, acknowledged ranges, superblock word ----
inline uint64_t read_tail(const std::string& w) {
  std::vector<uint8_t> b = read_all(tail_path(w));
  return b.size() >= 8 ? get64(b.data()) : 0;
}
struct Range {
  uint64_t from, to;
};
// Records of u64 from, u64 to, u32 sum; a torn last one does not count.
inline std::vector<Range> read_acked(const std::string& w) {
  std::vector<uint8_t> b = read_all(acked_path(w));
  std::vector<Range> out;
  for (size_t off = 0; off + 20 <= b.size(); off += 20)
    if (sum32(&b[off], 16) == get32(&b[off + 16])) out.push_back({get64(&b[off]), get64(&b[off + 8])});
  return out;
}
inline std::vector<uint8_t> encode_range(Range r) {
  std::vector<uint8_t> b;
  put64(&b, r.from);
  put64(&b, r.to);
  put32(&b, sum32(b.data(), 16));
  return b;
}
inline uint32_t read_sb(const std::string& w) {
  std::vector<uint8_t> b = read_all(sb_path(w));
  return b.size() >= 4 ? get32(b.data()) : 0;
}

// The metadata journal's current life: zeroed when it held first_tx
// transactions (those before are of earlier lives), its LSNs counting from
// first_lsn since (0: never zeroed).
struct Life {
  uint64_t first_tx = 0;
  uint64_t first_lsn = 0;
};
inline std::vector<uint8_t> encode_life(Life l) {
  std::vector<uint8_t> b;
  put64(&b, l.first_tx);
  put64(&b, l.first_lsn);
  put32(&b, sum32(b.data(), 16));
  return b;
}
inline Life read_life(const std::string& w) {
  std::vector<uint8_t> b = read_all(life_path(w));
  if (b.size() < 20 || sum32(b.data(), 16) != get32(&b[16])) return {};
  return {get64(b.data()), get64(&b[8])};
}

// LSNs compare as signed 64-bit numbers.
inline bool lsn_below(uint64_t a, uint64_t b) { return int64_t(a) < int64_t(b); }

inline std::string hex(uint64_t v) {
  char b[24];
  snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

inline bool acknowledged(const std::vector<Range>& acked, uint64_t lsn) {
  for (const Range& r : acked)
    if (!lsn_below(lsn, r.from) && lsn_below(lsn, r.to)) return true;
  return false;
}

// ---- what the restore journal holds of a transaction ----
// The image of inode `cookie` after transaction `txid`.
inline std::vector<uint8_t> image(uint64_t cookie, uint64_t txid) {
  std::vector<uint8_t> b(kInodeBytes);
  for (uint32_t i = 0; i < kInodeBytes; ++i) b[i] = uint8_t(cookie * 31 + txid * 7 + i);
  for (int i = 0; i < 8; ++i) {
    b[i] = uint8_t(cookie >> (8 * i));
    b[8 + i] = uint8_t(txid >> (8 * i));
  }
  return b;
}
inline uint64_t image_txid(const uint8_t* img) { return get64(img + 8); }
inline uint64_t image_cookie(const uint8_t* img) { return get64(img); }

// Big-endian fields of the restore journal's records.
inline void be64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (56 - 8 * i));
}
inline void be32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
inline uint64_t rbe64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
inline uint32_t rbe32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | p[i];
  return v;
}

// The record (item data) of an operation.
inline std::vector<uint8_t> op_record(const Op& o) {
  if (o.type == kSetattr) {
    std::vector<uint8_t> b(8);
    be64(b.data(), o.cookie);
    return b;
  }
  std::vector<uint8_t> b(24 + o.name.size() + 1, 0);
  be64(b.data(), o.parent);
  be64(b.data() + 8, o.cookie);
  be32(b.data() + 16, uint32_t(o.name.size()));
  std::memcpy(b.data() + 24, o.name.data(), o.name.size());
  return b;
}

// The inode records an operation needs, in order: (type, cookie).
inline std::vector<std::pair<uint32_t, uint64_t>> needed(const Op& o) {
  if (o.type == kSetattr) return {{kChildInode, o.cookie}};
  return {{kChildInode, o.cookie}, {kParentInode, o.parent}};
}

}  // namespace rjw
