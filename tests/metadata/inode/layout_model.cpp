// The model codecs of layout_model.h, from the byte layouts alone.
#include "layout_model.h"

#include <cstring>

namespace layout_model {

namespace {

// Reads n bytes (n at most 8) starting at off as a big-endian number.
uint64_t rd(const uint8_t* b, size_t off, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b[off + i];
  return v;
}
// Writes the low n bytes of v big-endian, dropping any higher bits. For example, v = 0x1234 with n
// = 1 stores 0x34.
void wr(uint8_t* b, size_t off, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) b[off + i] = uint8_t(v & 0xff);
}

// Reflected CRC registers, one bit at a time.
uint32_t crc_bits(uint32_t poly, uint32_t reg, const uint8_t* p, size_t n) {
  // Each byte is XORed into the low end of the register, then eight shifts apply the reflected
  // polynomial wherever the bit shifted out is 1.
  for (size_t i = 0; i < n; ++i) {
    reg ^= p[i];
    for (int k = 0; k < 8; ++k) reg = (reg & 1) ? (reg >> 1) ^ poly : reg >> 1;
  }
  return reg;
}
// crc32_of complements the final register. crc32c_of returns the register as it is, without
// complementing it.
uint32_t crc32_of(const uint8_t* p, size_t n) { return ~crc_bits(0xEDB88320u, 0xFFFFFFFFu, p, n); }
uint32_t crc32c_of(const uint8_t* p, size_t n) { return crc_bits(0x82F63B78u, 0xFFFFFFFFu, p, n); }

constexpr uint32_t kMcbi = 0x6D636269, kMcbo = 0x6D63626F;
constexpr uint16_t kAt = 0x6174, kEx = 0x6578, kSl = 0x736C, kXa = 0x7861;

// Length up to the first NUL, or max when there is no NUL within the first max bytes.
size_t text_len(const uint8_t* p, size_t max) {
  size_t n = 0;
  while (n < max && p[n] != 0) ++n;
  return n;
}

}  // namespace

// Sums big-endian 32-bit words modulo 2^32 and ignores a tail shorter than 4 bytes. Storing 0
// minus the sum into a slot that was zero makes the whole sum 0. For example, other words summing
// to 5 store 0xFFFFFFFB.
uint32_t word_sum(const uint8_t* b, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 4 <= n; i += 4) s += uint32_t(rd(b, i, 4));
  return s;
}

// ---- ICB ----

void icb_encode(const Icb& in, uint8_t out[512]) {
  // The checksum at 320 is computed while that slot is still zero and is written last, so the
  // finished block's word_sum is 0. The 14 words occupy 264 to 319.
  std::memset(out, 0, 512);
  std::memcpy(out, in.marker, 8);
  std::memcpy(out + 8, in.name.data(), in.name.size() < 255 ? in.name.size() : 255);
  for (int i = 0; i < 14; ++i) wr(out, 264 + 4 * size_t(i), in.words[i], 4);
  wr(out, 320, uint32_t(0) - word_sum(out, 512), 4);
}

Icb icb_decode(const uint8_t in[512]) {
  Icb r{};
  std::memcpy(r.marker, in, 8);
  // The name ends at the first NUL within the 255 bytes after the marker.
  r.name.assign(reinterpret_cast<const char*>(in + 8), text_len(in + 8, 255));
  for (int i = 0; i < 14; ++i) r.words[i] = uint32_t(rd(in, 264 + 4 * size_t(i), 4));
  // The stored sum is only copied here, not checked.
  r.sum = uint32_t(rd(in, 320, 4));
  return r;
}

// ---- Superblock ----

