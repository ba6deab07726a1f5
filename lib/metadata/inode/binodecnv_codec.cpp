// Conversions between the on-disk inode layouts and idinode_t, and the packed
// extent codecs.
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

// ---- Extents ----

void dinode_ext_decode(const uint8_t packed[24], idinode_ext_t* out) {
  // A first word equal to EXT_WIDE_FORM selects the wide form: 6-byte file block at 2, 8-byte base
  // at 8 and 8-byte end at 16. Otherwise it is the normal form: flags, stripe-group word, 6-byte
  // file block at 4, then 7-byte base and end at 10 and 17. Both forms fill 24 bytes.
  uint16_t flags = get_be16(packed, 0);
  if (flags == EXT_WIDE_FORM) {
    out->flags = EXT_FLAG_LINK;
    out->sg = 0;
    // get_ben joins n bytes most significant first; bytes 01 02 03 with n = 3 give 0x010203.
    out->frblock = md::get_ben(packed, 2, 6);
    out->base = get_be64(packed, 8);
    out->end = get_be64(packed, 16);
  } else {
    out->flags = flags;
    out->sg = get_be16(packed, 2);
    out->frblock = md::get_ben(packed, 4, 6);
    out->base = md::get_ben(packed, 10, 7);
    out->end = md::get_ben(packed, 17, 7);
  }
}

void binode_ext_decode(const uint8_t packed[32], idinode_ext_t* out) {
  dinode_ext_decode(packed, out);
}

// Whether an in-core extent can be stored without losing a bit: the wide
// form (flags 4) keeps a 48-bit file block and 64-bit disk blocks; the
// normal form 16-bit flags and stripe-group word, a 48-bit file block and
// 56-bit disk blocks, and never the flags 5 that mark the wide form.
static bool ext_fits(const idinode_ext_t* in) {
  constexpr uint64_t k48 = uint64_t{1} << 48, k56 = uint64_t{1} << 56;
  // Example: frblock 2^48 needs 49 bits and is refused in both forms; 2^48 - 1 fits.
  if (in->frblock >= k48) return false;
  if (in->flags == EXT_FLAG_LINK) return true;
  return in->flags <= 0xFFFF && in->flags != EXT_WIDE_FORM && in->sg <= 0xFFFF &&
         in->base < k56 && in->end < k56;
}

static void ext_pack(const idinode_ext_t* in, uint8_t* packed) {
  if (in->flags == EXT_FLAG_LINK) {
    put_be16(packed, 0, EXT_WIDE_FORM);
    md::put_ben(packed, 2, in->frblock, 6);
    put_be64(packed, 8, in->base);
    put_be64(packed, 16, in->end);
  } else {
    put_be16(packed, 0, static_cast<uint16_t>(in->flags));
    put_be16(packed, 2, static_cast<uint16_t>(in->sg));
    md::put_ben(packed, 4, in->frblock, 6);
    md::put_ben(packed, 10, in->base, 7);
    md::put_ben(packed, 17, in->end, 7);
  }
}

int dinode_ext_encode(const idinode_ext_t* in, uint8_t packed[24]) {
  if (!ext_fits(in)) return BINODE_EINVAL;
  ext_pack(in, packed);
  return 0;
}

int binode_ext_encode(const idinode_ext_t* in, uint8_t packed[32]) {
  if (!ext_fits(in)) return BINODE_EINVAL;
  ext_pack(in, packed);
  // Zeroes the 8 bytes that follow the 24-byte packed form in the 32-byte container slot.
  std::memset(packed + PACKED_EXT_SIZE, 0, BINODE_EXT_SIZE - PACKED_EXT_SIZE);
  return 0;
}

// ---- 512-byte layout ----

static idinode_time_t split_time(uint64_t t) {
  // The upper 32 bits hold seconds and the lower 32 nanoseconds; 0x0000000500000007 splits to 5 s
  // and 7 ns. join_time reverses it exactly.
  return idinode_time_t{static_cast<uint32_t>(t >> 32), static_cast<uint32_t>(t)};
}
static uint64_t join_time(idinode_time_t t) { return (uint64_t{t.tv_sec} << 32) | t.tv_nsec; }

