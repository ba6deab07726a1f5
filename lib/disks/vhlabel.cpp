// The volume-header label form and the label block; see vhlabel.h.
#include "disks/vhlabel.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "disks/dump.h"
#include "disks/gptlabel.h"
#include "disks/label.h"
#include "disks/labelbytes.h"
#include "disks/scsi.h"

using disks_detail::get_be16;
using disks_detail::get_be32;
using disks_detail::get_le32;
using disks_detail::get_le64;
using disks_detail::put_be32;
using disks_detail::put_le32;

int vh_valid(const uint8_t* sector) {
  const uint32_t magic = get_be32(sector, VH_OFF_MAGIC);
  // The checksum word is chosen so that the 128 words of the sector sum to 0. A header with a
  // right magic but changed bytes fails that test.
  return (magic == VH_MAGIC || magic == VH_MAGIC_GEOMETRY) && label_checksum(sector, VH_SIZE) == 0;
}

int vh_label_dir_entry(const uint8_t* sector) {
  // Names are compared as 8 raw bytes because on disk they carry no terminator. When names repeat,
  // the lowest index wins.
  for (int i = 0; i < VH_VDIR_ENTRIES; ++i)
    if (std::memcmp(sector + VH_OFF_VDIR + VH_VDIR_SIZE * i, VH_LABEL_DIR_NAME, 8) == 0) return i;
  return -1;
}

bool vh_data_fits(const uint8_t* sector, const dvhinfo* d, uint64_t* end_sectors) {
  // Entry 0 of the partition table holds nblks at +0 and a signed firstlbn at +4.
  const int32_t first = static_cast<int32_t>(get_be32(sector, VH_OFF_PT + 4));
  const uint32_t blocks = get_be32(sector, VH_OFF_PT);
  const uint32_t secbytes = get_be16(sector, VH_OFF_SECBYTES) ? get_be16(sector, VH_OFF_SECBYTES) : 512;
  // A negative first block describes no data, so the answer is false with an end of 0.
  if (first < 0) {
    *end_sectors = 0;
    return false;
  }
  // The data are placed at VHSIZE (the volume records say so): a partition
  // that starts earlier still ends its size after VHSIZE.
  const uint64_t start = std::max<uint64_t>(uint64_t(uint32_t(first)), VHSIZE / secbytes);
  *end_sectors = start + blocks;
  // With the capacity or sector size unknown nothing can be compared; *end_sectors is set already.
  if (d->raw_capacity <= 0 || d->geom.bps <= 0) return true;
  // In bytes: the header's sector size need not be the device's.
  const unsigned __int128 end = static_cast<unsigned __int128>(*end_sectors) * secbytes;
  const unsigned __int128 lun =
      static_cast<unsigned __int128>(static_cast<uint64_t>(d->raw_capacity)) *
      static_cast<uint32_t>(d->geom.bps);
  return end <= lun;
}

uint16_t sun_label_xor(const void* buf, int n) {
  const auto* b = static_cast<const uint8_t*>(buf);
  uint16_t x = 0;
  // Only whole 16-bit words are taken; an odd last byte is left out.
  for (int i = 0; i + 1 < n; i += 2) x ^= get_be16(b, i);
  return x;
}

int64_t vtoc_maxsize(const dvhinfo* d, int allow_over_32) {
  const geometry& g = d->geom;
  if (g.capacity <= 0 || g.cylinders <= 0 || g.heads <= 0 || g.sectors <= 0 || g.bps <= 0 ||
      g.bps > 4096)
    return 0;
  int64_t blocks = 0;
  // __builtin_mul_overflow forms cylinders × heads × sectors in 64 bits, and any overflow answers
  // 0. For example, 1000 × 64 × 32 gives 2048000 blocks before the label area is taken off.
  if (__builtin_mul_overflow(g.cylinders, int64_t{g.heads}, &blocks) ||
      __builtin_mul_overflow(blocks, int64_t{g.sectors}, &blocks))
    return 0;
  const int64_t v = blocks - VHSIZE / g.bps;
  if (v <= 0) return 0;
  // When bps does not divide VHSIZE the limit is 0. Any positive size is then refused unless
  // allow_over_32 is set.
  if (v > vtoc_data_limit(g.bps) && !allow_over_32) return 0;
  return v;
}

