// Field access on an on-disk inode slot of either layout, and the attribute
// checksums.
#include <cstring>

#include "common/base/log.h"
#include "disks/crc.h"
#include "metadata/inode/binodecnv.h"
#include "metadata/inode/binodecnv_bytes.h"
#include "metadata/inode/binodecnv_int.h"

using md::get_be16;
using md::get_be32;
using md::get_be64;
using md::put_be16;
using md::put_be32;
using md::put_be64;

namespace {

const uint8_t* bytes(const void* slot) { return static_cast<const uint8_t*>(slot); }

// The 'at' segment with its 136 bytes inside the block, or null.
const uint8_t* attr_seg(const void* slot) {
  // Asks for at least BIA_SIZE bytes, not just the segment's declared length, so every attribute
  // offset read through the result lies inside the block, even when the TOC declares a shorter
  // 'at' segment.
  md_segment s;
  if (!md_find_segment(bytes(slot), binodeblksize, SEG_AT, BIA_SIZE, &s)) return nullptr;
  return bytes(slot) + s.off;
}

// Field of an attribute selector: offset in 'at' / in dinode_t (SIZE_MAX: none)
// and width in bytes.
struct attr_field {
  size_t at_off;
  size_t di_off;
  int width;
};
// Markers for di_off in kAttr: NONE means the selector does not exist in the 512-byte layout (get
// and set give 11); ZERO means it reads as 0 there but cannot be set.
constexpr size_t NONE = static_cast<size_t>(-1);
constexpr size_t ZERO = static_cast<size_t>(-2);  // reads as 0 in the 512-byte layout
// Indexed directly by the selector value, so the rows must stay in binode_attr_sel order. The
// three *_TS rows reuse the plain time offsets and are refused by binode_set_attr.
const attr_field kAttr[] = {
    {BIA_MODE_OFF, DI_MODE_OFF, 4},           {BIA_NCHILDREN_OFF, DI_NCHILDREN_OFF, 4},
    {BIA_NSUBDIRS_OFF, DI_NSUBDIRS_OFF, 4},   {BIA_USER_FLAGS_OFF, DI_USER_FLAGS_OFF, 4},
    {BIA_UID_OFF, DI_UID_OFF, 4},             {BIA_GID_OFF, DI_GID_OFF, 4},
    {BIA_SIZE_OFF, DI_SIZE_OFF, 8},           {BIA_BLOCKS_OFF, DI_BLOCKS_OFF, 8},
    {BIA_ATIME_OFF, DI_ATIME_OFF, 8},         {BIA_MTIME_OFF, DI_MTIME_OFF, 8},
    {BIA_CTIME_OFF, DI_CTIME_OFF, 8},         {BIA_ATIME_OFF, DI_ATIME_OFF, 8},
    {BIA_MTIME_OFF, DI_MTIME_OFF, 8},         {BIA_CTIME_OFF, DI_CTIME_OFF, 8},
    {BIA_CRT_SECS_OFF, DI_CRTTIME_OFF, 4},    {BIA_CRT_NSECS_OFF, ZERO, 4},
    {BIA_NTSEC_KEY_OFF, NONE, 8},             {BIA_EXPANDSIZE_OFF, DI_EXPANDSIZE_OFF, 2},
    {BIA_ATTR_FLAGS_OFF, DI_ATTR_FLAGS_OFF, 1}, {BIA_DM_EVENTS_OFF, DI_DM_EVENTS_OFF, 4},
    {BIA_AFFINITY_OFF, DI_AFFINITY_OFF, 8},
};
constexpr int kAttrCount = sizeof kAttr / sizeof kAttr[0];

// A null p reads as 0, which is how ZERO fields come back. Only the output pointer matching width
// is written; the others are left alone. Any width other than 1, 2 or 4 is taken as 8.
void read_width(const uint8_t* p, int width, uint8_t* o8, uint16_t* o16, uint32_t* o32,
                uint64_t* o64) {
  switch (width) {
    case 1: if (o8) *o8 = p ? p[0] : 0; break;
    case 2: if (o16) *o16 = p ? get_be16(p, 0) : 0; break;
    case 4: if (o32) *o32 = p ? get_be32(p, 0) : 0; break;
    default: if (o64) *o64 = p ? get_be64(p, 0) : 0; break;
  }
}
// A null input pointer for the field's width writes nothing, yet the callers still return 0.
void write_width(uint8_t* p, int width, const uint8_t* i8, const uint16_t* i16,
                 const uint32_t* i32, const uint64_t* i64) {
  switch (width) {
    case 1: if (i8) p[0] = *i8; break;
    case 2: if (i16) put_be16(p, 0, *i16); break;
    case 4: if (i32) put_be32(p, 0, *i32); break;
    default: if (i64) put_be64(p, 0, *i64); break;
  }
}

// Header field offsets for the two layouts and their widths.
bool hdr_field(int which, size_t* off, int* width) {
  // The container header is taken at the fixed position that idinode_to_binode writes, just after
  // BI_HDR_DWSIZE doublewords of mcan header, not at the header size stored in the block.
  const size_t h = size_t{BI_HDR_DWSIZE} * 8;
  switch (which) {
    case BIH_NEXTIEL: *off = big_inodes ? h + BIH_NEXTIEL_OFF : DI_NEXTIEL_OFF; *width = 8; return true;
    case BIH_SEQNO: *off = big_inodes ? h + BIH_SEQNO_OFF : DI_SEQNO_OFF; *width = 8; return true;
    case BIH_FLAGS: *off = big_inodes ? h + BIH_FLAGS_OFF : DI_FLAGS_OFF; *width = 2; return true;
    case BIH_GEN: *off = big_inodes ? h + BIH_GEN_OFF : DI_GEN_OFF; *width = 4; return true;
    default: return false;
  }
}

}  // namespace

