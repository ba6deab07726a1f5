// Label images, the null image and the warnings; see labelbuild.h.
#include "disks/labelbuild.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/base/log.h"
#include "common/startup/root.h"
#include "common/base/settings.h"
#include "disks/crc.h"
#include "disks/gptlabel.h"
#include "disks/labelbytes.h"
#include "disks/say.h"
#include "disks/scsi.h"

using disks_detail::get_le32;
using disks_detail::put_be16;
using disks_detail::put_be32;
using disks_detail::put_le16;
using disks_detail::put_le32;
using disks_detail::put_le64;
using disks_detail::say;

namespace {

// Block-count thresholds: raw capacities above 2^31 trigger the Solaris warnings and the size
// scale-backs below, and 2^32 is the first count a 32-bit field cannot hold.
constexpr int64_t k2to31 = int64_t{1} << 31;
constexpr int64_t k2to32 = int64_t{1} << 32;

// True only when every geometry field is non-zero and the sector size lies in 1..4096;
// XrBuildLabel refuses a VTOC label with no explicit size unless this holds.
bool geometry_complete(const geometry& g) {
  return g.capacity != 0 && g.cylinders != 0 && g.heads != 0 && g.sectors != 0 && g.bps > 0 &&
         g.bps <= 4096;
}

void put_guid(uint8_t* at, const guid& g) { guid_to_disk(g, at); }

// Fills one GPT entry: the given type GUID, a fresh unique GUID on every call (so two builds of
// the same label differ), little-endian start and inclusive end LBAs, zero attributes, and the
// name converted into EFI_NAME_UNITS 16-bit units.
void set_entry(uint8_t* e, const guid& type, int64_t start, int64_t end, const char* name) {
  put_guid(e + GPE_OFF_TYPE, type);
  guid unique;
  efi_new_guid(&unique);
  put_guid(e + GPE_OFF_UNIQUE, unique);
  put_le64(e, GPE_OFF_START, static_cast<uint64_t>(start));
  put_le64(e, GPE_OFF_END, static_cast<uint64_t>(end));
  put_le64(e, GPE_OFF_ATTRIBUTES, 0);
  uint16_t units[EFI_NAME_UNITS] = {};
  efi_name_set(units, name, EFI_NAME_UNITS);
  for (int i = 0; i < EFI_NAME_UNITS; ++i) put_le16(e, GPE_OFF_NAME + 2 * i, units[i]);
}

// The CRC covers bs bytes with its own field zeroed first, so an earlier value never enters the
// sum; every other header field must be final before this is called.
void set_header_crc(uint8_t* header, int bs) {
  put_le32(header, GPT_OFF_HEADER_CRC, 0);
  put_le32(header, GPT_OFF_HEADER_CRC, crc32_compute(header, bs));
}

// Block sizes the EFI form can be built for: the label partition must fit in
// the label area and the backup in the secondary buffer.
bool efi_block_size_ok(int bs) {
  // bs & (bs - 1) is 0 only for a power of two: 4096 & 4095 is 0, while 3072 & 3071 is 2048, so
  // 3072 is refused.
  return bs >= 512 && bs <= 16384 && (bs & (bs - 1)) == 0;
}

}  // namespace

// Only the two forms of this system get a name; any other value is formatted as "?N" into one
// static buffer, so a later call overwrites the text an earlier one returned.
const char* label_kind_text(int voltype) {
  static char text[16];
  if (voltype == XRLABEL_XRFS) return "VTOC";
  if (voltype == XRLABEL_XRFS_EFI) return "EFI";
  std::snprintf(text, sizeof text, "?%d", voltype);
  return text;
}

// Groups volume types for the reboot note: 0 for the Sun kinds and XRFS VTOC (3, 4, 5, 7), 1 for
// XRFS EFI and EFI (8, 10), 2 for everything else, unknown and MBR included.
int label_family(int voltype) {
  switch (voltype) {
    case 3: case 4: case 5: case 7: return 0;
    case 8: case 10: return 1;
    default: return 2;
  }
}