namespace {
// Byte offset and width of one Super field.
struct SuperSlot {
  size_t off;
  int bytes;
};
// The fields of Super in declaration order.
const SuperSlot kSuper[] = {{8, 8},   {16, 8},  {24, 8},  {32, 8},  {40, 8},  {48, 8},
                            {56, 8},  {64, 4},  {72, 8},  {80, 8},  {88, 8},  {96, 8},
                            {104, 8}, {112, 4}, {116, 4}, {120, 4}, {124, 4}, {128, 8}};
// Visits the 18 Super fields in the same order as kSuper: 7 64-bit fields, fs_status as 32-bit, 5
// 64-bit fields, 4 32-bit fields, then snapnodehead. Exactly one of the two pointers is non-null.
// Reordering any of the arrays would pair fields with the wrong slots.
template <typename F>
void each_super_field(Super& s, F f) {
  uint64_t* w64[] = {&s.epoch,      &s.num_dinodes,      &s.free_dinodes,     &s.inode_version,
                     &s.free_list_blocks, &s.next_inode_chunk, &s.free_dinode_rotor};
  int i = 0;
  for (uint64_t* p : w64) f(kSuper[i++], p, nullptr);
  f(kSuper[i++], nullptr, &s.fs_status);
  uint64_t* w64b[] = {&s.ntsec_idx, &s.ntsec_dat, &s.quota, &s.iddb, &s.client_wopens};
  for (uint64_t* p : w64b) f(kSuper[i++], p, nullptr);
  uint32_t* w32[] = {&s.dump_seqno, &s.rj_seqno, &s.binodeblksize, &s.csid};
  for (uint32_t* p : w32) f(kSuper[i++], nullptr, p);
  f(kSuper[i++], &s.snapnodehead, nullptr);
}
}  // namespace

// sum_bytes is both the length zeroed and the length summed, so it must cover the last field at
// 128 to 135. The checksum at 68 lies between fs_status (64 to 67) and the field at 72, and is
// written after every field. The copy exists because each_super_field needs a mutable Super.
void super_encode(const Super& in, uint8_t* out, size_t sum_bytes) {
  std::memset(out, 0, sum_bytes);
  std::memcpy(out, "SuPeR$20", 8);
  Super copy = in;
  each_super_field(copy, [&](const SuperSlot& s, uint64_t* p64, uint32_t* p32) {
    wr(out, s.off, p64 ? *p64 : *p32, s.bytes);
  });
  wr(out, 68, uint32_t(0) - word_sum(out, sum_bytes), 4);
}

// Neither the marker nor the checksum is checked.
Super super_decode(const uint8_t* in) {
  Super r{};
  each_super_field(r, [&](const SuperSlot& s, uint64_t* p64, uint32_t* p32) {
    if (p64)
      *p64 = rd(in, s.off, s.bytes);
    else
      *p32 = uint32_t(rd(in, s.off, s.bytes));
  });
  return r;
}

// The record is a 40-byte header plus the 136-byte superblock image, 176 bytes in all. The word at
// 4 is buffer_offset plus 176, and the 136 stored at 36 equals the length of the image that
// follows.
void super_op_record(const Super& in, uint64_t tid, uint32_t sg, uint64_t physblk,
                     uint32_t buffer_offset, uint8_t out[176]) {
  wr(out, 0, 0x4C47, 2);   // 'LG'
  wr(out, 2, 0x544F, 2);   // 'TO'
  wr(out, 4, buffer_offset + 176, 4);
  wr(out, 8, tid, 8);
  wr(out, 16, 4, 4);       // the superblock operation
  wr(out, 20, sg, 4);
  wr(out, 24, physblk, 8);
  wr(out, 32, 0, 4);
  wr(out, 36, 136, 4);
  super_encode(in, out + 40, 136);
}

// ---- Journal descriptor ----

void journal_desc_encode(const JournalDesc& in, uint8_t out[512]) {
  // Offsets 20 to 23 stay zero, and the sum slot at 44 is still zero when word_sum runs, so the
  // finished block sums to 0.
  std::memset(out, 0, 512);
  wr(out, 0, in.marker, 8);
  wr(out, 8, in.root, 4);
  wr(out, 12, in.size, 4);
  wr(out, 16, in.slop, 4);
  wr(out, 24, in.base, 8);
  wr(out, 32, in.end, 8);
  wr(out, 40, in.word40, 4);
  wr(out, 48, in.blksize, 4);
  wr(out, 44, uint32_t(0) - word_sum(out, 512), 4);
}

// Skips the checksum at 44 and does not verify it.
JournalDesc journal_desc_decode(const uint8_t in[512]) {
  JournalDesc r{};
  r.marker = rd(in, 0, 8);
  r.root = uint32_t(rd(in, 8, 4));
  r.size = uint32_t(rd(in, 12, 4));
  r.slop = uint32_t(rd(in, 16, 4));
  r.base = rd(in, 24, 8);
  r.end = rd(in, 32, 8);
  r.word40 = uint32_t(rd(in, 40, 4));
  r.blksize = uint32_t(rd(in, 48, 4));
  return r;
}

// ---- Extents ----