const uint8_t* binode_find_toc(const void* slot, uint16_t tag) {
  md_toc_view v;
  const uint8_t* b = bytes(slot);
  // Falls back to 512 when the geometry is unset. A block whose header or TOC does not fit gives
  // null, the same as an absent tag.
  if (!md_toc_view_of(b, binodeblksize ? binodeblksize : 512, &v)) return nullptr;
  for (uint32_t i = 0; i < v.ntoc; ++i) {
    size_t e = v.toc_off + TOC_ENTRY_SIZE * i;
    if (get_be16(b, e) == tag) return b + e;
  }
  return nullptr;
}

uint8_t* binode_find_segment(const void* slot, uint16_t tag) {
  md_segment s;
  // A min_size of 0 means only the declared length must fit inside the block. The pointer is
  // non-const so callers can write through it.
  if (!md_find_segment(bytes(slot), binodeblksize ? binodeblksize : 512, tag, 0, &s))
    return nullptr;
  return const_cast<uint8_t*>(bytes(slot)) + s.off;
}

uint32_t binode_segment_size(const void* slot, uint16_t tag) {
  md_segment s;
  // A missing segment and one of declared length 0 both give 0.
  if (!md_find_segment(bytes(slot), binodeblksize ? binodeblksize : 512, tag, 0, &s)) return 0;
  return static_cast<uint32_t>(s.size);
}

uint32_t binode_segment_spec(const void* slot, uint16_t tag) {
  md_segment s;
  if (!md_find_segment(bytes(slot), binodeblksize ? binodeblksize : 512, tag, 0, &s)) return 0;
  return s.spec;
}

int binode_get_hdr_field(const void* slot, int which, uint8_t* o8, uint16_t* o16, uint32_t* o32,
                         uint64_t* o64) {
  // In the 512-byte layout the offsets come from dinode_t and no TOC is consulted.
  BINODE_ASSERT(binodeblksize != 0);
  size_t off;
  int width;
  if (!hdr_field(which, &off, &width)) return BINODE_ENOSEL;
  read_width(bytes(slot) + off, width, o8, o16, o32, o64);
  return 0;
}

int binode_set_hdr_field(void* slot, int which, const uint8_t* i8, const uint16_t* i16,
                         const uint32_t* i32, const uint64_t* i64) {
  BINODE_ASSERT(binodeblksize != 0);
  (void)i8;
  size_t off;
  int width;
  if (!hdr_field(which, &off, &width)) return BINODE_ENOSEL;
  write_width(static_cast<uint8_t*>(slot) + off, width, nullptr, i16, i32, i64);
  return 0;
}

int binode_get_attr(const void* slot, int sel, uint8_t* o8, uint16_t* o16, uint32_t* o32,
                    uint64_t* o64) {
  BINODE_ASSERT(binodeblksize != 0);
  if (sel < 0 || sel >= kAttrCount) return BINODE_ENOSEL;
  const attr_field& f = kAttr[sel];
  // In the container layout every selector is defined, including NTSEC_KEY and CRT_NSECS. Only a
  // missing or too-short 'at' segment stops the read, with result 2.
  if (big_inodes) {
    const uint8_t* a = attr_seg(slot);
    if (!a) return BINODE_ENOENT;
    read_width(a + f.at_off, f.width, o8, o16, o32, o64);
    return 0;
  }
  if (f.di_off == NONE) return BINODE_ENOSEL;
  // ZERO passes a null pointer, so read_width stores 0 in the output of the field's width.
  read_width(f.di_off == ZERO ? nullptr : bytes(slot) + f.di_off, f.width, o8, o16, o32, o64);
  return 0;
}

