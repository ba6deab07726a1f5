// On-disk inode layouts: byte offsets of the 512-byte slot (dinode_t) and of
// the container block (binode_t), the packed extent and the markers.
//
// An inode slot is never cast to a struct: the codec (metadata/inode/binodecnv.h)
// reads and writes these offsets, big-endian. The sizes here are those the
// debugger reports for the on-disk records. Constants only, no state.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- dinode_t: the 512-byte layout ----
constexpr size_t DINODE_SIZE = 512;
constexpr uint16_t DI_MARKER_ST = 0x4E6F;  // "No"
constexpr uint16_t DI_MARKER_EN = 0x4465;  // "De"
enum : size_t {
  DI_MARKER_ST_OFF = 0,
  DI_ATTR_FLAGS_OFF = 3,
  DI_EXPANDSIZE_OFF = 4,
  DI_FLAGS_OFF = 6,
  DI_MODE_OFF = 8,
  DI_NCHILDREN_OFF = 12,
  DI_UID_OFF = 16,
  DI_GID_OFF = 20,
  DI_AFFINITY_OFF = 24,
  DI_SIZE_OFF = 32,
  DI_ATIME_OFF = 40,
  DI_MTIME_OFF = 48,
  DI_CTIME_OFF = 56,
  DI_BLOCKS_OFF = 64,
  DI_NEXTIEL_OFF = 72,
  DI_SEQNO_OFF = 80,
  DI_GEN_OFF = 88,
  DI_USER_FLAGS_OFF = 92,
  DI_XATTR_BLK_OFF = 96,
  DI_CRTTIME_OFF = 104,
  DI_NSUBDIRS_OFF = 108,
  DI_XATTR_OFF = 112,      // 128 bytes, 392 with DI_FLAG_BIGXATTR
  DI_EXTENTS_OFF = 240,    // 11 packed extents of 24 bytes
  DI_DM_EVENTS_OFF = 504,
  DI_MARKER_EN_OFF = 510,
};
constexpr size_t DI_XATTR_SMALL = 128;
constexpr size_t DI_XATTR_LARGE = 392;
constexpr size_t DI_SYMLINK_MAX = 368;     // link text kept in the slot
constexpr size_t DI_EXTENT_AREA = 264;     // 11 x 24

// Inode flags (di_flags / bih_flags).
constexpr uint16_t DI_FLAG_BIGXATTR = 0x8000;  // large attribute area, no extents
constexpr uint16_t DI_FLAG_NSUBDIRS = 0x0200;  // di_user_flags and di_nsubdirs valid
constexpr uint16_t DI_FLAG_NO_NSUBDIRS = 0x0010;  // written without 0x0200

// File types of the mode word.
constexpr uint32_t IFMT = 0xF000;
constexpr uint32_t IFDIR = 0x4000;
constexpr uint32_t IFLNK = 0xA000;

// ---- packed extent ----
constexpr size_t PACKED_EXT_SIZE = 24;     // in dinode_t and at the start of binode_ext_t
constexpr size_t BINODE_EXT_SIZE = 32;     // binode_ext_t
constexpr uint16_t EXT_WIDE_FORM = 5;      // first word of the wide form
constexpr uint32_t EXT_FLAG_DATA = 1;
constexpr uint32_t EXT_FLAG_LINK = 4;      // link to the extender inode (slot 10)
constexpr int INODE_NEXTENTS = 11;

// ---- binode_t: the container layout ----
constexpr uint32_t MC_MAGIC = 0x6D636269;      // "mcbi"
constexpr uint32_t MC_BOT_MAGIC = 0x6D63626F;  // "mcbo"
enum : size_t {
  MC_MAGIC_OFF = 0,
  MC_CHECKSUM_OFF = 4,
  MC_CSTYPE_OFF = 8,
  MC_RESERVED_OFF = 9,
  MC_HDR_DWSIZE_OFF = 10,
  MC_DWSCOPE_OFF = 12,
  MC_DWSIZE_OFF = 14,
};
constexpr uint8_t MC_CS_NONE = 0;
constexpr uint8_t MC_CS_CRC32 = 1;
constexpr uint8_t MC_CS_CRC32C = 2;