bool extent_pack(const Extent& in, uint8_t out[24]) {
  // Two forms. Flags 4 write the type word 5, a 48-bit frblock and 64-bit base and end, and drop
  // sg. Any other flags store flags and sg in 16 bits each, frblock in 48, and base and end in 56
  // each. Flags 5 are refused, because the reader would take them for the wide form. A base of
  // 2^56 fails too.
  const uint64_t w48 = uint64_t{1} << 48, w56 = uint64_t{1} << 56;
  if (in.frblock >= w48) return false;
  if (in.flags == 4) {  // the wide form
    wr(out, 0, 5, 2);
    wr(out, 2, in.frblock, 6);
    wr(out, 8, in.base, 8);
    wr(out, 16, in.end, 8);
    return true;
  }
  if (in.flags > 0xffff || in.flags == 5 || in.sg > 0xffff || in.base >= w56 || in.end >= w56)
    return false;
  wr(out, 0, in.flags, 2);
  wr(out, 2, in.sg, 2);
  wr(out, 4, in.frblock, 6);
  wr(out, 10, in.base, 7);
  wr(out, 17, in.end, 7);
  return true;
}

// A leading word of 5 is read back as flags 4 with sg 0.
Extent extent_unpack(const uint8_t in[24]) {
  Extent e{};
  if (rd(in, 0, 2) == 5) {
    e.flags = 4;
    e.frblock = rd(in, 2, 6);
    e.base = rd(in, 8, 8);
    e.end = rd(in, 16, 8);
  } else {
    e.flags = uint32_t(rd(in, 0, 2));
    e.sg = uint32_t(rd(in, 2, 2));
    e.frblock = rd(in, 4, 6);
    e.base = rd(in, 10, 7);
    e.end = rd(in, 17, 7);
  }
  return e;
}

// ---- Inodes ----

bool is_symlink(const Inode& r) { return (r.mode & 0xF000) == 0xA000; }
bool is_dir(const Inode& r) { return (r.mode & 0xF000) == 0x4000; }

namespace {
// Times are kept as two 32-bit halves, high half first.
uint64_t time_of(const uint32_t t[2]) { return (uint64_t{t[0]} << 32) | t[1]; }
void split(uint64_t v, uint32_t t[2]) {
  t[0] = uint32_t(v >> 32);
  t[1] = uint32_t(v);
}
}  // namespace

// Lays out a 512-byte dinode with markers at 0 and 510. The area at 112 holds either symlink text
// of at most 368 bytes, or the raw 392 bytes when flag 0x8000 is set, or else 128 attribute bytes
// followed by 11 packed extents at 240 to 503. Extents are packed before anything is written, so a
// false return leaves out untouched.
bool dinode_encode(const Inode& in, uint8_t out[512]) {
  const bool link = is_symlink(in), big = (in.flags & 0x8000) != 0;
  if (link && text_len(in.area, kArea) > 368) return false;
  uint8_t packed[11][24] = {};
  if (!link && !big)
    for (int i = 0; i < 11; ++i)
      if (in.ext[i].flags != 0 && !extent_pack(in.ext[i], packed[i])) return false;
  wr(out, 0, 0x4E6F, 2);
  out[2] = 0;
  out[3] = in.attr_flags;
  wr(out, 4, in.expandsize, 2);
  // Adds 0x0200 unless 0x0010 is set. For example, flags 0 are stored as 0x0200, while flags
  // 0x0010 stay 0x0010. dinode_decode trusts user_flags only when 0x0200 is set.
  wr(out, 6, (in.flags & 0x0010) ? in.flags : (in.flags | 0x0200), 2);
  wr(out, 8, in.mode, 4);
  wr(out, 12, in.nchildren, 4);
  wr(out, 16, in.uid, 4);
  wr(out, 20, in.gid, 4);
  wr(out, 24, in.affinity, 8);
  wr(out, 32, in.size, 8);
  wr(out, 40, time_of(in.atime), 8);
  wr(out, 48, time_of(in.mtime), 8);
  wr(out, 56, time_of(in.ctime), 8);
  wr(out, 64, in.blocks, 8);
  wr(out, 72, in.nextiel, 8);
  wr(out, 80, in.seqno, 8);
  wr(out, 88, in.gen, 4);
  wr(out, 92, in.user_flags, 4);
  wr(out, 96, in.xattr_blk, 8);
  wr(out, 104, in.crttime, 4);
  wr(out, 108, in.nsubdirs, 4);
  if (link) {
    // Zeroes all 392 bytes first, so text shorter than 368 is NUL-terminated and the last 24 bytes
    // are always zero.
    std::memset(out + 112, 0, 392);
    std::memcpy(out + 112, in.area, text_len(in.area, 368));
  } else if (big) {
    std::memcpy(out + 112, in.area, 392);
  } else {
    std::memcpy(out + 112, in.area, 128);
    for (int i = 0; i < 11; ++i) std::memcpy(out + 240 + 24 * i, packed[i], 24);
  }
  wr(out, 504, in.dm_events, 4);
  out[508] = out[509] = 0;
  wr(out, 510, 0x4465, 2);
  return true;
}