int XrBuildLabel(label_buffers* b, dvhinfo* d, int ctq_depth, int verbosity, int voltype,
                 const char* name, int64_t size, int geometry_variant) {
  // No requested type means the EFI form.
  if (voltype == XRLABEL_UNKNOWN) voltype = XRLABEL_XRFS_EFI;
  // Only the two forms of this system can be built; any other type goes through assert_fail and is
  // refused.
  if (voltype != XRLABEL_XRFS && voltype != XRLABEL_XRFS_EFI) {
    assert_fail("ASSERT failed ",
                "label_type == XRLABEL_UNKNOWN || label_type == XRLABEL_XRFS || label_type == "
                "XRLABEL_XRFS_EFI",
                1, XR_SOURCE_NAME, __LINE__);
    return -1;
  }
  // A VTOC label with no explicit size is sized from the geometry, so without a complete geometry
  // there is nothing to size it from.
  if (voltype == XRLABEL_XRFS && size == 0 && !geometry_complete(d->geom)) {
    std::printf(
        "%s: Could not get geometry for \"%s\" and no explicit\nblock count supplied.  Cannot "
        "apply a VTOC label to this disk.\n\n",
        lib_settings.program_name, d->devname);
    std::fflush(stdout);
    return -1;
  }
  // The label holds the name whole or not at all: a cut name is another
  // disk's name, or none the caller asked for.
  const size_t length = name ? std::strlen(name) : 0;
  if (length >= sizeof d->new_label) {
    std::printf("%s: The label name for disk \"%s\" is %zu bytes long; a label holds at most "
                "%zu.\n",
                lib_settings.program_name, d->devname, length, sizeof d->new_label - 1);
    std::fflush(stdout);
    return -1;
  }
  // length + 1 bytes carry the terminator along; a null name stores the empty string. The
  // requested fields are stored before the size check below, so they hold the request even when
  // that check returns -1.
  std::memcpy(d->new_label, name ? name : "", length + 1);
  d->new_size = size;
  d->new_ctq_depth = ctq_depth;
  d->new_voltype = voltype;
  // LABEL_SIZE_SHORT32 is the one negative value let through; each form's builder turns it into a
  // real block count.
  if (size < 0 && size != LABEL_SIZE_SHORT32) {
    // A negative block count would be written as a huge or inverted range.
    std::fprintf(stderr, "Error: Label disk capacity (%" PRId64 ") is not a valid block count\n\n",
                 size);
    return -1;
  }
  return voltype == XRLABEL_XRFS ? build_vtoc_label(b, d, ctq_depth, verbosity, geometry_variant)
                                 : build_efi_label(b, d, ctq_depth, verbosity);
}