static bool is_dir(uint32_t mode) { return (mode & IFMT) == IFDIR; }
static bool is_symlink(uint32_t mode) { return (mode & IFMT) == IFLNK; }

int dinode_to_idinode(const void* slot, idinode_t* dest) {
  const uint8_t* b = static_cast<const uint8_t*>(slot);
  // The slot is converted into a copy of the caller's record, which takes
  // it only when the slot is a sound inode: a refusal changes nothing.
  const int valid = md_validate_512(b);
  if (valid != 0) return valid;
  // Starting from the caller's record keeps any field the slot does not supply, such as
  // idi_ntsec_key.
  idinode_t rec = *dest;
  idinode_t* out = &rec;
  uint16_t flags = get_be16(b, DI_FLAGS_OFF);
  out->idi_marker_st = get_be16(b, DI_MARKER_ST_OFF);
  out->idi_reserved0 = 0;
  // Bit 0x08 of the attribute flags is dropped on every decode; the encoders write the byte back
  // as it is.
  out->idi_attr_flags = b[DI_ATTR_FLAGS_OFF] & ~0x08;
  out->idi_expandsize = get_be16(b, DI_EXPANDSIZE_OFF);
  out->idi_flags = flags;
  out->idi_mode = get_be32(b, DI_MODE_OFF);
  out->idi_nchildren = get_be32(b, DI_NCHILDREN_OFF);
  out->idi_uid = get_be32(b, DI_UID_OFF);
  out->idi_gid = get_be32(b, DI_GID_OFF);
  out->idi_affinity = get_be64(b, DI_AFFINITY_OFF);
  out->idi_size = get_be64(b, DI_SIZE_OFF);
  out->idi_atime = split_time(get_be64(b, DI_ATIME_OFF));
  out->idi_mtime = split_time(get_be64(b, DI_MTIME_OFF));
  out->idi_ctime = split_time(get_be64(b, DI_CTIME_OFF));
  out->idi_blocks = get_be64(b, DI_BLOCKS_OFF);
  out->idi_nextiel = get_be64(b, DI_NEXTIEL_OFF);
  out->idi_seqno = get_be64(b, DI_SEQNO_OFF);
  out->idi_gen = get_be32(b, DI_GEN_OFF);
  out->idi_xattr_blk = get_be64(b, DI_XATTR_BLK_OFF);
  out->idi_crttime = get_be32(b, DI_CRTTIME_OFF);
  out->idi_nsubdirs = get_be32(b, DI_NSUBDIRS_OFF);
  // User flags are read only when the flags word marks the newer fields as valid; otherwise they
  // come back as 0.
  out->idi_user_flags = (flags & DI_FLAG_NSUBDIRS) ? get_be32(b, DI_USER_FLAGS_OFF) : 0;

  // Only a slot written without a valid di_nsubdirs counts every child as a
  // subdirectory; a valid count is read as stored, 0 included.
  if (is_dir(out->idi_mode) && !(flags & DI_FLAG_NSUBDIRS)) out->idi_nsubdirs = out->idi_nchildren;

  if (is_symlink(out->idi_mode)) {
    std::memset(out->idi_u.idi_area, 0, IDI_AREA_SIZE);
    // The text ends at the first zero byte or after DI_SYMLINK_MAX bytes. The rest of the area is
    // zero, so the in-core link text is always terminated.
    size_t n = strnlen(reinterpret_cast<const char*>(b + DI_XATTR_OFF), DI_SYMLINK_MAX);
    std::memcpy(out->idi_u.idi_area, b + DI_XATTR_OFF, n);
  } else if (flags & DI_FLAG_BIGXATTR) {
    // With the large attribute area the extent slots are not read from disk and are left zeroed in
    // the record.
    std::memset(out->idi_u.x.idi_ext, 0, sizeof out->idi_u.x.idi_ext);
    std::memcpy(out->idi_u.idi_area, b + DI_XATTR_OFF, DI_XATTR_LARGE);
  } else {
    std::memcpy(out->idi_u.idi_area, b + DI_XATTR_OFF, DI_XATTR_SMALL);
    for (int i = 0; i < INODE_NEXTENTS; ++i) {
      const uint8_t* p = b + DI_EXTENTS_OFF + PACKED_EXT_SIZE * i;
      idinode_ext_t e{};
      // A packed slot whose first word is 0 is unused and decodes as an all-zero extent.
      if (get_be16(p, 0) != 0) dinode_ext_decode(p, &e);
      out->idi_u.x.idi_ext[i] = e;
    }
  }
  out->idi_dm_events = get_be32(b, DI_DM_EVENTS_OFF);
  out->idi_reserved1 = 0;
  out->idi_marker_en = get_be16(b, DI_MARKER_EN_OFF);
  *dest = rec;
  return 0;
}