// binode header, from its own start.
enum : size_t {
  BIH_DWSIZE_OFF = 0,
  BIH_REV_OFF = 2,
  BIH_NTOC_OFF = 6,
  BIH_FLAGS_OFF = 10,
  BIH_GEN_OFF = 12,
  BIH_SEQNO_OFF = 16,
  BIH_NEXTIEL_OFF = 24,
};
constexpr size_t BIH_SIZE = 32;
constexpr uint16_t BIH_MIN_DWSIZE = 4;

// TOC entry, from its own start.
enum : size_t {
  TOC_SEGDESC_OFF = 0,
  TOC_REV_OFF = 2,
  TOC_SEGSPEC_OFF = 3,
  TOC_DWOFFSET_OFF = 4,
  TOC_DWSIZE_OFF = 6,
};
constexpr size_t TOC_ENTRY_SIZE = 8;
constexpr uint16_t SEG_AT = 0x6174;  // 'at' file attributes
constexpr uint16_t SEG_EX = 0x6578;  // 'ex' extents
constexpr uint16_t SEG_SL = 0x736C;  // 'sl' symbolic link
constexpr uint16_t SEG_XA = 0x7861;  // 'xa' extended attributes

// 'at' segment, from its own start.
enum : size_t {
  BIA_MODE_OFF = 0,
  BIA_NCHILDREN_OFF = 4,
  BIA_NSUBDIRS_OFF = 8,
  BIA_USER_FLAGS_OFF = 12,
  BIA_UID_OFF = 16,
  BIA_GID_OFF = 20,
  BIA_SIZE_OFF = 24,
  BIA_BLOCKS_OFF = 32,
  BIA_ATIME_OFF = 40,
  BIA_MTIME_OFF = 48,
  BIA_CTIME_OFF = 56,
  BIA_CRT_SECS_OFF = 64,
  BIA_CRT_NSECS_OFF = 68,
  BIA_NTSEC_KEY_OFF = 72,
  BIA_EXPANDSIZE_OFF = 80,
  BIA_ATTR_FLAGS_OFF = 83,
  BIA_DM_EVENTS_OFF = 92,
  BIA_AFFINITY_OFF = 96,
  BIA_ISNAP_OFF = 104,  // is_Sa u32, is_Sz u32, is_next, is_prev, is_head u64
};
constexpr size_t BIA_SIZE = 136;       // 17 words
constexpr uint16_t BIA_DWSIZE = 17;

// 'xa' segment: bix_next, eight unused bytes, then the attribute bytes.
constexpr size_t BIX_NEXT_OFF = 0;
constexpr size_t BIX_XATTRS_OFF = 16;

// The block as the codec writes it.
constexpr uint16_t BI_HDR_DWSIZE = 2;      // header at byte 16
constexpr size_t BI_TOC_OFF = 48;
constexpr int BI_NTOC = 4;
constexpr uint16_t BI_AT_DWOFF = 10;       // byte 80
constexpr uint16_t BI_SEG2_DWOFF = 27;     // byte 216
constexpr uint16_t BI_SL_DWSIZE = 88;      // 704 bytes
constexpr uint16_t BI_EX_DWSIZE = 44;      // 11 x 32 bytes
constexpr uint16_t BI_XA2_DWOFF = 73;      // byte 584 after 'ex'
constexpr uint16_t BI_DWSCOPE = 119;       // bottom at byte 952
constexpr size_t BINODE_T_SIZE = 952;      // the used part up to the bottom
constexpr size_t BINODE_USED = 960;        // with the bottom
constexpr size_t BI_SYMLINK_MAX = 703;     // link characters read back