// Builds one sector that reads both as the volume header and as the Solaris label, then the label
// block after it; the size resolved here is written back to d->new_size.
int build_vtoc_label(label_buffers* b, dvhinfo* d, int ctq_depth, int verbosity,
                     int geometry_variant) {
  const int bps = d->geom.bps;
  // vh_blocks = VHSIZE / bps is both the data's first block and the label area's slice length, so
  // the label area must be a whole number of sectors.
  if (bps <= 0 || VHSIZE % bps != 0) {
    std::printf("%s: Cannot apply a VTOC label to \"%s\" with a sector size of %d.\n",
                lib_settings.program_name, d->devname, bps);
    std::fflush(stdout);
    return -1;
  }
  const int64_t vh_blocks = VHSIZE / bps;
  uint8_t* s = b->primary;
  // Both buffers and the secondary fields are cleared first, so every field not set below reads as
  // zero and no secondary from an earlier image survives.
  std::memset(b->primary, 0, LABEL_PRIMARY_SIZE);
  std::memset(b->secondary, 0, LABEL_SECONDARY_SIZE);
  b->secondary_offset = 0;
  b->secondary_len = 0;

  put_be32(s, VH_OFF_MAGIC, geometry_variant ? VH_MAGIC_GEOMETRY : VH_MAGIC);
  put_be32(s, VH_OFF_LABEL_VERSION, 1);
  put_be16(s, VH_OFF_SECBYTES, static_cast<uint16_t>(bps));
  // A depth of 0 leaves the flag and the depth byte zero; a non-zero depth is stored in one byte,
  // so only its low 8 bits are kept.
  if (ctq_depth != 0) {
    put_be32(s, VH_OFF_DP_FLAGS, VH_DP_CTQ_VALID);
    s[VH_OFF_CTQ_DEPTH] = static_cast<uint8_t>(ctq_depth);
  }

  // The largest size whose label area and data the 32-bit whole-disk slice
  // holds: "short32", and the default where the geometry allows more.
  const int64_t t = vtoc_data_limit(bps);
  // With no VTOC maximum analysed, vtoc_maxsize(d, 1) only tells whether geometry exists and t
  // becomes the size; otherwise the size is the smaller of that maximum and t.
  if (d->new_size == LABEL_SIZE_SHORT32) {
    if (d->max_vtoc == 0) {
      if (vtoc_maxsize(d, 1) == 0) {
        std::printf(
            "Cannot use 'short32' for a VTOC label without geometry information.\nPlease specify "
            "a size for disk \"%s\".\n",
            d->devname);
        std::fflush(stdout);
        return -1;
      }
      d->new_size = t;
    } else {
      d->new_size = d->max_vtoc < t ? d->max_vtoc : t;
    }
  }
  int64_t n;
  // Size 0 asks for the default: the analysed VTOC maximum, else t with size_defaulted set for
  // XrLabelWarnings; on disks over 2^31 blocks it is cut to the EFI maximum so the label can later
  // become EFI.
  if (d->new_size == 0) {
    n = d->max_vtoc;
    if (n == 0) {
      n = t;
      d->size_defaulted = 1;
    }
    if (d->raw_capacity > k2to31 && d->max_efi != 0 && d->max_efi < n) {
      if (verbosity)
        std::printf(
            "EFI default size is smaller than VTOC default size, scaling back from %" PRId64
            " to %" PRId64 "\n",
            n, d->max_efi);
      n = d->max_efi;
    }
  } else {
    n = d->new_size;
    // An explicit size past the VTOC maximum is still built, but with label version 0 in place of
    // 1; with max_vtoc 0 every explicit positive size counts as past it.
    if (n > d->max_vtoc) put_be32(s, VH_OFF_LABEL_VERSION, 0);
  }
  // Counts of 2^32 and over do not fit the 32-bit slice size fields.
  if (n >= k2to32) {
    std::fprintf(stderr,
                 "Error: Label disk capacity (%" PRId64 ") exceeds XRFS VTOC label maximum (%" PRId64
                 ")\n\n",
                 n, int64_t{4294967295});
    return -1;
  }
  // The data follow the label area; a size past the LUN's end would be a
  // label no reader takes (and a file system written past the disk).
  if (d->raw_capacity > 0 && n > d->raw_capacity - vh_blocks) {
    std::fprintf(stderr,
                 "Error: Label disk capacity (%" PRId64 ") exceeds the %" PRId64
                 " blocks that follow the label area of disk \"%s\"\n\n",
                 n, std::max<int64_t>(d->raw_capacity - vh_blocks, 0), d->devname);
    return -1;
  }
  // The Solaris whole-disk slice counts the label area with the data; a
  // count past 32 bits would be stored wrapped (a slice that ends before the
  // data, or none at all).
  if (n > t) {
    std::fprintf(stderr,
                 "Error: Label disk capacity (%" PRId64 ") and the %" PRId64
                 " blocks of the label area exceed XRFS VTOC label maximum (%" PRId64
                 "); at most %" PRId64 " blocks of data fit\n\n",
                 n, vh_blocks, int64_t{4294967295}, t);
    return -1;
  }
  // From here n is final and is recorded as the new size, together with the sector size it was
  // built for.
  d->new_size = n;
  d->sector_size = bps;

  // The volume directory's one entry names the label block and gives its block number and byte
  // length.
  uint8_t* dir = s + VH_OFF_VDIR;
  std::memcpy(dir, VH_LABEL_DIR_NAME, 8);
  put_be32(dir, 8, VH_LABEL_BLOCK_LBN);
  put_be32(dir, 12, LABEL_BLOCK_SIZE);
  // Writes one partition entry as three big-endian words (block count, first block, type), entries
  // VH_PT_SIZE bytes apart.
  auto pt = [&](int i, uint32_t nblks, uint32_t first, uint32_t type) {
    put_be32(s, VH_OFF_PT + VH_PT_SIZE * i, nblks);
    put_be32(s, VH_OFF_PT + VH_PT_SIZE * i + 4, first);
    put_be32(s, VH_OFF_PT + VH_PT_SIZE * i + 8, type);
  };
  // Slice 0 holds the data right after the label area; slice 8 is the label area itself from block
  // 0.
  pt(0, static_cast<uint32_t>(n), static_cast<uint32_t>(vh_blocks), PTYPE_RAW);
  pt(8, static_cast<uint32_t>(vh_blocks), 0, PTYPE_VOLHDR);
  // Slice 10 spans the raw capacity clamped to 32 bits (raw 2^32 + 5 gives 0xFFFFFFFF); with the
  // capacity unknown it covers label area plus data. The geometry variant leaves it out.
  if (!geometry_variant) {
    uint32_t w;
    if (d->raw_capacity >= 1 && d->raw_capacity <= 0xFFFFFFFF)
      w = static_cast<uint32_t>(d->raw_capacity);
    else if (d->raw_capacity > 0xFFFFFFFF)
      w = 0xFFFFFFFF;
    else
      w = static_cast<uint32_t>(n + vh_blocks);
    pt(10, w, 0, PTYPE_VOLUME);
  }

  // The Solaris view of the same sector.
  put_be32(s, DKL_OFF_VERSION, 1);
  put_be32(s, DKL_OFF_SANITY, SUN_VTOC_SANITY);
  put_be16(s, DKL_OFF_NPARTS, 8);
  put_be16(s, DKL_OFF_PART + 4 * 2, 5);
  put_be16(s, DKL_OFF_PART + 4 * 2 + 2, 1);
  // Map entry 2 starts at block 0 and covers label area plus data; the n > t check above keeps
  // that sum within 32 bits.
  put_be32(s, DKL_OFF_MAP + 8 * 2, 0);
  put_be32(s, DKL_OFF_MAP + 8 * 2 + 4, static_cast<uint32_t>(n + vh_blocks));
  // Geometry fields are stored in 16 bits, so only their low 16 bits remain; pcyl is the cylinder
  // count plus the 2 stored in acyl.
  if (geometry_variant) {
    put_be16(s, DKL_OFF_NHEAD, static_cast<uint16_t>(d->geom.heads));
    put_be16(s, DKL_OFF_NSECT, static_cast<uint16_t>(d->geom.sectors));
    put_be16(s, DKL_OFF_NCYL, static_cast<uint16_t>(d->geom.cylinders));
    put_be16(s, DKL_OFF_ACYL, 2);
    put_be16(s, DKL_OFF_PCYL, static_cast<uint16_t>(d->geom.cylinders + 2));
  }

  // Both checksums over one sector: the XOR first; then an even word sum,
  // made even by lowering the parity word (a borrow through all its bytes
  // leaves the XOR as it is), split into two equal correction words that
  // cancel in the XOR.
  put_be16(s, VH_OFF_SUN_MAGIC, SUN_DKL_MAGIC);
  uint32_t e;
  // Each pass recomputes the XOR with its word zeroed, then the word sum; the loop ends on the
  // first even sum.
  for (;;) {
    put_be16(s, VH_OFF_SUN_XOR, 0);
    put_be16(s, VH_OFF_SUN_XOR, sun_label_xor(s, VH_SIZE));
    say(verbosity, 2, "Test 0 sun XOR is 0x%x\n", sun_label_xor(s, VH_SIZE));
    e = label_checksum(s, VH_SIZE);
    if (!(e & 1)) {
      say(verbosity, 1, "Csum is even (0x%ux).\n", e);
      break;
    }
    // Read and written little-endian, so the decrement borrows from the lowest-addressed byte
    // upward; the XOR is recomputed at the top of the next pass.
    put_le32(s, DKL_OFF_RESERVED, get_le32(s, DKL_OFF_RESERVED) - 1);
    say(verbosity, 1, "Csum is odd (0x%ux) - retrying.\n", e);
  }
  // The two equal words together add 0 - e modulo 2^32 to the word sum: e = 0x10 stores 0xFFFFFFF8
  // twice. Because they are equal they cancel in the XOR computed above.
  put_be32(s, VH_OFF_CSUM, 0u - e / 2);
  put_be32(s, VH_OFF_CSUM_PART2, 0u - e / 2);
  say(verbosity, 1, "Test 1 sun XOR is 0x%x\n", sun_label_xor(s, VH_SIZE));
  say(verbosity, 1, "Test 1 Irix ADD is 0x%x\n", label_checksum(s, VH_SIZE));

  // The label block follows in the label area, holding the record's new label name, size and
  // ctq_depth.
  label_block_fill(s + VH_LABEL_BLOCK_AT, d, ctq_depth);

  // Clear the last two sectors, where an old backup GPT would be found.
  int64_t off = 0;
  // With the capacity known and the byte offset not overflowing, the secondary is the last two
  // sectors, all zero, so writing it clears them: raw 1000 and bps 512 give offset 998 * 512 =
  // 510976 and length 1024. Otherwise secondary_len stays 0 and nothing is written there.
  if (d->raw_capacity >= 2 && !__builtin_mul_overflow(d->raw_capacity - 2, int64_t{bps}, &off) &&
      2 * bps <= LABEL_SECONDARY_SIZE) {
    b->secondary_offset = off;
    b->secondary_len = 2 * bps;
  }
  return 0;
}