// Whether every value the layout stores of in fits its field: the extents it
// writes and the link text (which a longer one would lose its tail of).
static bool record_fits(const idinode_t* in, bool container) {
  // A link text is judged by length only, with extents ignored. A link text of exactly
  // DI_SYMLINK_MAX (368) bytes fits the 512-byte layout, and 369 is refused.
  if (is_symlink(in->idi_mode))
    return strnlen(in->idi_u.idi_symlink, IDI_AREA_SIZE) <=
           (container ? BI_SYMLINK_MAX : DI_SYMLINK_MAX);
  if (in->idi_flags & DI_FLAG_BIGXATTR) return true;
  for (int i = 0; i < INODE_NEXTENTS; ++i) {
    const idinode_ext_t* e = &in->idi_u.x.idi_ext[i];
    // The 512-byte layout writes only the slots in use; the container all 11.
    if ((container || e->flags != 0) && !ext_fits(e)) return false;
  }
  return true;
}

int idinode_to_dinode(const idinode_t* in, void* slot) {
  // Checked before any byte is written, so a refusal leaves the slot as it was.
  if (!record_fits(in, false)) return BINODE_EINVAL;
  uint8_t* b = static_cast<uint8_t*>(slot);
  uint16_t flags = in->idi_flags;
  // Marking nsubdirs as valid, unless the caller opts out with DI_FLAG_NO_NSUBDIRS, makes
  // dinode_to_idinode read the stored count back instead of copying nchildren.
  if (!(flags & DI_FLAG_NO_NSUBDIRS)) flags |= DI_FLAG_NSUBDIRS;
  put_be16(b, DI_MARKER_ST_OFF, DI_MARKER_ST);
  b[2] = 0;
  b[DI_ATTR_FLAGS_OFF] = in->idi_attr_flags;
  put_be16(b, DI_EXPANDSIZE_OFF, in->idi_expandsize);
  put_be16(b, DI_FLAGS_OFF, flags);
  put_be32(b, DI_MODE_OFF, in->idi_mode);
  put_be32(b, DI_NCHILDREN_OFF, in->idi_nchildren);
  put_be32(b, DI_UID_OFF, in->idi_uid);
  put_be32(b, DI_GID_OFF, in->idi_gid);
  put_be64(b, DI_AFFINITY_OFF, in->idi_affinity);
  put_be64(b, DI_SIZE_OFF, in->idi_size);
  put_be64(b, DI_ATIME_OFF, join_time(in->idi_atime));
  put_be64(b, DI_MTIME_OFF, join_time(in->idi_mtime));
  put_be64(b, DI_CTIME_OFF, join_time(in->idi_ctime));
  put_be64(b, DI_BLOCKS_OFF, in->idi_blocks);
  put_be64(b, DI_NEXTIEL_OFF, in->idi_nextiel);
  put_be64(b, DI_SEQNO_OFF, in->idi_seqno);
  put_be32(b, DI_GEN_OFF, in->idi_gen);
  put_be32(b, DI_USER_FLAGS_OFF, in->idi_user_flags);
  put_be64(b, DI_XATTR_BLK_OFF, in->idi_xattr_blk);
  put_be32(b, DI_CRTTIME_OFF, in->idi_crttime);
  put_be32(b, DI_NSUBDIRS_OFF, in->idi_nsubdirs);
  if (is_symlink(in->idi_mode)) {
    // Clears the whole region up to the DM events word, so no bytes of earlier attributes or
    // extents remain after the link text.
    std::memset(b + DI_XATTR_OFF, 0, DI_DM_EVENTS_OFF - DI_XATTR_OFF);
    size_t n = strnlen(in->idi_u.idi_symlink, DI_SYMLINK_MAX);
    std::memcpy(b + DI_XATTR_OFF, in->idi_u.idi_area, n);
  } else if (in->idi_flags & DI_FLAG_BIGXATTR) {
    std::memcpy(b + DI_XATTR_OFF, in->idi_u.idi_area, DI_XATTR_LARGE);
  } else {
    for (int i = 0; i < INODE_NEXTENTS; ++i) {
      uint8_t* p = b + DI_EXTENTS_OFF + PACKED_EXT_SIZE * i;
      // Unused slots are written as 24 zero bytes, which the decoder treats as empty.
      if (in->idi_u.x.idi_ext[i].flags != 0)
        ext_pack(&in->idi_u.x.idi_ext[i], p);
      else
        std::memset(p, 0, PACKED_EXT_SIZE);
    }
    std::memcpy(b + DI_XATTR_OFF, in->idi_u.idi_area, DI_XATTR_SMALL);
  }
  put_be32(b, DI_DM_EVENTS_OFF, in->idi_dm_events);
  b[508] = 0;
  b[509] = 0;
  put_be16(b, DI_MARKER_EN_OFF, DI_MARKER_EN);
  return 0;
}