int binode_set_attr(void* slot, int sel, const uint8_t* i8, const uint16_t* i16,
                    const uint32_t* i32, const uint64_t* i64) {
  BINODE_ASSERT(binodeblksize != 0);
  if (sel < 0 || sel >= kAttrCount) return BINODE_ENOSEL;
  // The *_TS selectors alias the plain time fields, so writes go only through ATIME, MTIME and
  // CTIME.
  if (sel >= BIA_SEL_ATIME_TS && sel <= BIA_SEL_CTIME_TS) return BINODE_ENOSEL;
  const attr_field& f = kAttr[sel];
  if (big_inodes) {
    uint8_t* a = const_cast<uint8_t*>(attr_seg(slot));
    if (!a) return BINODE_ENOENT;
    write_width(a + f.at_off, f.width, i8, i16, i32, i64);
    return 0;
  }
  if (f.di_off == NONE || f.di_off == ZERO) return BINODE_ENOSEL;
  write_width(static_cast<uint8_t*>(slot) + f.di_off, f.width, i8, i16, i32, i64);
  return 0;
}

int binode_get_xattr_blk(const void* slot, int which, uint64_t* out) {
  BINODE_ASSERT(binodeblksize != 0);
  if (which != 0) return BINODE_ENOSEL;
  if (!big_inodes) {
    *out = get_be64(bytes(slot), DI_XATTR_BLK_OFF);
    return 0;
  }
  md_segment s;
  // Needs at least BIX_XATTRS_OFF bytes so the next-block word at BIX_NEXT_OFF lies inside the
  // block.
  if (!md_find_segment(bytes(slot), binodeblksize, SEG_XA, BIX_XATTRS_OFF, &s))
    return BINODE_ENOENT;
  *out = get_be64(bytes(slot), s.off + BIX_NEXT_OFF);
  return 0;
}

int binode_xattr_area(void* slot, void** out) {
  BINODE_ASSERT(binodeblksize != 0);
  uint8_t* b = static_cast<uint8_t*>(slot);
  if (!big_inodes) {
    *out = b + DI_XATTR_OFF;
    return 0;
  }
  md_segment s;
  if (!md_find_segment(b, binodeblksize, SEG_XA, BIX_XATTRS_OFF, &s)) return BINODE_ENOENT;
  *out = b + s.off + BIX_XATTRS_OFF;
  return 0;
}

int binode_xattr_length(const void* slot, int* out) {
  BINODE_ASSERT(binodeblksize != 0);
  if (!big_inodes) {
    *out = (get_be16(bytes(slot), DI_FLAGS_OFF) & DI_FLAG_BIGXATTR) ? DI_XATTR_LARGE
                                                                    : DI_XATTR_SMALL;
    return 0;
  }
  md_segment s;
  // A segment no longer than its header holds no attribute bytes and counts as missing, with *out
  // set to 0.
  if (!md_find_segment(bytes(slot), binodeblksize, SEG_XA, 0, &s) || s.size <= BIX_XATTRS_OFF) {
    *out = 0;
    return BINODE_ENOENT;
  }
  *out = static_cast<int>(s.size - BIX_XATTRS_OFF);
  return 0;
}

int binode_extent_ptr(void* slot, int i, void** out) {
  BINODE_ASSERT(binodeblksize != 0);
  uint8_t* b = static_cast<uint8_t*>(slot);
  if (!big_inodes) {
    if (i < 0 || i >= INODE_NEXTENTS) return BINODE_ENOSEL;
    *out = b + DI_EXTENTS_OFF + PACKED_EXT_SIZE * i;
    return 0;
  }
  md_segment s;
  if (!md_find_segment(b, binodeblksize, SEG_EX, 0, &s)) return BINODE_ENOENT;
  // Slot i needs i + 1 whole slots inside the segment. With 32-byte slots and a 352-byte segment,
  // i = 10 ends at 352 and passes, while i = 11 would need 384 and gives 11.
  if (i < 0 || size_t(i + 1) * BINODE_EXT_SIZE > s.size) return BINODE_ENOSEL;
  *out = b + s.off + BINODE_EXT_SIZE * i;
  return 0;
}

int binode_extent_count(const void* slot, int* out) {
  BINODE_ASSERT(binodeblksize != 0);
  // Only the container keeps a count, in the spec byte of the 'ex' TOC entry. A missing segment
  // reads as 0 extents, still with result 0.
  if (!big_inodes) return BINODE_ENOSEL;
  md_segment s;
  *out = md_find_segment(bytes(slot), binodeblksize, SEG_EX, 0, &s) ? s.spec : 0;
  return 0;
}