int64_t vtoc_data_limit(int bps) {
  if (bps <= 0 || VHSIZE % bps != 0) return 0;
  // The label area, counted in bps-sized blocks, comes off the 32-bit maximum, so label area and
  // data together stay within 0xFFFFFFFF blocks.
  return int64_t{0xFFFFFFFF} - VHSIZE / bps;
}

void label_block_fill(void* block, const dvhinfo* d, int ctq_depth) {
  auto* b = static_cast<uint8_t*>(block);
  // Every byte not set below starts at 0, the checksum word among them, and the texts need no
  // padding.
  std::memset(b, 0, LABEL_BLOCK_SIZE);
  // Texts are cut to leave their field's last byte zero (the block is zeroed).
  const auto put_text = [b](size_t off, const char* text, size_t field) {
    // strnlen stops at field - 1, so a source without a terminator is read no further than the
    // field can hold.
    std::memcpy(b + off, text, strnlen(text, field - 1));
  };
  put_text(LB_OFF_NAME, d->new_label, LB_NAME_SIZE);
  put_text(LB_OFF_INQUIRY, d->inquiry, LB_INQUIRY_SIZE);
  put_text(LB_OFF_SERIAL, d->serial, LB_SERIAL_SIZE);
  put_le32(b, LB_OFF_HOST_ID, static_cast<uint32_t>(d->port));
  b[LB_OFF_CTQ_DEPTH] = static_cast<uint8_t>(ctq_depth);
  // The check byte is the depth's complement: depth 32 (0x20) stores 0xDF, and the pair XORs to
  // 0xFF, the test label_block_normalize applies.
  b[LB_OFF_CTQ_CHECK] = static_cast<uint8_t>(~ctq_depth);
  // The checksum is written last, after every other field is in place.
  label_block_set_checksum(b);
}

void label_block_normalize(void* block, const dvhinfo* /*d*/, int voltype) {
  auto* b = static_cast<uint8_t*>(block);
  // A terminator is forced into the last byte of each text field, whatever the disk held.
  b[LB_OFF_NAME + LB_NAME_SIZE - 1] = 0;
  b[LB_OFF_INQUIRY + LB_INQUIRY_SIZE - 1] = 0;
  b[LB_OFF_SERIAL + LB_SERIAL_SIZE - 1] = 0;
  if ((b[LB_OFF_CTQ_DEPTH] ^ b[LB_OFF_CTQ_CHECK]) == 0xFF) return;
  // An old block without a valid ctq pair: nothing after the serial is
  // trusted but the host id and the checksum.
  std::memset(b + LB_OFF_CTQ_DEPTH, 0, LB_OFF_HOST_ID - LB_OFF_CTQ_DEPTH);
  std::memset(b + LB_OFF_CHECKSUM + 4, 0, LABEL_BLOCK_SIZE - LB_OFF_CHECKSUM - 4);
  if (voltype == 8) b[LB_OFF_CTQ_DEPTH] = 16;
}

int label_block_name(const void* block, char name[LB_NAME_SIZE]) {
  const auto* b = static_cast<const char*>(block) + LB_OFF_NAME;
  // strnlen is bounded by the field, so a name without a terminator is read no further than its
  // 256 bytes.
  const size_t n = strnlen(b, LB_NAME_SIZE);
  const size_t kept = n < LB_NAME_SIZE ? n : LB_NAME_SIZE - 1;
  std::memcpy(name, b, kept);
  name[kept] = '\0';
  // For example, 256 non-zero bytes give n = 256: 255 of them are copied and terminated, and -1 is
  // returned.
  return n < LB_NAME_SIZE ? 0 : -1;
}