// ---- Container layout ----

bool md_toc_view_of(const uint8_t* b, size_t size, md_toc_view* out) {
  size_t hdr = size_t{get_be16(b, MC_HDR_DWSIZE_OFF)} * 8;
  // The mcan header must be at least 16 bytes and leave room for the binode header. Later bounds
  // use size - toc only after toc <= size is known, so the sums cannot wrap.
  if (hdr < 16 || hdr + BIH_SIZE > size) return false;
  uint16_t dw = get_be16(b, hdr + BIH_DWSIZE_OFF);
  if (dw < BIH_MIN_DWSIZE) return false;
  size_t toc = hdr + size_t{dw} * 8;
  uint32_t ntoc = get_be16(b, hdr + BIH_NTOC_OFF);
  if (toc > size || size_t{ntoc} * TOC_ENTRY_SIZE > size - toc) return false;
  *out = md_toc_view{hdr, toc, ntoc};
  return true;
}

bool md_find_segment(const uint8_t* b, size_t size, uint16_t tag, size_t min_size,
                     md_segment* out) {
  md_toc_view v;
  if (!md_toc_view_of(b, size, &v)) return false;
  for (uint32_t i = 0; i < v.ntoc; ++i) {
    size_t e = v.toc_off + TOC_ENTRY_SIZE * i;
    if (get_be16(b, e + TOC_SEGDESC_OFF) != tag) continue;
    size_t off = size_t{get_be16(b, e + TOC_DWOFFSET_OFF)} * 8;
    size_t len = size_t{get_be16(b, e + TOC_DWSIZE_OFF)} * 8;
    // The first entry with the tag decides. If it lies outside the block with max(len, min_size)
    // bytes, the result is false without searching further. Example: an 'at' of 64 bytes at 3968
    // in a 4096 block, asked for 136 bytes, fails because only 128 remain.
    size_t need = len > min_size ? len : min_size;
    if (off > size || need > size - off) return false;
    *out = md_segment{e, off, len, b[e + TOC_SEGSPEC_OFF]};
    return true;
  }
  return false;
}

static uint32_t container_size() { return binodeblksize ? binodeblksize : 512; }