// Resolves the requested size against m, the EFI maximum for the whole raw capacity, and hands the
// result to efi_build_labels.
int build_efi_label(label_buffers* b, dvhinfo* d, int ctq_depth, int verbosity) {
  if (d->raw_capacity == 0) {
    std::printf(
        "Error: Cannot write an EFI label to disk \"%s\" without knowing the total raw disk "
        "capacity.\n",
        d->devname);
    std::fflush(stdout);
    return -1;
  }
  const int64_t m = efi_hyfs_maxsize(d, d->raw_capacity, verbosity);
  if (m == 0) {
    std::printf("Disk %s is too small for an EFI label.\n", d->devname);
    std::fflush(stdout);
    return -1;
  }
  int with_backup = 1;
  // On a LUN of at most 2^32 blocks short32 means the analysed EFI maximum, or m before analysis;
  // beyond that it is the maximum for 2^32 blocks, and with_backup 0 makes efi_build_labels lay
  // out 2^32 blocks and write no backup.
  if (d->new_size == LABEL_SIZE_SHORT32) {
    if (d->raw_capacity <= k2to32) {
      d->new_size = d->max_efi != 0 ? d->max_efi : m;  // maxima not analysed yet: this one
    } else {
      d->new_size = efi_hyfs_maxsize(d, k2to32, verbosity);
      with_backup = 0;
    }
  } else if (d->new_size == 0) {
    // The default is m, cut to the VTOC maximum on disks of 2^31 to 2^32 blocks so the label can
    // later become VTOC.
    int64_t n = m;
    if (d->max_vtoc != 0 && d->raw_capacity > k2to31 && d->raw_capacity <= k2to32 &&
        d->max_vtoc < m) {
      if (verbosity)
        std::printf(
            "VTOC default size is smaller than EFI default size, scaling back from %" PRId64
            " to %" PRId64 "\n",
            m, d->max_vtoc);
      n = d->max_vtoc;
    }
    d->new_size = n;
  } else if (d->new_size > m) {
    std::printf(
        "Disk \"%s\": specified size (%" PRId64
        ") is larger than the maximum size (%" PRId64 ") allowed for this disk using an  EFI label.\n",
        d->devname, d->new_size, m);
    std::printf(
        "Possible cause may be conversion from an existing VTOC labeled disk due to a larger "
        "reserved area size.\n");
    std::fflush(stdout);
    return -1;
  }
  std::fflush(stdout);
  return efi_build_labels(b, d, verbosity, d->new_size, with_backup, ctq_depth);
}