// Returns 1 when both markers are zero, -1 when either marker is wrong, and 0 on success. Bit 0x08
// of attr_flags is cleared on the way in.
int dinode_decode(const uint8_t in[512], Inode* out) {
  const uint64_t st = rd(in, 0, 2), en = rd(in, 510, 2);
  if (st == 0 && en == 0) return 1;
  if (st != 0x4E6F || en != 0x4465) return -1;
  Inode r{};
  r.marker_st = uint16_t(st);
  r.attr_flags = in[3] & ~0x08;
  r.expandsize = uint16_t(rd(in, 4, 2));
  r.flags = uint16_t(rd(in, 6, 2));
  r.mode = uint32_t(rd(in, 8, 4));
  r.nchildren = uint32_t(rd(in, 12, 4));
  r.uid = uint32_t(rd(in, 16, 4));
  r.gid = uint32_t(rd(in, 20, 4));
  r.affinity = rd(in, 24, 8);
  r.size = rd(in, 32, 8);
  split(rd(in, 40, 8), r.atime);
  split(rd(in, 48, 8), r.mtime);
  split(rd(in, 56, 8), r.ctime);
  r.blocks = rd(in, 64, 8);
  r.nextiel = rd(in, 72, 8);
  r.seqno = rd(in, 80, 8);
  r.gen = uint32_t(rd(in, 88, 4));
  r.xattr_blk = rd(in, 96, 8);
  r.crttime = uint32_t(rd(in, 104, 4));
  r.nsubdirs = uint32_t(rd(in, 108, 4));
  const bool valid_counts = (r.flags & 0x0200) != 0;
  r.user_flags = valid_counts ? uint32_t(rd(in, 92, 4)) : 0;
  // Without the flag that says it is valid, a directory's stored count of
  // subdirectories is taken to be its number of entries.
  if (is_dir(r) && !valid_counts) r.nsubdirs = r.nchildren;
  if (is_symlink(r)) {
    std::memcpy(r.area, in + 112, text_len(in + 112, 368));
    r.area_whole = true;
  } else if (r.flags & 0x8000) {
    std::memcpy(r.area, in + 112, 392);
    r.area_whole = true;
  } else {
    std::memcpy(r.area, in + 112, 128);
    for (int i = 0; i < 11; ++i)
      if (rd(in, 240 + 24 * size_t(i), 2) != 0) r.ext[i] = extent_unpack(in + 240 + 24 * i);
  }
  r.dm_events = uint32_t(rd(in, 504, 4));
  r.marker_en = uint16_t(en);
  *out = r;
  return 0;
}

// Covers bytes 8 up to dwscope * 8, clamped to the block. For a dwscope of 119 that is bytes 8 to
// 951, 944 bytes. Byte 8 picks the method: 1 or 2 select a CRC, anything else gives 0. The sum
// slot at 4 lies outside the range, so it can be written afterwards.
uint32_t binode_sum(const uint8_t* in, size_t block_size) {
  size_t end = size_t(rd(in, 12, 2)) * 8;
  if (end > block_size) end = block_size;
  const size_t n = end > 8 ? end - 8 : 0;
  switch (in[8]) {
    case 1: return crc32_of(in + 8, n);
    case 2: return crc32c_of(in + 8, n);
    default: return 0;
  }
}