uint32_t binode_cksum(const void* slot) {
  const uint8_t* b = static_cast<const uint8_t*>(slot);
  // The scope is in doublewords and is cut at the block end. A scope of 60 covers bytes 8 to 479,
  // 472 bytes in all, and a scope of 1 or less sums nothing.
  size_t end = size_t{get_be16(b, MC_DWSCOPE_OFF)} * 8;
  if (end > container_size()) end = container_size();
  uint32_t len = end > 8 ? static_cast<uint32_t>(end - 8) : 0;
  switch (b[MC_CSTYPE_OFF]) {
    case MC_CS_CRC32:
      return crc32_compute(b + 8, static_cast<int>(len));
    case MC_CS_CRC32C:
      return crc32c_update(0xFFFFFFFFu, b + 8, len);
    default:
      return 0;
  }
}

void binode_set_cksum(void* slot) {
  // The 512-byte layout has no checksum word, so this does nothing there.
  if (!big_inodes) return;
  uint8_t* b = static_cast<uint8_t*>(slot);
  put_be32(b, MC_CHECKSUM_OFF, binode_cksum(slot));
}

int binode_to_idinode(const void* slot, idinode_t* out) {
  return binode_convert(slot, out, nullptr);
}

int binode_convert(const void* slot, idinode_t* dest, const char** reason) {
  const char* ignored;
  // why is bound either to the caller's pointer or to a local, so each assignment below reports
  // the reason without a null check.
  const char*& why = reason ? *reason : ignored;
  why = nullptr;
  if (!big_inodes) {
    int r = dinode_to_idinode(slot, dest);
    if (r != 0) why = r == 1 ? "empty inode slot" : "bad inode markers";
    return r;
  }
  const uint8_t* b = static_cast<const uint8_t*>(slot);
  const size_t size = binodeblksize;
  int v = binode_validate(slot);
  if (v != 0) {
    why = v == 1 ? "empty inode slot" : v == -1 ? "bad mcan marker" : v == -2 ? "bad mcan scope"
                                                                            : "bad mcan bottom";
    return v;
  }
  // A block of checksum type 0 carries no checksum: its checksum word is not
  // looked at, since the metadata server that writes inode blocks may leave
  // anything there.
  if (b[MC_CSTYPE_OFF] != MC_CS_NONE && binode_cksum(slot) != get_be32(b, MC_CHECKSUM_OFF)) {
    why = "checksum mismatch";
    return BINODE_EINVAL;
  }
  md_toc_view tv;
  if (!md_toc_view_of(b, size, &tv)) {
    why = "binode header or TOC outside the block";
    return BINODE_EINVAL;
  }
  auto refuse = [&](const char* text) {
    why = text;
    return BINODE_EINVAL;
  };
  // The whole block is judged before any of it is converted, into a copy
  // of the caller's record that the caller gets only when all of it holds.
  const size_t h = tv.hdr_off;

  // Segment places; each must lie inside the block with the bytes it is read for.
  long at = -1, ex = -1, sl = -1, xa = -1;
  size_t xa_size = 0;
  int ex_count = 0;
  for (uint32_t i = 0; i < tv.ntoc; ++i) {
    size_t e = tv.toc_off + TOC_ENTRY_SIZE * i;
    uint16_t tag = get_be16(b, e + TOC_SEGDESC_OFF);
    size_t dwoff = get_be16(b, e + TOC_DWOFFSET_OFF);
    size_t dwsize = get_be16(b, e + TOC_DWSIZE_OFF);
    size_t off = dwoff * 8, len = dwsize * 8;
    // Only these four tags are bounds-checked and kept; entries with other tags are skipped
    // without being looked at.
    if (tag != SEG_AT && tag != SEG_EX && tag != SEG_SL && tag != SEG_XA) continue;
    if (off > size || len > size - off) return refuse("segment outside the block");
    switch (tag) {
      case SEG_AT:
        // The 'at' segment must start at or past doubleword ntoc + 6 and after its own TOC entry,
        // must not declare more than BIA_DWSIZE, and must leave BIA_SIZE bytes before the block
        // end.
        if (dwoff < tv.ntoc + 6 || dwsize > BIA_DWSIZE || off <= e || BIA_SIZE > size - off)
          return refuse("bad 'at' segment");
        at = static_cast<long>(off);
        break;
      case SEG_EX:
        // In TOC order, 'ex' must follow 'at' and must not follow 'sl'. Its spec must be exactly
        // INODE_NEXTENTS, so the decode below fills every in-core slot.
        if (at < 0 || sl >= 0 || dwoff < tv.ntoc + 23 || dwsize != BI_EX_DWSIZE ||
            b[e + TOC_SEGSPEC_OFF] != INODE_NEXTENTS)
          return refuse("bad 'ex' segment");
        ex = static_cast<long>(off);
        ex_count = b[e + TOC_SEGSPEC_OFF];
        break;
      case SEG_SL:
        if (ex >= 0) return refuse("'sl' together with 'ex'");
        sl = static_cast<long>(off);
        break;
      case SEG_XA:
        // Attribute bytes, the segment length after its header, must fit the 704-byte in-core
        // area.
        if (len < BIX_XATTRS_OFF || len - BIX_XATTRS_OFF > IDI_AREA_SIZE)
          return refuse("bad 'xa' segment");
        xa = static_cast<long>(off);
        xa_size = len;
        break;
    }
  }
  // The segments share one in-core area: attribute bytes from its start,
  // the extents after the first 352 bytes, the link text over all of it. A
  // set whose parts would overlap there is refused rather than merged.
  if (sl >= 0 && xa >= 0) return refuse("'sl' together with 'xa'");
  // Beside 'ex', the attribute bytes may use only the first 352 bytes, the part before the in-core
  // extents.
  if (ex >= 0 && xa >= 0 && xa_size - BIX_XATTRS_OFF > IDI_XATTR_BASE)
    return refuse("'xa' longer than the room beside 'ex'");

  idinode_t rec = *dest;
  idinode_t* out = &rec;
  out->idi_flags = get_be16(b, h + BIH_FLAGS_OFF);
  out->idi_seqno = get_be64(b, h + BIH_SEQNO_OFF);
  out->idi_gen = get_be32(b, h + BIH_GEN_OFF);
  out->idi_nextiel = get_be64(b, h + BIH_NEXTIEL_OFF);
  // Without an 'at' segment the attribute fields keep the caller's values.
  if (at >= 0) {
    const uint8_t* a = b + at;
    out->idi_mode = get_be32(a, BIA_MODE_OFF);
    out->idi_nchildren = get_be32(a, BIA_NCHILDREN_OFF);
    out->idi_nsubdirs = get_be32(a, BIA_NSUBDIRS_OFF);
    out->idi_user_flags = get_be32(a, BIA_USER_FLAGS_OFF);
    out->idi_uid = get_be32(a, BIA_UID_OFF);
    out->idi_gid = get_be32(a, BIA_GID_OFF);
    out->idi_size = get_be64(a, BIA_SIZE_OFF);
    out->idi_blocks = get_be64(a, BIA_BLOCKS_OFF);
    out->idi_atime = split_time(get_be64(a, BIA_ATIME_OFF));
    out->idi_mtime = split_time(get_be64(a, BIA_MTIME_OFF));
    out->idi_ctime = split_time(get_be64(a, BIA_CTIME_OFF));
    out->idi_crttime = get_be32(a, BIA_CRT_SECS_OFF);
    out->idi_ntsec_key = get_be64(a, BIA_NTSEC_KEY_OFF);
    out->idi_expandsize = get_be16(a, BIA_EXPANDSIZE_OFF);
    out->idi_attr_flags = a[BIA_ATTR_FLAGS_OFF] & ~0x08;
    out->idi_dm_events = get_be32(a, BIA_DM_EVENTS_OFF);
    out->idi_affinity = get_be64(a, BIA_AFFINITY_OFF);
  }
  if (ex >= 0)
    for (int i = 0; i < ex_count; ++i)
      binode_ext_decode(b + ex + BINODE_EXT_SIZE * i, &out->idi_u.x.idi_ext[i]);
  if (sl >= 0) {
    std::memset(out->idi_u.idi_area, 0, IDI_AREA_SIZE);
    size_t room = size - static_cast<size_t>(sl);
    // The text is bounded by the block end and by BI_SYMLINK_MAX, not by the segment's declared
    // length.
    size_t max = room < BI_SYMLINK_MAX ? room : BI_SYMLINK_MAX;
    size_t n = strnlen(reinterpret_cast<const char*>(b + sl), max);
    std::memcpy(out->idi_u.idi_area, b + sl, n);
  }
  if (xa >= 0) {
    std::memcpy(out->idi_u.idi_area, b + xa + BIX_XATTRS_OFF, xa_size - BIX_XATTRS_OFF);
    out->idi_xattr_blk = get_be64(b, static_cast<size_t>(xa) + BIX_NEXT_OFF);
  } else {
    // No 'xa' means no chained attribute block, so the record always gets a definite value here.
    out->idi_xattr_blk = 0;
  }
  // The in-core record carries the 512-byte layout's markers whichever layout it came from.
  out->idi_marker_st = DI_MARKER_ST;
  out->idi_marker_en = DI_MARKER_EN;
  *dest = rec;
  return 0;
}