// Lays out the protective MBR in block 0, the GPT header in block 1, the entry array in blocks 2
// to e, then the label block at e + 1; returns the bytes built, or 0 when block size, raw, size or
// fit is refused. raw 0 means the record's raw capacity.
int efi_build_primary(void* primary, dvhinfo* d, int bs, int64_t size, int ctq_depth,
                      int64_t raw) {
  if (raw == 0) raw = d->raw_capacity;
  if (!efi_block_size_ok(bs) || raw <= 0 || size <= 0) return 0;
  const int64_t r = efi_rsvd_blocks(bs);
  const int64_t e = r + 1;
  const int64_t data_start = VHSIZE / bs;
  // e blocks stay free at the end for the backup array and header: raw 1000 and r 32 give e 33,
  // last usable 966, backup array 967..998 and header 999.
  const int64_t last_usable = raw - 1 - e;
  // The form needs the data partition to end before the reserved one.
  if (size > efi_hyfs_maxsize(d, raw, 0)) return 0;
  // Covers the MBR, header and array blocks plus the label block rounded up to whole blocks; only
  // these bytes are cleared.
  const int64_t len = int64_t{bs} * (e + 1 + (LABEL_BLOCK_SIZE + bs - 1) / bs);
  auto* p = static_cast<uint8_t*>(primary);
  std::memset(p, 0, static_cast<size_t>(len));

  uint8_t* mbr = p + MBR_OFF_PARTITIONS;
  // One protective entry from LBA 1 over raw - 1 blocks, clamped to 0xFFFFFFFF when that count
  // needs more than 32 bits, with its CHS bytes set to 0xFF.
  mbr[0] = 0;
  mbr[1] = mbr[2] = mbr[3] = 0xFF;
  mbr[4] = MBR_TYPE_PROTECTIVE;
  mbr[5] = mbr[6] = mbr[7] = 0xFF;
  put_le32(mbr, 8, 1);
  put_le32(mbr, 12, raw - 1 < k2to32 ? static_cast<uint32_t>(raw - 1) : 0xFFFFFFFFu);
  p[MBR_OFF_SIGNATURE] = 0x55;
  p[MBR_OFF_SIGNATURE + 1] = 0xAA;

  uint8_t* h = p + bs;
  std::memcpy(h + GPT_OFF_SIGNATURE, "EFI PART", 8);
  put_le32(h, GPT_OFF_REVISION, EFI_REVISION);
  put_le32(h, GPT_OFF_HEADER_SIZE, static_cast<uint32_t>(bs));
  // MyLBA 1 and AlternateLBA raw - 1 put the backup header on the last block; first usable is the
  // block after the entry array.
  put_le64(h, GPT_OFF_MY_LBA, 1);
  put_le64(h, GPT_OFF_ALTERNATE_LBA, static_cast<uint64_t>(raw - 1));
  put_le64(h, GPT_OFF_FIRST_USABLE, static_cast<uint64_t>(e + 1));
  put_le64(h, GPT_OFF_LAST_USABLE, static_cast<uint64_t>(last_usable));
  guid disk;
  efi_new_guid(&disk);
  put_guid(h + GPT_OFF_DISK_GUID, disk);
  put_le64(h, GPT_OFF_ENTRY_LBA, 2);
  put_le32(h, GPT_OFF_NUM_ENTRIES, EFI_NUM_ENTRIES);
  put_le32(h, GPT_OFF_ENTRY_SIZE, EFI_ENTRY_SIZE);

  uint8_t* array = p + 2 * bs;
  // Entry 0 is the label partition up to the block before the data, entry 1 the data from
  // data_start, entry 8 the last SOLARIS_RSVD_BLKS usable blocks; the check on size above keeps
  // the data ending before entry 8, and the other entries stay zero.
  set_entry(array, EFI_TYPE_HYFS_LABEL, e + 1, data_start - 1, EFI_NAME_LABEL);
  set_entry(array + EFI_ENTRY_SIZE, EFI_TYPE_HYFS_DATA, data_start, data_start + size - 1,
            EFI_NAME_DATA);
  char name[LB_NAME_SIZE + 8];
  // The reserved partition's name is the prefix plus at most 31 bytes of the new label name.
  std::snprintf(name, sizeof name, "%s%.31s", EFI_NAME_PREFIX, d->new_label);
  set_entry(array + 8 * EFI_ENTRY_SIZE, EFI_TYPE_RESERVED, last_usable - (SOLARIS_RSVD_BLKS - 1),
            last_usable, name);
  // The array CRC covers all EFI_NUM_ENTRIES entries, zero ones included, and sits in the header,
  // so it must be stored before the header CRC.
  put_le32(h, GPT_OFF_ARRAY_CRC, crc32_compute(array, EFI_NUM_ENTRIES * EFI_ENTRY_SIZE));
  set_header_crc(h, bs);

  label_block_fill(p + (e + 1) * bs, d, ctq_depth);
  return static_cast<int>(len);
}