int label_block_valid(const uint8_t* block) {
  // A bad sum rejects the block at once; the zero scan runs only on blocks that sum to 0.
  if (label_checksum(block, LABEL_BLOCK_SIZE) != 0) return 0;
  for (int i = 0; i < LABEL_BLOCK_SIZE; ++i)
    if (block[i]) return 1;
  return 0;
}

uint32_t label_block_set_checksum(void* block) {
  auto* b = static_cast<uint8_t*>(block);
  // The field is cleared first so that the old checksum stays out of the sum. Negating then makes
  // the total 0 modulo 2^32: if the other words sum to 0x10, 0xFFFFFFF0 is stored.
  put_be32(b, LB_OFF_CHECKSUM, 0);
  const uint32_t sum = 0u - label_checksum(b, LABEL_BLOCK_SIZE);
  put_be32(b, LB_OFF_CHECKSUM, sum);
  return sum;
}

int label_block_offset(const int* base, const dvhinfo* d) {
  // 0 means no label block. voltype 8 also yields 0 when efi_label_offset gives 0.
  if (d->voltype == 7) return *base + VH_LABEL_BLOCK_AT;
  if (d->voltype == 8) {
    const int off = efi_label_offset(d);
    if (off != 0) return *base + off;
  }
  return 0;
}