static void put_toc(uint8_t* b, int index, uint16_t tag, uint8_t spec, uint16_t dwoff,
                    uint16_t dwsize) {
  size_t e = BI_TOC_OFF + TOC_ENTRY_SIZE * index;
  put_be16(b, e + TOC_SEGDESC_OFF, tag);
  b[e + TOC_REV_OFF] = 0;
  b[e + TOC_SEGSPEC_OFF] = spec;
  put_be16(b, e + TOC_DWOFFSET_OFF, dwoff);
  put_be16(b, e + TOC_DWSIZE_OFF, dwsize);
}

static void put_xa(uint8_t* b, size_t off, const idinode_t* in, size_t bytes) {
  put_be64(b, off + BIX_NEXT_OFF, in->idi_xattr_blk);
  std::memcpy(b + off + BIX_XATTRS_OFF, in->idi_u.idi_area, bytes);
}

int idinode_to_binode(const idinode_t* in, void* slot) {
  if (!big_inodes) return idinode_to_dinode(in, slot);
  if (!record_fits(in, true)) return BINODE_EINVAL;
  uint8_t* b = static_cast<uint8_t*>(slot);
  // mcan header; the checksum is stored last.
  put_be32(b, MC_MAGIC_OFF, MC_MAGIC);
  put_be32(b, MC_CHECKSUM_OFF, 0);
  // Every container written here uses CRC-32C, so binode_convert always checks its sum on read.
  b[MC_CSTYPE_OFF] = MC_CS_CRC32C;
  b[MC_RESERVED_OFF] = 0;
  put_be16(b, MC_HDR_DWSIZE_OFF, BI_HDR_DWSIZE);
  put_be16(b, MC_DWSCOPE_OFF, BI_DWSCOPE);
  // Whole block size in doublewords; a 4096-byte block stores 512.
  put_be16(b, MC_DWSIZE_OFF, static_cast<uint16_t>(binodeblksize / 8));

  const size_t h = size_t{BI_HDR_DWSIZE} * 8;
  put_be16(b, h + BIH_DWSIZE_OFF, BIH_MIN_DWSIZE);
  // The TOC count is zeroed here and written only after the segments are laid out.
  std::memset(b + h + 2, 0, 8);  // revision, reserved, TOC count (set below), reserved
  put_be16(b, h + BIH_FLAGS_OFF, in->idi_flags);
  put_be32(b, h + BIH_GEN_OFF, in->idi_gen);
  put_be64(b, h + BIH_SEQNO_OFF, in->idi_seqno);
  put_be64(b, h + BIH_NEXTIEL_OFF, in->idi_nextiel);

  // TOC entries that are not filled below stay zero, so their tag matches no segment.
  std::memset(b + BI_TOC_OFF, 0, TOC_ENTRY_SIZE * BI_NTOC);
  put_toc(b, 0, SEG_AT, 0, BI_AT_DWOFF, BIA_DWSIZE);
  uint8_t* a = b + size_t{BI_AT_DWOFF} * 8;
  put_be32(a, BIA_MODE_OFF, in->idi_mode);
  put_be32(a, BIA_NCHILDREN_OFF, in->idi_nchildren);
  put_be32(a, BIA_NSUBDIRS_OFF, in->idi_nsubdirs);
  put_be32(a, BIA_USER_FLAGS_OFF, in->idi_user_flags);
  put_be32(a, BIA_UID_OFF, in->idi_uid);
  put_be32(a, BIA_GID_OFF, in->idi_gid);
  put_be64(a, BIA_SIZE_OFF, in->idi_size);
  put_be64(a, BIA_BLOCKS_OFF, in->idi_blocks);
  put_be64(a, BIA_ATIME_OFF, join_time(in->idi_atime));
  put_be64(a, BIA_MTIME_OFF, join_time(in->idi_mtime));
  put_be64(a, BIA_CTIME_OFF, join_time(in->idi_ctime));
  put_be32(a, BIA_CRT_SECS_OFF, in->idi_crttime);
  // The creation nanoseconds are always written as 0; the in-core record has no field for them.
  put_be32(a, BIA_CRT_NSECS_OFF, 0);
  put_be64(a, BIA_NTSEC_KEY_OFF, in->idi_ntsec_key);
  put_be16(a, BIA_EXPANDSIZE_OFF, in->idi_expandsize);
  a[82] = 0;
  a[BIA_ATTR_FLAGS_OFF] = in->idi_attr_flags;
  std::memset(a + 84, 0, 8);
  put_be32(a, BIA_DM_EVENTS_OFF, in->idi_dm_events);
  put_be64(a, BIA_AFFINITY_OFF, in->idi_affinity);
  std::memset(a + BIA_ISNAP_OFF, 0, BIA_SIZE - BIA_ISNAP_OFF);

  const size_t seg2 = size_t{BI_SEG2_DWOFF} * 8;
  int ntoc = 1;
  if (is_symlink(in->idi_mode)) {
    put_toc(b, ntoc++, SEG_SL, 0, BI_SEG2_DWOFF, BI_SL_DWSIZE);
    size_t n = strnlen(in->idi_u.idi_symlink, IDI_AREA_SIZE);
    std::memset(b + seg2, 0, IDI_AREA_SIZE);
    std::memcpy(b + seg2, in->idi_u.idi_area, n);
  } else if (in->idi_flags & DI_FLAG_BIGXATTR) {
    // The declared length is two doublewords more than the attribute bytes: 704 / 8 + 2 = 90
    // doublewords, or 720 bytes.
    put_toc(b, ntoc++, SEG_XA, 0, BI_SEG2_DWOFF, IDI_AREA_SIZE / 8 + 2);
    put_xa(b, seg2, in, IDI_AREA_SIZE);
  } else {
    put_toc(b, ntoc++, SEG_EX, INODE_NEXTENTS, BI_SEG2_DWOFF, BI_EX_DWSIZE);
    for (int i = 0; i < INODE_NEXTENTS; ++i) {
      uint8_t* p = b + seg2 + BINODE_EXT_SIZE * i;
      // All 11 slots are packed, unused ones too; record_fits has already checked each of them.
      ext_pack(&in->idi_u.x.idi_ext[i], p);
      std::memset(p + PACKED_EXT_SIZE, 0, BINODE_EXT_SIZE - PACKED_EXT_SIZE);
    }
    // The base-size attribute segment gets 352 / 8 + 2 = 46 doublewords, 368 bytes.
    put_toc(b, ntoc++, SEG_XA, 0, BI_XA2_DWOFF, IDI_XATTR_BASE / 8 + 2);
    put_xa(b, size_t{BI_XA2_DWOFF} * 8, in, IDI_XATTR_BASE);
  }
  put_be16(b, h + BIH_NTOC_OFF, BI_NTOC);

  const size_t bottom = size_t{BI_DWSCOPE} * 8;
  // The bottom marker sits at the scope end, where binode_validate and binode_clear_markers look
  // for it.
  put_be32(b, bottom, MC_BOT_MAGIC);
  put_be32(b, bottom + 4, 0);
  // Computed last so the stored sum covers every byte written above.
  put_be32(b, MC_CHECKSUM_OFF, binode_cksum(b));
  return 0;
}