// Builds the backup from a finished primary: the array copied into the first r blocks, the header
// after it with MyLBA, AlternateLBA and the entry LBA moved to the LUN's end and its CRC redone;
// the array CRC still holds because the array is the same. *start_lba gets the first block.
int efi_build_backup(void* secondary, const void* primary, dvhinfo* d, int bs,
                     int64_t* start_lba) {
  const int64_t raw = d->raw_capacity;
  if (!efi_block_size_ok(bs) || raw <= 0) return 0;
  const int64_t r = efi_rsvd_blocks(bs);
  const int64_t len = int64_t{bs} * (r + 1);
  // The backup must fit the secondary buffer and start past block 0.
  if (len > LABEL_SECONDARY_SIZE || raw - 1 - r <= 0) return 0;
  auto* s = static_cast<uint8_t*>(secondary);
  const auto* p = static_cast<const uint8_t*>(primary);
  std::memcpy(s, p + 2 * bs, static_cast<size_t>(r * bs));
  uint8_t* h = s + r * bs;
  std::memcpy(h, p + bs, static_cast<size_t>(bs));
  put_le64(h, GPT_OFF_MY_LBA, static_cast<uint64_t>(raw - 1));
  put_le64(h, GPT_OFF_ALTERNATE_LBA, 1);
  put_le64(h, GPT_OFF_ENTRY_LBA, static_cast<uint64_t>(raw - 1 - r));
  set_header_crc(h, bs);
  *start_lba = raw - 1 - r;
  return static_cast<int>(len);
}

int efi_build_labels(label_buffers* b, dvhinfo* d, int verbosity, int64_t size, int with_backup,
                     int ctq_depth) {
  const int bs = d->geom.bps;
  say(verbosity, 3,
      "efi_build_labels: datablocks/%" PRId64 " blocksize/%d raw_blockcount/%" PRId64
      " ctq_depth/%u\n",
      size, bs, d->raw_capacity, static_cast<unsigned>(ctq_depth));
  if (bs == 0 || d->raw_capacity == 0) return -1;
  if (!efi_block_size_ok(bs)) {
    std::printf("Disk \"%s\": cannot apply an EFI label with a sector size of %d.\n", d->devname,
                bs);
    std::fflush(stdout);
    return -1;
  }
  // Without a backup, a LUN over 2^32 blocks is laid out as if it ended at 2^32, so every LBA and
  // the protective count fit 32 bits.
  const int64_t raw = with_backup || d->raw_capacity <= k2to32 ? d->raw_capacity : k2to32;
  if (efi_build_primary(b->primary, d, bs, size, ctq_depth, raw) == 0) {
    std::printf("Disk \"%s\": cannot lay out an EFI label for %" PRId64 " blocks.\n", d->devname,
                size);
    std::fflush(stdout);
    return -1;
  }
  if (with_backup) {
    int64_t start = 0;
    // A refused backup returns length 0 and leaves offset 0, so nothing is written at the end;
    // start 967 with bs 512 gives offset 495104.
    b->secondary_len = efi_build_backup(b->secondary, b->primary, d, bs, &start);
    b->secondary_offset = b->secondary_len ? start * bs : 0;
    say(verbosity, 2, "Backup label is %d bytes starting at LBA 0x%" PRIx64 " offset %" PRId64 "\n",
        b->secondary_len, static_cast<uint64_t>(start), b->secondary_offset);
  } else {
    b->secondary_len = 0;
    b->secondary_offset = 0;
  }
  return 0;
}