// Uses a fixed layout: mcan header at 0, dwscope 119 placing the bottom marker at 952 (so
// block_size must be at least 960), binode header at 16, a four-slot TOC at 48 and attributes at
// 80. The second section is symlink text of up to 703 bytes at 216, or the xattr block number at
// 216 with 704 bytes at 232, or 11 extents padded to 32 bytes followed by xattrs at 584 with 352
// bytes at 600 (ending at 952).
bool binode_encode(const Inode& in, uint8_t* out, size_t block_size) {
  const bool link = is_symlink(in), big = (in.flags & 0x8000) != 0;
  if (link && text_len(in.area, kArea) > 703) return false;
  uint8_t packed[11][24] = {};
  if (!link && !big)
    for (int i = 0; i < 11; ++i)
      if (!extent_pack(in.ext[i], packed[i])) return false;
  // mcan header
  wr(out, 0, kMcbi, 4);
  wr(out, 4, 0, 4);
  out[8] = 2;
  out[9] = 0;
  wr(out, 10, 2, 2);
  wr(out, 12, 119, 2);
  wr(out, 14, block_size / 8, 2);
  // binode header at 16
  wr(out, 16, 4, 2);
  std::memset(out + 18, 0, 8);
  wr(out, 26, in.flags, 2);
  wr(out, 28, in.gen, 4);
  wr(out, 32, in.seqno, 8);
  wr(out, 40, in.nextiel, 8);
  // TOC at 48, four entries
  std::memset(out + 48, 0, 32);
  // Fills TOC slot i. Offsets and sizes are in 8-byte doublewords, so entry 0's 10 and 17 mean
  // attributes at 80 spanning 136 bytes.
  auto toc = [&](int i, uint16_t tag, uint8_t spec, uint16_t dwoff, uint16_t dwsize) {
    uint8_t* e = out + 48 + 8 * i;
    wr(e, 0, tag, 2);
    e[2] = 0;
    e[3] = spec;
    wr(e, 4, dwoff, 2);
    wr(e, 6, dwsize, 2);
  };
  toc(0, kAt, 0, 10, 17);
  uint8_t* a = out + 80;
  wr(a, 0, in.mode, 4);
  wr(a, 4, in.nchildren, 4);
  wr(a, 8, in.nsubdirs, 4);
  wr(a, 12, in.user_flags, 4);
  wr(a, 16, in.uid, 4);
  wr(a, 20, in.gid, 4);
  wr(a, 24, in.size, 8);
  wr(a, 32, in.blocks, 8);
  wr(a, 40, time_of(in.atime), 8);
  wr(a, 48, time_of(in.mtime), 8);
  wr(a, 56, time_of(in.ctime), 8);
  wr(a, 64, in.crttime, 4);
  wr(a, 68, 0, 4);
  wr(a, 72, in.ntsec_key, 8);
  wr(a, 80, in.expandsize, 2);
  a[82] = 0;
  a[83] = in.attr_flags;
  std::memset(a + 84, 0, 8);
  wr(a, 92, in.dm_events, 4);
  wr(a, 96, in.affinity, 8);
  std::memset(a + 104, 0, 32);
  if (link) {
    toc(1, kSl, 0, 27, 88);
    std::memset(out + 216, 0, 704);
    std::memcpy(out + 216, in.area, text_len(in.area, 703));
  } else if (big) {
    toc(1, kXa, 0, 27, 90);
    wr(out, 216, in.xattr_blk, 8);
    std::memcpy(out + 232, in.area, 704);
  } else {
    toc(1, kEx, 11, 27, 44);
    for (int i = 0; i < 11; ++i) {
      std::memcpy(out + 216 + 32 * i, packed[i], 24);
      std::memset(out + 216 + 32 * i + 24, 0, 8);
    }
    toc(2, kXa, 0, 73, 46);
    wr(out, 584, in.xattr_blk, 8);
    std::memcpy(out + 600, in.area, 352);
  }
  // The count is always 4 even when slots are zero. binode_decode skips any tag it does not know,
  // including 0.
  wr(out, 22, 4, 2);  // bih_ntoc
  wr(out, 952, kMcbo, 4);
  wr(out, 956, 0, 4);
  // Written last, because the sum covers every byte placed above from 8 to 951.
  wr(out, 4, binode_sum(out, block_size), 4);
  return true;
}

