// Inode printers: binode_print (container layout), dinode_print (512-byte
// slot), hex_dump_lines and time_text.
#include "metadata/inode/inodeprint.h"

#include <cctype>
#include <cinttypes>
#include <cstring>
#include <ctime>

#include "common/base/log.h"
#include "metadata/inode/binodecnv.h"
#include "metadata/inode/binodecnv_bytes.h"
#include "metadata/inode/binodecnv_int.h"

using md::get_be16;
using md::get_be32;
using md::get_be64;

// Bytes outside printable ASCII (0x20 to 0x7e) show as '.' in the text columns.
static char printable(uint8_t c) { return (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.'; }

// The upper 32 bits of time are seconds, formatted into at most TIME_TEXT_SIZE bytes of out; the
// low 32 bits are not shown. A failed conversion or text too long for the buffer leaves "?".
char* time_text(uint64_t time, char* out) {
  time_t secs = static_cast<time_t>(time >> 32);
  struct tm tmv;
  if (!localtime_r(&secs, &tmv) ||
      strftime(out, TIME_TEXT_SIZE, "%a %b %e %H:%M:%S %Y", &tmv) == 0)
    std::strcpy(out, "?");
  return out;
}

// Writes 16 bytes per line: a 4-digit hex offset, the bytes in hex, then their text column.
// Nothing is printed when len is 0 or negative.
void hex_dump_lines(FILE* out, const uint8_t* bytes, int len) {
  char chars[17];
  int n = 0;
  for (int i = 0; i < len; ++i) {
    if (i % 16 == 0) {
      fprintf(out, "        0x%04x:  ", i);
      n = 0;
    }
    // A space follows every second byte, so a full line shows eight 4-digit groups.
    fprintf(out, (i % 2 == 0) ? "%02x" : "%02x ", bytes[i]);
    chars[n++] = printable(bytes[i]);
    if (i % 16 == 15) {
      chars[n] = 0;
      fprintf(out, "  %s\n", chars);
      n = 0;
    }
  }
  // Flushes the text of a last partial line, for example the final 4 bytes when len is 20.
  if (len > 0 && len % 16 != 0) {
    chars[n] = 0;
    fprintf(out, "  %s\n", chars);
  }
}

// Prints the 512-byte slot field by field from the offsets in dinode_format.h, reading every value
// big-endian. No marker check is made, so an empty or damaged slot is printed exactly as its bytes
// read.
void dinode_print(FILE* out, const void* slot) {
  const uint8_t* b = static_cast<const uint8_t*>(slot);
  // marker_text with n = 2 needs 5 bytes; mk is reused for both markers.
  char mk[8];
  uint16_t flags = get_be16(b, DI_FLAGS_OFF);
  fprintf(out, "  di_marker_st     = 0x%x %s\n", get_be16(b, DI_MARKER_ST_OFF),
          marker_text(b + DI_MARKER_ST_OFF, 2, mk));
  fprintf(out, "  di_attr_flags    = 0x%x\n", b[DI_ATTR_FLAGS_OFF]);
  fprintf(out, "  di_expandsize    = 0x%x\n", get_be16(b, DI_EXPANDSIZE_OFF));
  fprintf(out, "  di_flags         = 0x%x\n", flags);
  fprintf(out, "  di_mode          = 0%o\n", get_be32(b, DI_MODE_OFF));
  fprintf(out, "  di_nchildren     = 0x%x\n", get_be32(b, DI_NCHILDREN_OFF));
  fprintf(out, "  di_nsubdirs      = 0x%x\n", get_be32(b, DI_NSUBDIRS_OFF));
  fprintf(out, "  di_uid           = 0x%x\n", get_be32(b, DI_UID_OFF));
  fprintf(out, "  di_gid           = 0x%x\n", get_be32(b, DI_GID_OFF));
  fprintf(out, "  di_gen           = 0x%x\n", get_be32(b, DI_GEN_OFF));
  fprintf(out, "  di_dm_events     = 0x%x\n", get_be32(b, DI_DM_EVENTS_OFF));
  fprintf(out, "  di_user_flags    = 0x%x\n", get_be32(b, DI_USER_FLAGS_OFF));
  fprintf(out, "  di_affinity      = 0x%" PRIx64 "\n", get_be64(b, DI_AFFINITY_OFF));
  fprintf(out, "  di_size          = 0x%" PRIx64 "\n", get_be64(b, DI_SIZE_OFF));
  fprintf(out, "  di_atime         = 0x%" PRIx64 "\n", get_be64(b, DI_ATIME_OFF));
  fprintf(out, "  di_mtime         = 0x%" PRIx64 "\n", get_be64(b, DI_MTIME_OFF));
  fprintf(out, "  di_ctime         = 0x%" PRIx64 "\n", get_be64(b, DI_CTIME_OFF));
  fprintf(out, "  di_blocks        = 0x%" PRIx64 "\n", get_be64(b, DI_BLOCKS_OFF));
  fprintf(out, "  di_xattr_blk     = 0x%" PRIx64 "\n", get_be64(b, DI_XATTR_BLK_OFF));

  fprintf(out, "\n  Extended attribute area =\n");
  // With DI_FLAG_BIGXATTR the area runs 392 bytes, from byte 112 to 504. That range covers the
  // extent area at 240, which is why extents are then not printed.
  size_t area = (flags & DI_FLAG_BIGXATTR) ? DI_XATTR_LARGE : DI_XATTR_SMALL;
  char chars[17];
  for (size_t i = 0; i < area; ++i) {
    if (i % 16 == 0) fprintf(out, "0x%03zx:  ", i);
    uint8_t c = b[DI_XATTR_OFF + i];
    fprintf(out, (i % 2 == 0) ? "%02x" : "%02x ", c);
    chars[i % 16] = printable(c);
    if (i % 16 == 15) {
      chars[16] = 0;
      fprintf(out, " |%s\n", chars);
    }
  }
  if (!(flags & DI_FLAG_BIGXATTR)) {
    fprintf(out, "\n\n  Extents =\n");
    fprintf(out, "\n       Flgs S.G. F. R. Block     Base            End\n");
    for (int i = 0; i < INODE_NEXTENTS; ++i) {
      // Each 24-byte packed extent is printed raw in groups of 2, 2, 6, 7 and 7 bytes, not
      // decoded.
      const uint8_t* p = b + DI_EXTENTS_OFF + PACKED_EXT_SIZE * i;
      fprintf(out, "[%2d]:  ", i);
      fprintf(out, "%02x%02x ", p[0], p[1]);
      fprintf(out, "%02x%02x ", p[2], p[3]);
      fprintf(out, "%02x%02x%02x%02x%02x%02x ", p[4], p[5], p[6], p[7], p[8], p[9]);
      fprintf(out, "%02x%02x%02x%02x%02x%02x%02x ", p[10], p[11], p[12], p[13], p[14], p[15],
              p[16]);
      fprintf(out, "%02x%02x%02x%02x%02x%02x%02x ", p[17], p[18], p[19], p[20], p[21], p[22],
              p[23]);
      fprintf(out, "\n");
    }
  }
  fprintf(out, "\n  di_marker_en     = 0x%x %s\n", get_be16(b, DI_MARKER_EN_OFF),
          marker_text(b + DI_MARKER_EN_OFF, 2, mk));
}

// off comes from md_find_segment with a minimum of BIA_SIZE. Every read here, up to the 8-byte
// is_head ending at byte 136, therefore lies inside the block.
static void print_at(FILE* out, const uint8_t* b, size_t off) {
  const uint8_t* a = b + off;
  // t is reused for the three times; each fprintf has consumed it before the next time_text call.
  char t[TIME_TEXT_SIZE];
  fprintf(out, "file attrs {             + 0x%zx  (%zu)\n", off, off);
  fprintf(out, "    bia_mode             = 0%o\n", get_be32(a, BIA_MODE_OFF));
  fprintf(out, "    bia_nchildren        = 0x%x\n", get_be32(a, BIA_NCHILDREN_OFF));
  fprintf(out, "    bia_nsubdirs         = 0x%x\n", get_be32(a, BIA_NSUBDIRS_OFF));
  fprintf(out, "    bia_user_flags       = 0x%x\n", get_be32(a, BIA_USER_FLAGS_OFF));
  fprintf(out, "    bia_uid              = 0x%x\n", get_be32(a, BIA_UID_OFF));
  fprintf(out, "    bia_gid              = 0x%x\n", get_be32(a, BIA_GID_OFF));
  fprintf(out, "    bia_size             = 0x%" PRIx64 "\n", get_be64(a, BIA_SIZE_OFF));
  fprintf(out, "    bia_blocks           = 0x%" PRIx64 "\n", get_be64(a, BIA_BLOCKS_OFF));
  uint64_t at = get_be64(a, BIA_ATIME_OFF), mt = get_be64(a, BIA_MTIME_OFF),
           ct = get_be64(a, BIA_CTIME_OFF);
  fprintf(out, "    bia_atime            = 0x%" PRIx64 "    (%s)\n", at, time_text(at, t));
  fprintf(out, "    bia_mtime            = 0x%" PRIx64 "    (%s)\n", mt, time_text(mt, t));
  fprintf(out, "    bia_ctime            = 0x%" PRIx64 "    (%s)\n", ct, time_text(ct, t));
  fprintf(out, "    bia_crt_secs         = 0x%x\n", get_be32(a, BIA_CRT_SECS_OFF));
  fprintf(out, "    bia_crt_nsecs        = 0x%x\n", get_be32(a, BIA_CRT_NSECS_OFF));
  fprintf(out, "    bia_ntsec_key        = 0x%" PRIx64 "\n", get_be64(a, BIA_NTSEC_KEY_OFF));
  fprintf(out, "    bia_expandsize       = 0x%hx\n", get_be16(a, BIA_EXPANDSIZE_OFF));
  fprintf(out, "    bia_attr_flags       = 0x%hhx\n", a[BIA_ATTR_FLAGS_OFF]);
  fprintf(out, "    bia_dm_events        = 0x%x\n", get_be32(a, BIA_DM_EVENTS_OFF));
  fprintf(out, "    bia_affinity         = 0x%" PRIx64 "\n", get_be64(a, BIA_AFFINITY_OFF));
  const uint8_t* s = a + BIA_ISNAP_OFF;
  fprintf(out, "    bia_isnap {\n");
  fprintf(out, "        is_Sa            = 0x%x\n", get_be32(s, 0));
  fprintf(out, "        is_Sz            = 0x%x\n", get_be32(s, 4));
  fprintf(out, "        is_next          = 0x%" PRIx64 "\n", get_be64(s, 8));
  fprintf(out, "        is_prev          = 0x%" PRIx64 "\n", get_be64(s, 16));
  fprintf(out, "        is_head          = 0x%" PRIx64 "\n", get_be64(s, 24));
  fprintf(out, "    } \n");
  fprintf(out, "} \n");
}

// For the container layout, prints the mcan header, the binode header, the TOC, each segment found
// through the TOC, and then the bottom. It stops early only when the binode header size is
// unusable.
void binode_print(FILE* out, const void* slot) {
  BINODE_ASSERT(binodeblksize != 0);
  // The 512-byte geometry has no container, so the slot printer is used.
  if (!big_inodes) {
    dinode_print(out, slot);
    return;
  }
  const uint8_t* b = static_cast<const uint8_t*>(slot);
  const size_t size = binodeblksize;
  uint32_t magic = get_be32(b, MC_MAGIC_OFF);
  fprintf(out, "mcan { \n");
  fprintf(out, "    mc_magic             = 0x%x", magic);
  if (magic == MC_MAGIC)
    fprintf(out, "  (%c%c%c%c)\n", b[0], b[1], b[2], b[3]);
  else
    fprintf(out, "\n");
  uint16_t scope = get_be16(b, MC_DWSCOPE_OFF), dwsize = get_be16(b, MC_DWSIZE_OFF);
  fprintf(out, "    mc_checksum          = 0x%x\n", get_be32(b, MC_CHECKSUM_OFF));
  fprintf(out, "    mc_cstype            = 0x%x\n", b[MC_CSTYPE_OFF]);
  fprintf(out, "    mc_hdr_dwsize        = 0x%x\n", get_be16(b, MC_HDR_DWSIZE_OFF));
  fprintf(out, "    mc_reserved          = 0x%x\n", b[MC_RESERVED_OFF]);
  fprintf(out, "    mc_dwscope           = 0x%x  (%d bytes)\n", scope, scope * 8);
  fprintf(out, "    mc_dwsize            = 0x%x  (%d bytes)\n", dwsize, dwsize * 8);
  fprintf(out, "}\n");

  size_t h = size_t{get_be16(b, MC_HDR_DWSIZE_OFF)} * 8;
  // A block that fails validation still has its mcan fields printed. Its binode header is then
  // read at byte 16, where the codec writes it (BI_HDR_DWSIZE 2 x 8).
  if (binode_validate(slot) != 0) {
    fprintf(out, "\nWarning:  bad mcan!\n\n");
    h = 16;
  }
  if (h + BIH_SIZE > size) h = 16;  // a header outside the block is read at its usual place
  uint16_t bdw = get_be16(b, h + BIH_DWSIZE_OFF);
  uint16_t ntoc = get_be16(b, h + BIH_NTOC_OFF);
  fprintf(out, "binode hdr {             + 0x%zx  (%zu)\n", h, h);
  fprintf(out, "    bih_dwsize           = 0x%hx\n", bdw);
  fprintf(out, "    bih_rev              = 0x%hhx\n", b[h + BIH_REV_OFF]);
  fprintf(out, "    bih_ntoc             = 0x%hx\n", ntoc);
  fprintf(out, "    bih_flags            = 0x%hx\n", get_be16(b, h + BIH_FLAGS_OFF));
  fprintf(out, "    bih_gen              = 0x%x\n", get_be32(b, h + BIH_GEN_OFF));  // all 32 bits
  fprintf(out, "    bih_seqno            = 0x%" PRIx64 "\n", get_be64(b, h + BIH_SEQNO_OFF));
  fprintf(out, "    bih_nextiel          = 0x%" PRIx64 "\n", get_be64(b, h + BIH_NEXTIEL_OFF));
  // A bih_dwsize below 4 double words cannot hold the header fields, and one reaching past the
  // block leaves no place for the TOC, so printing ends here.
  if (bdw < BIH_MIN_DWSIZE || size_t{bdw} * 8 > size) {
    fprintf(out, "\nError: bad binode header: cannot continue\n\n");
    return;
  }
  // TOC entries are shown as far as they lie inside the block.
  size_t toc = h + size_t{bdw} * 8;
  int ex_count = 0;
  // Stops at ntoc entries or at the first entry that would cross the block end. With the TOC at
  // byte 48 of a 1024-byte block, at most (1024-48)/8 = 122 entries fit.
  for (uint32_t i = 0; i < ntoc && toc + TOC_ENTRY_SIZE * (i + 1) <= size; ++i) {
    const uint8_t* e = b + toc + TOC_ENTRY_SIZE * i;
    uint16_t tag = get_be16(e, TOC_SEGDESC_OFF);
    uint16_t dwoff = get_be16(e, TOC_DWOFFSET_OFF), dws = get_be16(e, TOC_DWSIZE_OFF);
    // The segspec of the first 'ex' entry is taken as the number of extents to print below.
    if (tag == SEG_EX && ex_count == 0) ex_count = e[TOC_SEGSPEC_OFF];
    fprintf(out, "    toc[%d] { \n", i);
    fprintf(out, "        toc_segdesc      = 0x%hx  ", tag);
    if (isprint(e[0]) && isprint(e[1]))
      fprintf(out, "'%c%c'\n", e[0], e[1]);
    else
      fprintf(out, "\n");
    fprintf(out, "        toc_rev          = 0x%hhx\n", e[TOC_REV_OFF]);
    fprintf(out, "        toc_segspec      = 0x%hhx\n", e[TOC_SEGSPEC_OFF]);
    fprintf(out, "        toc_dwoffset     = 0x%x  (%d bytes)\n", dwoff, dwoff * 8);
    fprintf(out, "        toc_dwsize       = 0x%x  (%d bytes)\n", dws, dws * 8);
    fprintf(out, "    } \n");
  }
  fprintf(out, "}\n");

  md_segment s;
  // Segments are looked up again through md_find_segment, which checks their bounds, rather than
  // taken from the entries printed above. A missing or too-short segment is simply not printed.
  if (md_find_segment(b, size, SEG_AT, BIA_SIZE, &s)) print_at(out, b, s.off);
  if (md_find_segment(b, size, SEG_EX, 0, &s)) {
    // The extent count is capped by how many 32-byte entries fit between the segment start and the
    // block end. A segment at byte 216 of a 1024-byte block allows (1024-216)/32 = 25.
    size_t fit = (size - s.off) / BINODE_EXT_SIZE;
    int n = ex_count < static_cast<int>(fit) ? ex_count : static_cast<int>(fit);
    for (int i = 0; i < n; ++i) {
      idinode_ext_t e;
      binode_ext_decode(b + s.off + BINODE_EXT_SIZE * i, &e);
      // Entries with zero flags are skipped without a line, so the numbering can show gaps; only
      // extent 0 shows its offset.
      if (e.flags == 0) continue;
      if (i == 0)
        fprintf(out, "extent[%d] {              + 0x%zx  (%zu)\n", i, s.off, s.off);
      else
        fprintf(out, "extent[%d] { \n", i);
      fprintf(out, "    bie_flags            = 0x%hx\n", static_cast<unsigned short>(e.flags));
      fprintf(out, "    bie_sg               = 0x%hx\n", static_cast<unsigned short>(e.sg));
      fprintf(out, "    bie_frblock          = 0x%" PRIx64 "\n", e.frblock);
      fprintf(out, "    bie_base             = 0x%" PRIx64 "\n", e.base);
      fprintf(out, "    bie_end              = 0x%" PRIx64 "\n", e.end);
      fprintf(out, "} \n");
    }
  }
  if (md_find_segment(b, size, SEG_SL, 0, &s)) {
    fprintf(out, "symlink[%d] {           + 0x%zx  (%zu)\n", static_cast<int>(IDI_AREA_SIZE),
            s.off, s.off);
    size_t room = size - s.off;
    // Link text is read up to the first NUL, at most 703 characters and never past the block end.
    // It is then printed 64 characters per line.
    size_t max = room < BI_SYMLINK_MAX ? room : BI_SYMLINK_MAX;
    size_t len = strnlen(reinterpret_cast<const char*>(b + s.off), max);
    for (size_t i = 0; i < len; i += 64) {
      size_t piece = len - i < 64 ? len - i : 64;
      fprintf(out, "    %.*s\n", static_cast<int>(piece), reinterpret_cast<const char*>(b + s.off + i));
    }
    fprintf(out, "}\n");
  }
  // A minimum of BIX_XATTRS_OFF keeps the bix_next read inside the segment.
  if (md_find_segment(b, size, SEG_XA, BIX_XATTRS_OFF, &s)) {
    fprintf(out, "xattrs {                 + 0x%zx  (%zu)\n", s.off, s.off);
    fprintf(out, "    bix_next             = 0x%" PRIx64 "\n", get_be64(b, s.off + BIX_NEXT_OFF));
    // Everything after the 16-byte prefix is dumped; a segment of exactly 16 bytes gives an empty
    // list.
    int n = s.size > BIX_XATTRS_OFF ? static_cast<int>(s.size - BIX_XATTRS_OFF) : 0;
    fprintf(out, "    bix_xattrs[%d] {\n", n);
    hex_dump_lines(out, b + s.off + BIX_XATTRS_OFF, n);
    fprintf(out, "    }\n");
    fprintf(out, "}\n");
  }
  // The bottom is placed by the raw mc_dwscope even after a failed validation, and is shown when
  // its 8 bytes fit. The codec's 119 gives byte 952, ending at 960.
  size_t bottom = size_t{scope} * 8;
  if (bottom + 8 <= size) {
    fprintf(out, "mcan bottom {            + 0x%zx  (%zu)\n", bottom, bottom);
    // %.4s prints the four magic bytes as characters, stopping early at a NUL.
    fprintf(out, "    mc_bot_magic         = 0x%x  (%.4s)\n", get_be32(b, bottom),
            reinterpret_cast<const char*>(b + bottom));
    fprintf(out, "    mc_bot_checksum      = 0x%x\n", get_be32(b, bottom + 4));
    fprintf(out, "}\n");
  }
}