// An all-zero primary and, where capacity and sector size allow, two zero sectors at the LUN's
// end; the requested label becomes three spaces with size and type 0.
int XrBuildNullLabel(label_buffers* b, dvhinfo* d) {
  std::memset(b->primary, 0, LABEL_PRIMARY_SIZE);
  std::memset(b->secondary, 0, LABEL_SECONDARY_SIZE);
  b->secondary_offset = 0;
  b->secondary_len = 0;
  const int bps = d->geom.bps;
  int64_t off = 0;
  if (d->raw_capacity >= 2 && bps > 0 && 2 * bps <= LABEL_SECONDARY_SIZE &&
      !__builtin_mul_overflow(d->raw_capacity - 2, int64_t{bps}, &off)) {
    b->secondary_offset = off;
    b->secondary_len = 2 * bps;
  }
  std::snprintf(d->new_label, sizeof d->new_label, "   ");
  d->new_size = 0;
  d->new_voltype = 0;
  // A removed label keeps the EFI maximum as the record's maximum size when one was analysed.
  if (d->max_efi != 0) d->max_size = d->max_efi;
  return 0;
}

namespace {

// A 4096-byte text that appends are cut to.
struct WarningText {
  char* buf = nullptr;
  size_t used = 0;
  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    // Adds are dropped once only the terminator's byte is left; vsnprintf cuts an over-long add,
    // and used is capped at size - 1 because n counts the uncut length.
    if (used + 1 >= LABEL_WARNING_TEXT_SIZE) return;
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf + used, LABEL_WARNING_TEXT_SIZE - used, fmt, ap);
    va_end(ap);
    if (n > 0) used = std::min(used + static_cast<size_t>(n), size_t{LABEL_WARNING_TEXT_SIZE - 1});
  }
};

}  // namespace

// Collects this disk's warnings into a calloc'd text the caller frees (null when there are none or
// allocation fails) and ORs the reboot flags into *flags, which is never cleared here.
void XrLabelWarnings(dvhinfo* d, int /*ignored*/, int* flags, char** text) {
  *text = nullptr;
  WarningText w;
  w.buf = static_cast<char*>(std::calloc(1, LABEL_WARNING_TEXT_SIZE));
  if (!w.buf) {
    std::fputs("XrLabelWarnings: malloc failure\n", stderr);
    return;
  }
  const char* dev = d->devname;
  if (d->raw_capacity > k2to31)
    w.add("\nWarning: The raw capacity (%" PRId64
          " sectors) of disk \"%s\" might make it unusable by some older Solaris systems.\n",
          d->raw_capacity, dev);
  if (d->new_voltype == XRLABEL_XRFS) {
    if (d->max_vtoc != 0 && d->new_size > d->max_vtoc)
      w.add("\nWarning: The block count specified for \"%s\" (%" PRId64
            ") is larger than the maximum recommended for this device (%" PRId64 ").\n",
            dev, d->new_size, d->max_vtoc);
    if (d->raw_capacity > k2to31 && d->max_efi != 0 && d->new_size > d->max_efi)
      w.add("\nWarning: The block count specified for \"%s\" (%" PRId64
            ") is larger than the maximum (%" PRId64
            ") to allow the label to be converted to EFI in the future.\n",
            dev, d->new_size, d->max_efi);
    if (d->size_defaulted) {
      const int64_t f = vtoc_maxsize(d, 1);
      if (f > d->new_size) {
        // Whole percent of the full size left unused: f 1000 and size 995 give 0, shown as "<1"; f
        // 1000 and size 800 give 20.
        const int64_t p = (f - d->new_size) * 100 / f;
        char ptext[24];
        if (p == 0)
          std::snprintf(ptext, sizeof ptext, "<1");
        else
          std::snprintf(ptext, sizeof ptext, "%" PRId64, p);
        w.add("\nWarning: Disk \"%s\" is too large to use a VTOC label at full capacity.  "
              "Truncating from %" PRId64 " to %" PRId64 " blocks (%s%% wasted).\n",
              dev, f, d->new_size, ptext);
      }
    }
  } else if (d->new_voltype == XRLABEL_XRFS_EFI) {
    if (d->voltype != XRLABEL_XRFS)
      w.add("\nWarning: Because it will use an EFI label, disk \"%s\" will not be usable by%s%s "
            "earlier %s releases.\n",
            dev, d->raw_capacity > k2to31 ? "" : " some Solaris systems,",
            d->raw_capacity > k2to32 ? "" : " IRIX systems or", BrandName);
    if (d->raw_capacity > k2to31 && d->raw_capacity <= k2to32 && d->max_vtoc != 0 &&
        d->new_size > d->max_vtoc)
      w.add("\nWarning: The block count specified for disk \"%s\" (%" PRId64
            ")\nis larger than the maximum (%" PRId64
            ") to allow the label\nto be converted to VTOC in the future.\n",
            dev, d->new_size, d->max_vtoc);
  }
  const int from = label_family(d->voltype);
  const int to = label_family(d->new_voltype);
  // Changing between the VTOC and EFI families, or from any other kind to EFI on a disk of unknown
  // or at most 2^31 blocks, needs the reboot note; a change to XRFS VTOC also sets
  // LABEL_WARN_TO_VTOC.
  if ((from == 0 && to == 1) || (from == 1 && to == 0) ||
      (from == 2 && to == 1 && (d->raw_capacity == 0 || d->raw_capacity <= k2to31))) {
    *flags |= LABEL_WARN_SOLARIS_REBOOT;
    if (d->new_voltype == XRLABEL_XRFS) *flags |= LABEL_WARN_TO_VTOC;
  }
  if (w.used == 0) {
    std::free(w.buf);
    return;
  }
  *text = w.buf;
}