// Returns 1 for a zero magic, -1 for any other wrong magic, -2 when the bottom lies outside the
// block, -3 for a wrong bottom magic, 22 for a checksum or structure failure, and 0 on success.
// Each TOC entry's range is checked against B before it is used.
int binode_decode(const uint8_t* in, size_t B, Inode* out) {
  const uint64_t magic = rd(in, 0, 4);
  if (magic != kMcbi) return magic == 0 ? 1 : -1;
  const size_t bottom = size_t(rd(in, 12, 2)) * 8;
  if (bottom >= B) return -2;
  if (rd(in, bottom, 4) != kMcbo) return -3;
  if (binode_sum(in, B) != rd(in, 4, 4)) return 22;  // a block without a type stores 0
  // The header (never over the mcan header) and the TOC inside the block.
  const size_t h = size_t(rd(in, 10, 2)) * 8;
  if (h < 16 || h + 32 > B) return 22;
  const size_t hdw = size_t(rd(in, h, 2));
  if (hdw < 4) return 22;
  const size_t toc = h + hdw * 8, ntoc = size_t(rd(in, h + 6, 2));
  if (toc > B || ntoc * 8 > B - toc) return 22;
  long at = -1, ex = -1, sl = -1, xa = -1;
  size_t xa_len = 0;
  for (size_t i = 0; i < ntoc; ++i) {
    const size_t e = toc + 8 * i;
    const uint64_t tag = rd(in, e, 2);
    const size_t dwoff = size_t(rd(in, e + 4, 2)), dws = size_t(rd(in, e + 6, 2));
    const size_t off = dwoff * 8, len = dws * 8;
    if (tag != kAt && tag != kEx && tag != kSl && tag != kXa) continue;
    if (off > B || len > B - off) return 22;
    if (tag == kAt) {
      // The attributes must come after their own TOC entry, start at doubleword ntoc + 6 or later,
      // and fit 136 bytes. With ntoc 4 that means 10 or later, which is exactly what binode_encode
      // writes.
      if (dwoff < ntoc + 6 || dws > 17 || off <= e || off + 136 > B) return 22;
      at = long(off);
    } else if (tag == kEx) {
      // Extents need an attribute section seen first and no symlink, 44 doublewords, and a spec
      // byte of 11. With ntoc 4, the minimum offset ntoc + 23 is 27, which matches the encoder.
      if (at < 0 || sl >= 0 || dwoff < ntoc + 23 || dws != 44 || in[e + 3] != 11) return 22;
      ex = long(off);
    } else if (tag == kSl) {
      if (ex >= 0) return 22;
      sl = long(off);
    } else {
      // The section holds a 16-byte header, whose first 8 bytes are the xattr block number,
      // followed by at most kArea attribute bytes.
      if (len < 16 || len - 16 > kArea) return 22;
      xa = long(off);
      xa_len = len - 16;
    }
  }
  // Link text, extents and attribute bytes share one area; parts that
  // would overlap there make the block contradictory.
  if (sl >= 0 && xa >= 0) return 22;
  if (ex >= 0 && xa >= 0 && xa_len > 352) return 22;
  Inode r{};
  r.flags = uint16_t(rd(in, h + 10, 2));
  r.gen = uint32_t(rd(in, h + 12, 4));
  r.seqno = rd(in, h + 16, 8);
  r.nextiel = rd(in, h + 24, 8);
  if (at >= 0) {
    const uint8_t* a = in + at;
    r.mode = uint32_t(rd(a, 0, 4));
    r.nchildren = uint32_t(rd(a, 4, 4));
    r.nsubdirs = uint32_t(rd(a, 8, 4));
    r.user_flags = uint32_t(rd(a, 12, 4));
    r.uid = uint32_t(rd(a, 16, 4));
    r.gid = uint32_t(rd(a, 20, 4));
    r.size = rd(a, 24, 8);
    r.blocks = rd(a, 32, 8);
    split(rd(a, 40, 8), r.atime);
    split(rd(a, 48, 8), r.mtime);
    split(rd(a, 56, 8), r.ctime);
    r.crttime = uint32_t(rd(a, 64, 4));
    r.ntsec_key = rd(a, 72, 8);
    r.expandsize = uint16_t(rd(a, 80, 2));
    r.attr_flags = a[83] & ~0x08;
    r.dm_events = uint32_t(rd(a, 92, 4));
    r.affinity = rd(a, 96, 8);
  }
  if (ex >= 0)
    for (int i = 0; i < 11; ++i) r.ext[i] = extent_unpack(in + ex + 32 * i);
  if (sl >= 0) {
    // The link text is bounded by both the block's end and 703 bytes.
    const size_t room = B - size_t(sl);
    std::memcpy(r.area, in + sl, text_len(in + sl, room < 703 ? room : 703));
    r.area_whole = true;
  }
  if (xa >= 0) {
    std::memcpy(r.area, in + xa + 16, xa_len);
    r.xattr_blk = rd(in, size_t(xa), 8);
    // The area counts as whole only when the attribute bytes go past the 352 that sit alongside
    // extents.
    r.area_whole = xa_len > 352;
  }
  r.marker_st = 0x4E6F;
  r.marker_en = 0x4465;
  *out = r;
  return 0;
}

}  // namespace layout_model