namespace {

void field32(const uint8_t* s, int off, const char* name) {
  // Offsets are printed in octal and sizes in decimal.
  std::printf("%06o\t%4d\t%s = 0x%08x\n", off, 4, name, get_be32(s, off));
}
void field16x(const uint8_t* s, int off, int size, const char* name, uint32_t v) {
  (void)s;
  std::printf("%06o\t%4d\t%s = 0x%04x\n", off, size, name, v);
}
void fieldu(int off, int size, const char* name, uint32_t v) {
  std::printf("%06o\t%4d\t%s = %u\n", off, size, name, v);
}

void dump_irix_view(const uint8_t* s) {
  std::fputs("Label data viewed as XRFS volume header:\n", stdout);
  std::fputs("offset\tsize\tvalue\n", stdout);
  std::fputs("------\t----\t-----------------------\n", stdout);
  field32(s, VH_OFF_MAGIC, "vh_magic");
  field16x(s, VH_OFF_ROOTPT, 2, "vh_rootpt", get_be16(s, VH_OFF_ROOTPT));
  field16x(s, VH_OFF_SWAPPT, 2, "vh_swappt", get_be16(s, VH_OFF_SWAPPT));
  // vh_bootfile is shown as one little-endian 64-bit value.
  std::printf("%06o\t%4d\t%s = 0x%016" PRIx64 "\n", VH_OFF_BOOTFILE, 8, "vh_bootfile",
              get_le64(s, VH_OFF_BOOTFILE));
  field32(s, VH_OFF_CSUM, "vh_csum");
  field32(s, VH_OFF_CSUM_PART2, "vh_csum_part2");
  field32(s, VH_OFF_LABEL_VERSION, "vh_dp.dp_label_version");
  fieldu(VH_OFF_CYLINDERS, 2, "vh_dp._dp_cylinders", get_be16(s, VH_OFF_CYLINDERS));
  field16x(s, VH_OFF_UNUSED2, 2, "vh_dp.dp_unused2", get_be16(s, VH_OFF_UNUSED2));
  fieldu(VH_OFF_HEADS, 2, "vh_dp._dp_heads", get_be16(s, VH_OFF_HEADS));
  // The single bytes at 34 to 37 and at 42 and 43 are printed one at a time.
  fieldu(34, 1, "vh_dp.dp_ctq_depth", s[34]);
  fieldu(35, 1, "vh_dp.dp_unused3[0]", s[35]);
  fieldu(36, 1, "vh_dp.dp_unused3[1]", s[36]);
  fieldu(37, 1, "vh_dp.dp_unused3[2]", s[37]);
  fieldu(VH_OFF_SECT, 2, "vh_dp._dp_sect", get_be16(s, VH_OFF_SECT));
  fieldu(VH_OFF_SECBYTES, 2, "vh_dp.dp_secbytes", get_be16(s, VH_OFF_SECBYTES));
  fieldu(42, 1, "vh_dp.dp_unused4[0]", s[42]);
  fieldu(43, 1, "vh_dp.dp_unused4[1]", s[43]);
  fieldu(VH_OFF_DP_FLAGS, 4, "vh_dp.dp_flags", get_be32(s, VH_OFF_DP_FLAGS));
  for (int i = 0; i < 5; ++i)
    std::printf("%06o\t%4d\tvh_dp.dp_unused5[%d-%d]: 0x%08x\n", VH_OFF_UNUSED5 + 4 * i, 4, 4 * i,
                4 * i + 3, get_be32(s, VH_OFF_UNUSED5 + 4 * i));
  fieldu(VH_OFF_DRIVECAP, 4, "vh_dp.dp_drivecap", get_be32(s, VH_OFF_DRIVECAP));
  for (int i = 0; i < VH_VDIR_ENTRIES; ++i) {
    const int off = VH_OFF_VDIR + VH_VDIR_SIZE * i;
    // The directory name is copied out and terminated, since on disk it has no terminator.
    char name[9];
    std::memcpy(name, s + off, 8);
    name[8] = 0;
    std::printf("%06o\t%4d\tvh_vdir[%2d]: vd_name = \"%s\" vd_lbn = %d vd_nbytes = %d\n", off,
                VH_VDIR_SIZE, i, name, static_cast<int32_t>(get_be32(s, off + 8)),
                static_cast<int32_t>(get_be32(s, off + 12)));
  }
  for (int i = 0; i < VH_PT_ENTRIES; ++i) {
    const int off = VH_OFF_PT + VH_PT_SIZE * i;
    std::printf("%06o\t%4d\tvh_pt[%2d]: pt_nblks = %u pt_firstlbn = %d pt_type = %u\n", off,
                VH_PT_SIZE, i, get_be32(s, off), static_cast<int32_t>(get_be32(s, off + 4)),
                get_be32(s, off + 8));
  }
  field16x(s, VH_OFF_OLD_CSUM, 4, "vh_OLD_csum", get_be32(s, VH_OFF_OLD_CSUM));
  field16x(s, VH_OFF_SUN_MAGIC, 2, "vh_sun_magic", get_be16(s, VH_OFF_SUN_MAGIC));
  field16x(s, VH_OFF_SUN_XOR, 2, "vh_sun_xor", get_be16(s, VH_OFF_SUN_XOR));
}

void dump_solaris_view(const uint8_t* s) {
  std::fputs("\nLabel data viewed as a Solaris volume header:\n", stdout);
  std::fputs("offset\tsize\tvalue\n", stdout);
  std::fputs("------\t----\t-----------------------\n", stdout);
  // The ASCII label, reserved area and pad lines give only offset and size, not their bytes.
  std::printf("%06o\t%4d\t%s\n", DKL_OFF_ASCIILABEL, 128, "dkl_asciilabel");
  fieldu(DKL_OFF_VERSION, 4, "dkl_vtoc.v_version", get_be32(s, DKL_OFF_VERSION));
  char volume[9];
  std::memcpy(volume, s + DKL_OFF_VOLUME, 8);
  volume[8] = 0;
  std::printf("%06o\t%4d\t%s = %s\n", DKL_OFF_VOLUME, 8, "dkl_vtoc.v_volume", volume);
  fieldu(DKL_OFF_NPARTS, 2, "dkl_vtoc.v_nparts", get_be16(s, DKL_OFF_NPARTS));
  for (int i = 0; i < 8; ++i) {
    const int off = DKL_OFF_PART + 4 * i;
    std::printf("%06o\t%4d\tdkl_vtoc.v_part[%d]: p_tag = %u p_flag = %u\n", off, 4, i,
                get_be16(s, off), get_be16(s, off + 2));
  }
  for (int i = 0; i < 3; ++i) {
    const int off = DKL_OFF_BOOTINFO + 4 * i;
    std::printf("%06o\t%4d\tdkl_vtoc.v_bootinfo[%d] = %d\n", off, 4, i,
                static_cast<int32_t>(get_be32(s, off)));
  }
  std::printf("%06o\t%4d\t%s = 0x%08x\n", DKL_OFF_SANITY, 4, "dkl_vtoc.v_sanity",
              get_be32(s, DKL_OFF_SANITY));
  std::printf("%06o\t%4d\t%s\n", DKL_OFF_RESERVED, 40, "dkl_vtoc.v_reserved");
  for (int i = 0; i < 8; ++i) {
    const int off = DKL_OFF_TIMESTAMP + 4 * i;
    std::printf("%06o\t%4d\tdkl_vtoc.v_timestamp[%d]: %u\n", off, 4, i, get_be32(s, off));
  }
  std::printf("%06o\t%4d\t%s = 0x%04x\n", DKL_OFF_WRITE_REINSTRUCT, 2, "dkl_write_reinstruct",
              get_be16(s, DKL_OFF_WRITE_REINSTRUCT));
  std::printf("%06o\t%4d\t%s = 0x%04x\n", DKL_OFF_READ_REINSTRUCT, 2, "dkl_read_reinstruct",
              get_be16(s, DKL_OFF_READ_REINSTRUCT));
  std::printf("%06o\t%4d\t%s\n", DKL_OFF_PAD, 152, "dkl_pad");
  fieldu(DKL_OFF_RPM, 2, "dkl_rpm", get_be16(s, DKL_OFF_RPM));
  fieldu(DKL_OFF_PCYL, 2, "dkl_pcyl", get_be16(s, DKL_OFF_PCYL));
  static const char* const shorts[] = {"dkl_apc",  "dkl_obs1",  "dkl_obs2", "dkl_intrlv",
                                       "dkl_ncyl", "dkl_acyl",  "dkl_nhead", "dkl_nsect",
                                       "dkl_obs3", "dkl_obs4"};
  // The ten 16-bit fields from dkl_apc on lie back to back, so one table of names covers them.
  for (int i = 0; i < 10; ++i)
    fieldu(DKL_OFF_APC + 2 * i, 2, shorts[i], get_be16(s, DKL_OFF_APC + 2 * i));
  for (int i = 0; i < 8; ++i) {
    const int off = DKL_OFF_MAP + 8 * i;
    std::printf("%06o\t%4d\tdkl_map[%d]: dkl_cylno = %u dkl_nblk = %u\n", off, 8, i,
                get_be32(s, off), get_be32(s, off + 4));
  }
  std::printf("%06o\t%4d\t%s = 0x%04x\n", DKL_OFF_MAGIC, 2, "dkl_magic", get_be16(s, DKL_OFF_MAGIC));
  std::printf("%06o\t%4d\t%s = 0x%04x\n", DKL_OFF_CKSUM, 2, "dkl_cksum", get_be16(s, DKL_OFF_CKSUM));
  std::fputs("\n", stdout);
}

}  // namespace

void dump_raw_label(const dvhinfo* d, const label_buffers* b) {
  // Only the primary buffer of b is printed.
  const uint8_t* s = b->primary;
  std::fputs("\n", stdout);
  // A hex dump of the first 1024 bytes comes first. The sector is then decoded as the IRIX and
  // Solaris headers, then as a GPT at the device's sector size.
  dump_stdout("Raw Label data:\n", s, 1024, 1);
  dump_irix_view(s);
  dump_solaris_view(s);
  dump_efi_label(d->geom.bps, s);
  std::fflush(stdout);
}