// Builds the single reboot note from the flags gathered over all disks; *text is left untouched
// when the flag is absent or allocation fails.
void XrLabelGlobalWarnings(int flags, char** text) {
  if (!(flags & LABEL_WARN_SOLARIS_REBOOT)) return;
  char* t = static_cast<char*>(std::calloc(1, LABEL_WARNING_TEXT_SIZE));
  if (!t) {
    std::fputs("XrLabelGlobalWarnings: malloc failure\n", stderr);
    return;
  }
  std::snprintf(t, LABEL_WARNING_TEXT_SIZE,
                "One or more disks with %" PRId64
                " sectors or less has had an\nEFI label applied to it, or has changed from an EFI "
                "label to a VTOC label.\nBefore they can use these disks, Solaris systems will "
                "need to be rebooted\nwith the following command:\n\n    reboot -- -r\n\n",
                int64_t{2147483647});
  *text = t;
}

// Prints only when the disk already holds a label of this system, one paragraph for each field
// that changes.
void label_change_report(const dvhinfo* d) {
  if (d->voltype == XRLABEL_XRFS || d->voltype == XRLABEL_XRFS_EFI) {
    std::printf("\nDisk \"%s\" already has a valid label, and is being changed:\n", d->devname);
    // The comparison stops at sizeof d->label bytes, so a name that differs only past that length
    // counts as unchanged.
    if (std::strncmp(d->label, d->new_label, sizeof d->label) != 0) {
      std::printf("\n- The disk name is changing from \"%s\" to \"%s\".\n", d->label, d->new_label);
      std::printf("  This may be due to a mismatch between the disk device name and the disk name.\n");
      std::printf("  Existing file systems referring to '%s' may fail to operate.\n", d->label);
    }
    if (d->size != d->new_size) {
      std::printf("\n- The data size is changing from %" PRId64 " to %" PRId64 " sectors.\n",
                  d->size, d->new_size);
      if (d->new_size < d->size)
        std::printf("  It is shrinking, so any existing file system using this disk will fail to\n"
                    "  operate.\n");
      else
        std::printf("  It is growing, so this is probably harmless.\n");
    }
    if (d->voltype != d->new_voltype) {
      // label_kind_text formats into one buffer: take the old text first.
      char from[16];
      std::snprintf(from, sizeof from, "%s", label_kind_text(d->voltype));
      std::printf("\n- The disk label type is changing from %s to %s.\n", from,
                  label_kind_text(d->new_voltype));
      if (d->new_voltype != XRLABEL_XRFS)
        std::printf("  Some Solaris systems and systems running earlier %s releases\n  may no "
                    "longer be able to access this disk.\n",
                    BrandName);
      else if (d->new_size >= k2to31)
        std::printf("  Some Solaris systems may no longer be able to access this disk.\n");
    }
    if (d->ctq_depth != d->new_ctq_depth) {
      std::printf("\n- The ctq_depth is changing from %d to %d.\n", d->ctq_depth, d->new_ctq_depth);
      std::printf("  This may change disk performance on IRIX systems.\n");
    }
  }
  std::fflush(stdout);
}