int binode_extent_area_size(const void* slot, int* out) {
  BINODE_ASSERT(binodeblksize != 0);
  if (!big_inodes) {
    *out = DI_EXTENT_AREA;
    return 0;
  }
  md_segment s;
  *out = md_find_segment(bytes(slot), binodeblksize, SEG_EX, 0, &s) ? static_cast<int>(s.size) : 0;
  return 0;
}

int binode_get_extent(const void* slot, idinode_ext_t* out, int i) {
  void* p;
  int r = binode_extent_ptr(const_cast<void*>(slot), i, &p);
  if (r != 0) return r;
  // One decoder serves both layouts because the container's 32-byte slot begins with the same
  // 24-byte packed form.
  dinode_ext_decode(static_cast<const uint8_t*>(p), out);
  return 0;
}

int binode_set_extent(const idinode_ext_t* in, void* slot, int i) {
  void* p;
  int r = binode_extent_ptr(slot, i, &p);
  if (r != 0) return r;
  // The container encoder also zeroes the 8 bytes after the packed form. On result 22 the slot is
  // untouched.
  return big_inodes ? binode_ext_encode(in, static_cast<uint8_t*>(p))
                    : dinode_ext_encode(in, static_cast<uint8_t*>(p));
}

int binode_has_attrs(const void* slot) {
  BINODE_ASSERT(binodeblksize != 0);
  // The 512-byte layout always holds its attributes, so the result there is always 0.
  if (!big_inodes) return 0;
  return attr_seg(slot) ? 0 : BINODE_ENOENT;
}

void binode_clear_markers(void* slot) {
  BINODE_ASSERT(binodeblksize != 0);
  uint8_t* b = static_cast<uint8_t*>(slot);
  if (!big_inodes) {
    put_be16(b, DI_MARKER_ST_OFF, 0);
    put_be16(b, DI_MARKER_EN_OFF, 0);
    return;
  }
  // The bottom marker is found through the block's own scope word. When that points at or past the
  // block end, only the top magic is cleared.
  size_t bottom = size_t{get_be16(b, MC_DWSCOPE_OFF)} * 8;
  put_be32(b, MC_MAGIC_OFF, 0);
  if (bottom < binodeblksize) {
    put_be32(b, bottom, 0);
    put_be32(b, bottom + 4, 0);
  }
}

// ---- Attribute checksums ----
// They run over a private copy with the excluded fields zeroed, so the slot
// itself is never changed.

uint32_t dinode_attr_cksum(const void* slot) {
  uint8_t copy[DINODE_SIZE];
  std::memcpy(copy, slot, DINODE_SIZE);
  put_be64(copy, DI_ATIME_OFF, 0);
  put_be64(copy, DI_NEXTIEL_OFF, 0);
  put_be64(copy, DI_SEQNO_OFF, 0);
  bool dir = (get_be32(copy, DI_MODE_OFF) & IFMT) == IFDIR;
  if (dir) {
    put_be64(copy, DI_SIZE_OFF, 0);
    put_be64(copy, DI_BLOCKS_OFF, 0);
  }
  // Directories are summed only up to the extent area, so their size, blocks and extents drop out.
  // Other inodes are summed over all DINODE_SIZE bytes with atime, nextiel and seqno zeroed.
  return crc32_compute(copy, dir ? static_cast<int>(DI_EXTENTS_OFF) : static_cast<int>(DINODE_SIZE));
}

uint32_t inode_attr_cksum(const void* slot) {
  // The container sum covers only the 136-byte 'at' segment, with atime and, for directories, size
  // and blocks zeroed. Header fields such as seqno are outside it.
  if (!big_inodes) return dinode_attr_cksum(slot);
  const uint8_t* biap = attr_seg(slot);
  BINODE_ASSERT(biap != NULL);
  if (!biap) return 0;
  uint8_t copy[BIA_SIZE];
  std::memcpy(copy, biap, BIA_SIZE);
  put_be64(copy, BIA_ATIME_OFF, 0);
  if ((get_be32(copy, BIA_MODE_OFF) & IFMT) == IFDIR) {
    put_be64(copy, BIA_SIZE_OFF, 0);
    put_be64(copy, BIA_BLOCKS_OFF, 0);
  }
  return crc32_compute(copy, BIA_SIZE);
}

uint32_t binode_attr_crc(const void* slot) {
  const uint8_t* biap = attr_seg(slot);
  BINODE_ASSERT(biap != NULL);
  if (!biap) return 0;
  // A raw CRC over the 'at' segment as stored, with no field excluded.
  return crc32_compute(biap, BIA_SIZE);
}
