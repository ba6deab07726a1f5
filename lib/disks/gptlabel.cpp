// The EFI/GPT label form: parsing, maxima, offsets and the dump; see
// gptlabel.h. GUID creation and text forms are in guid.cpp.
#include "disks/gptlabel.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/startup/root.h"
#include "disks/crc.h"
#include "disks/dump.h"
#include "disks/labelbytes.h"
#include "disks/say.h"

using disks_detail::get_le16;
using disks_detail::get_le32;
using disks_detail::get_le64;
using disks_detail::put_le32;
using disks_detail::say;

namespace {

// The 36 name units of an entry, decoded from their little-endian bytes.
void entry_name(const uint8_t* entry, uint16_t units[EFI_NAME_UNITS]) {
  // Unit i sits at GPE_OFF_NAME + 2i, so the 36 units cover entry bytes 56 to 127, which is the
  // end of a 128-byte entry.
  for (int i = 0; i < EFI_NAME_UNITS; ++i) units[i] = get_le16(entry, GPE_OFF_NAME + 2 * i);
}

// The type field goes through guid_from_disk so that it is compared as a guid against the
// EFI_TYPE_* constants, not byte by byte.
bool entry_type_is(const uint8_t* entry, const guid& type) {
  const guid g = guid_from_disk(entry + GPE_OFF_TYPE);
  return guid_compare(&g, &type) == 0;
}

// Called with n = EFI_NAME_UNITS to compare the whole name, and with n = 5 for the prefix of entry
// 8.
bool entry_named(const uint8_t* entry, const char* text, int n) {
  uint16_t units[EFI_NAME_UNITS];
  entry_name(entry, units);
  return efi_name_compare(units, text, n) == 0;
}

// CRC-32 of a header of hsize bytes with its CRC field replaced by v.
uint32_t header_crc_with(const uint8_t* header, uint32_t hsize, uint32_t v) {
  // Works on a copy, so the caller's buffer keeps its stored CRC. Every caller first checks that
  // hsize is at least 92, so the field at offset 16 lies inside the copy.
  std::vector<uint8_t> copy(header, header + hsize);
  put_le32(copy.data(), GPT_OFF_HEADER_CRC, v);
  return crc32_compute(copy.data(), static_cast<int>(hsize));
}

}  // namespace

// Cheap tests come first. A bs of at least 92 and an hsize of at most bs keep the CRC copy inside
// the block.
bool efi_header_at(const void* block, int bs, int64_t lba) {
  const auto* h = static_cast<const uint8_t*>(block);
  if (bs < EFI_MIN_HEADER_SIZE || std::memcmp(h + GPT_OFF_SIGNATURE, "EFI PART", 8) != 0)
    return false;
  const uint32_t hsize = get_le32(h, GPT_OFF_HEADER_SIZE);
  if (hsize < EFI_MIN_HEADER_SIZE || hsize > static_cast<uint32_t>(bs)) return false;
  // My LBA must equal lba, so a valid header found at some other block number is refused.
  return get_le64(h, GPT_OFF_MY_LBA) == static_cast<uint64_t>(lba) &&
         header_crc_with(h, hsize, 0) == get_le32(h, GPT_OFF_HEADER_CRC);
}

// Rounds up: bs 512 gives 32, bs 4096 gives exactly 4, and bs 3000 gives (16384 + 2999) / 3000 =
// 6.
int64_t efi_rsvd_blocks(int bs) {
  if (bs <= 0) return 0;
  return (MIN_GPT_RSVD + bs - 1) / bs;
}

int efi_parse_label(dvhinfo* d, const void* buf, int verbosity, int64_t* size, int* label_lba,
                    int* found) {
  // Passes a null damage pointer, so the names of failed checks are dropped.
  return efi_parse_label_why(d, buf, verbosity, size, label_lba, found, nullptr);
}

int efi_parse_label_why(dvhinfo* d, const void* buf, int verbosity, int64_t* size,
                        int* label_lba, int* found, const char** damage) {
  const auto* b = static_cast<const uint8_t*>(buf);
  const char* ignored = nullptr;
  // why refers either to the caller's *damage or to a local, so refuse can set it without a null
  // test each time.
  const char*& why = damage ? *damage : ignored;
  // Cleared first, so every return that is not damage leaves null behind.
  why = nullptr;
  // Fails a check: its line (verbosity above 2) and, for a GPT that is
  // damaged or a label of this system that is, the check's name.
  auto refuse = [&](int type, const char* line, const char* check, bool damaged) {
    say(verbosity, 2, line, BrandAbbrv);
    if (damaged) why = check;
    return type;
  };
  // The header is expected at byte bs and the entry array at 2 x bs. A block size of zero or less
  // cannot be classified, so it returns 0.
  const int bs = d->geom.bps;
  if (bs <= 0) return 0;
  // The MBR signature bytes at 510 and 511 come before anything else is read.
  if (b[MBR_OFF_SIGNATURE] != 0x55 || b[MBR_OFF_SIGNATURE + 1] != 0xAA)
    return refuse(0, "Not an MBR disk -- signature mismatch\n", nullptr, false);
  bool pmbr = false;
  // Any of the four 16-byte MBR slots with type 0xEE in its byte 4 counts as a protective MBR; the
  // slot's LBAs are not looked at.
  for (int i = 0; i < 4; ++i)
    if (b[MBR_OFF_PARTITIONS + MBR_PARTITION_SIZE * i + 4] == MBR_TYPE_PROTECTIVE) pmbr = true;
  if (!pmbr) return refuse(9, "Not an EFI disk -- no PMBR\n", nullptr, false);
  // The header and the 64 bytes kept from it must lie inside the label read.
  if (bs > LABEL_READ_SIZE - (GPT_OFF_DISK_GUID + GPT_TAIL_SIZE) ||
      std::memcmp(b + bs + GPT_OFF_SIGNATURE, "EFI PART", 8) != 0)
    return refuse(9, "Not an EFI label -- signature mismatch\n", "no GPT header after the PMBR",
                  true);
  // h is LBA 1. The bound on bs above keeps header bytes 0 to 119 inside the buffer.
  const uint8_t* h = b + bs;
  const uint32_t revision = get_le32(h, GPT_OFF_REVISION);
  // Any other revision counts as damage, not as another system's GPT.
  if (revision != EFI_REVISION && revision != EFI_REVISION_2)
    return refuse(9, "Invalid EFI label -- bad header revision\n", "bad header revision", true);
  const uint32_t hsize = get_le32(h, GPT_OFF_HEADER_SIZE);
  // At least 92 bytes covers every field read below. At most LABEL_READ_SIZE - bs keeps the CRC
  // copy inside the buffer.
  if (hsize < EFI_MIN_HEADER_SIZE || hsize > static_cast<uint32_t>(LABEL_READ_SIZE - bs))
    return refuse(9, "Invalid EFI label -- bad headerSize\n", "bad headerSize", true);
  const uint32_t esize = get_le32(h, GPT_OFF_ENTRY_SIZE);
  // Larger entries are allowed. Fixed offsets up to 127 are read from each entry, so smaller ones
  // are refused.
  if (esize < EFI_ENTRY_SIZE)
    return refuse(9, "Invalid EFI label -- bad sizeOfPartitionEntry\n", "bad sizeOfPartitionEntry",
                  true);
  const uint32_t stored = get_le32(h, GPT_OFF_HEADER_CRC);
  // The CRC computed with the field zeroed is tried first, then the CRC with the field set to 1.
  // The label counts as damaged only when both miss.
  if (header_crc_with(h, hsize, 0) != stored) {
    say(verbosity, 2, "Invalid EFI label -- bad headerCRC32\n");
    if (header_crc_with(h, hsize, 1) != stored)
      return refuse(9, "Invalid EFI label -- bad alternate headerCRC32\n", "bad headerCRC32",
                    true);
  }
  const uint32_t count = get_le32(h, GPT_OFF_NUM_ENTRIES);
  const uint64_t table = uint64_t{count} * esize;  // 64-bit: a 32-bit product could wrap
  // A whole header with other table bounds than this system's is another
  // system's GPT, not a damaged one.
  if (table > MIN_GPT_RSVD)
    return refuse(10, "Invalid %s EFI label -- bad table size\n", nullptr, false);
  // The array must start at LBA 2, right after the header. A different start makes this another
  // system's GPT (10, no damage name).
  if (get_le64(h, GPT_OFF_ENTRY_LBA) != 2)
    return refuse(10, "Invalid %s EFI label -- bad partitionEntryLBA\n", nullptr, false);
  // table is at most 16384, so neither the sum nor the int length given to the CRC can overflow.
  const uint64_t array_at = 2 * uint64_t(bs);
  if (array_at + table > LABEL_READ_SIZE ||
      crc32_compute(b + array_at, static_cast<int>(table)) != get_le32(h, GPT_OFF_ARRAY_CRC))
    return refuse(9, "Invalid EFI label -- bad partitionEntryArrayCRC32\n",
                  "bad partitionEntryArrayCRC32", true);
  // This test comes after the array CRC, so a short table in a whole GPT is reported as another
  // system's, not as damage.
  if (count < EFI_NUM_ENTRIES)
    return refuse(10, "Invalid %s EFI label -- not enough partitions\n", nullptr, false);
  // From here the table holds at least 9 entries, each esize bytes apart as
  // the header says (at least 128).
  const uint8_t* e0 = b + array_at;
  // With count at least 9 and esize at least 128, e8 and its 128 bytes lie inside the array the
  // CRC covered.
  const uint8_t* e1 = e0 + esize;
  const uint8_t* e8 = e0 + 8 * uint64_t{esize};
  // Entry 0's type decides whose label this is. A different type returns 10 with no damage name.
  if (!entry_type_is(e0, EFI_TYPE_HYFS_LABEL))
    return refuse(10, "Invalid %s EFI label -- partition 0 type is wrong\n", nullptr, false);
  // Entry 0 carries this system's label type: what fails below is a label
  // of this system that is damaged.
  if (!entry_named(e0, EFI_NAME_LABEL, EFI_NAME_UNITS))
    return refuse(10, "Invalid %s EFI label -- partition 0 name is wrong\n",
                  "partition 0 name is wrong", true);
  const uint64_t label_start = get_le64(e0, GPE_OFF_START);
  // The limit keeps the value small, so it survives the int cast into *label_lba.
  if (label_start >= 35)
    return refuse(10, "Invalid %s EFI label -- partition 0 startLBA is wrong\n",
                  "partition 0 startLBA is wrong", true);
  if (!entry_type_is(e1, EFI_TYPE_HYFS_DATA))
    return refuse(10, " Invalid %s EFI label -- partition 1 type is wrong\n",
                  "partition 1 type is wrong", true);
  if (!entry_named(e1, EFI_NAME_DATA, EFI_NAME_UNITS))
    return refuse(10, " Invalid %s EFI label -- partition 1 name is wrong\n",
                  "partition 1 name is wrong", true);
  if (!entry_type_is(e8, EFI_TYPE_RESERVED))
    return refuse(10, " Invalid %s EFI label -- partition 8 type is wrong\n",
                  "partition 8 type is wrong", true);
  if (!entry_named(e8, EFI_NAME_PREFIX, 5))
    return refuse(10, " Invalid %s EFI label -- partition 8 name is wrong\n",
                  "partition 8 name is wrong", true);
  // The data partition must be a real range on this device: its size becomes
  // the file system's, and a range past the end would be read and written.
  // The data are placed at VHSIZE whatever the entry's first block says, so
  // its size must also fit from there.
  const uint64_t data_start = get_le64(e1, GPE_OFF_START);
  const uint64_t data_end = get_le64(e1, GPE_OFF_END);
  // placed is the block where the data really begin: bs 512 gives 2048, and bs 4096 gives 256.
  const uint64_t placed = VHSIZE / static_cast<uint64_t>(bs);
  // A raw_capacity of 0 or less skips the end-of-device tests; only the ordering and overflow
  // tests then apply.
  const uint64_t raw = d->raw_capacity > 0 ? static_cast<uint64_t>(d->raw_capacity) : 0;
  // Example with bs 512 and raw 10000: data 2048..9999 passes, since 9999 < 10000 and 2048 + 7951
  // = 9999 < 10000. An end of 10000 is refused.
  if (data_end < data_start || data_end - data_start >= uint64_t(INT64_MAX) - placed ||
      (raw > 0 && (data_end >= raw || placed + (data_end - data_start) >= raw)))
    return refuse(10, " Invalid %s EFI label -- partition 1 range is wrong\n",
                  "partition 1 runs past the end of the LUN", true);
  // The range is inclusive, hence the +1. The INT64_MAX test above keeps the result positive.
  if (size) *size = static_cast<int64_t>(data_end - data_start + 1);
  if (label_lba) *label_lba = static_cast<int>(label_start);
  if (found) *found = 1;
  // Keeps header bytes 56 to 119: the disk GUID through the array CRC, then the 28 bytes after it.
  std::memcpy(d->gpt_tail, h + GPT_OFF_DISK_GUID, GPT_TAIL_SIZE);
  say(verbosity, 2, " Valid %s EFI label\n", BrandAbbrv);
  // Outputs are written only on this path, after every check has passed.
  return 8;
}

int64_t efi_hyfs_maxsize(const dvhinfo* d, int64_t raw, int verbosity) {
  const int bs = d->geom.bps;
  say(verbosity, 2, "efi_hyfs_maxsize: Block (Sector) Size %d\n", bs);
  if (bs <= 0) return 0;
  // Overhead adds up the label area, the reserved partition, one entry-array area and one more
  // block. With bs 512: 2048 + 16384 + 32 + 1 = 18465, so raw 100000 gives 81535.
  int64_t overhead = VHSIZE / bs;
  say(verbosity, 2, "efi_hyfs_maxsize: VHSIZE / blocksize %d, overhead %d\n", VHSIZE / bs,
      static_cast<int>(overhead));
  overhead += SOLARIS_RSVD_BLKS;
  say(verbosity, 2, "efi_hyfs_maxsize: SOLARIS_RSVD_BLKS %d, overhead %d\n",
      static_cast<int>(SOLARIS_RSVD_BLKS), static_cast<int>(overhead));
  const int64_t r = efi_rsvd_blocks(bs);
  overhead += r;
  say(verbosity, 2, "efi_hyfs_maxsize: BLOCK_ROUNDUP(MIN_GPT_RSVD, blocksize) %d, overhead %d\n",
      static_cast<int>(r), static_cast<int>(overhead));
  overhead += 1;
  say(verbosity, 2, "efi_hyfs_maxsize: +1, overhead %d\n", static_cast<int>(overhead));
  // A raw size that is not above the overhead gives 0 rather than a negative size.
  return overhead < raw ? raw - overhead : 0;
}

int efi_label_offset(const dvhinfo* d) {
  const int bs = d->geom.bps;
  if (bs <= 0) return 0;
  // R + 2 blocks come before the label block. With bs 512 that is 512 x 34 = 17408.
  return static_cast<int>(bs * (efi_rsvd_blocks(bs) + 2));
}

int efi_backup_length(const dvhinfo* d) {
  const int bs = d->geom.bps;
  if (bs <= 0) return 0;
  // R + 1 blocks; with bs 512, 512 x 33 = 16896.
  return static_cast<int>(bs * (efi_rsvd_blocks(bs) + 1));
}

namespace {

// Writes each unit as 1 to 3 bytes of UTF-8 and stops at the first 0 unit. Example: 0xE9 becomes
// C3 A9.
void put_utf8_name(const uint8_t* entry) {
  for (int i = 0; i < EFI_NAME_UNITS; ++i) {
    const unsigned u = get_le16(entry, GPE_OFF_NAME + 2 * i);
    if (u == 0) break;
    if (u < 0x80) {
      std::fputc(static_cast<int>(u), stdout);
    } else if (u < 0x800) {
      std::fputc(0xC0 | u >> 6, stdout);
      std::fputc(0x80 | (u & 0x3F), stdout);
    } else {
      std::fputc(0xE0 | u >> 12, stdout);
      std::fputc(0x80 | ((u >> 6) & 0x3F), stdout);
      std::fputc(0x80 | (u & 0x3F), stdout);
    }
  }
  std::fputc('\n', stdout);
}

// Each text field has a precision limit, so no read runs past its field even when the field has no
// terminating NUL.
void dump_label_block(const uint8_t* blk) {
  std::fputs("XRFS Label in Partition 0:\n", stdout);
  std::printf(" Disk Name:          %.256s\n", reinterpret_cast<const char*>(blk + LB_OFF_NAME));
  std::printf(" Inquiry String:     %.32s\n", reinterpret_cast<const char*>(blk + LB_OFF_INQUIRY));
  std::printf(" Serial Number:      %.64s\n", reinterpret_cast<const char*>(blk + LB_OFF_SERIAL));
  std::printf(" CTQ depth:          0x%02x (%u)\n", blk[LB_OFF_CTQ_DEPTH], blk[LB_OFF_CTQ_DEPTH]);
  std::printf(" CTQ depth XOR:      0x%02x\n", blk[LB_OFF_CTQ_CHECK]);
  // The host ID is printed as signed, so a stored 0xFFFFFFFF shows as -1.
  std::printf(" HBA Host ID:        %d\n", static_cast<int32_t>(get_le32(blk, LB_OFF_HOST_ID)));
  std::printf(" Checksum:           0x%08x\n", get_le32(blk, LB_OFF_CHECKSUM));
}

}  // namespace

void dump_efi_label(int bs, const void* buf) {
  const auto* b = static_cast<const uint8_t*>(buf);
  // Falls back to 512 so the header and entry offsets below stay defined.
  if (bs <= 0) {
    std::fputs("dump_efi_label: using 512 for blocksize!\n", stdout);
    bs = 512;
  }
  std::fputs("Label data viewed as an EFI GUID partition table header:\n", stdout);
  std::printf("MBR signature: %04x\n", get_le16(b, MBR_OFF_SIGNATURE));
  for (int i = 0; i < 4; ++i) {
    const uint8_t* p = b + MBR_OFF_PARTITIONS + MBR_PARTITION_SIZE * i;
    // Each CHS triple holds the head, the sector in the low 6 bits, and the cylinder, whose two
    // high bits come from the sector byte. Example: FE FF FF gives 254/63/1023.
    std::printf(
        " Partition %d: type 0x%02x%s, h/s/t start %d/%d/%d end %d/%d/%d\n  LBA start 0x%08x "
        "size 0x%08x\n",
        i, p[4], p[4] == MBR_TYPE_PROTECTIVE ? " (PMBR)" : "", p[1], p[2] & 0x3F,
        (p[2] & 0xC0) << 2 | p[3], p[5], p[6] & 0x3F, (p[6] & 0xC0) << 2 | p[7], get_le32(p, 8),
        get_le32(p, 12));
  }
  // Nothing outside the label read is shown: a header that does not fit ends
  // the dump here.
  if (bs > LABEL_READ_SIZE - EFI_MIN_HEADER_SIZE) {
    std::fflush(stdout);
    return;
  }
  const uint8_t* h = b + bs;
  std::printf("EFI signature: %.*s\n", 8, reinterpret_cast<const char*>(h));
  std::printf(" Revision:           0x%08x\n", get_le32(h, GPT_OFF_REVISION));
  std::printf(" Header size:        0x%08x\n", get_le32(h, GPT_OFF_HEADER_SIZE));
  std::printf(" Header CRC32:       0x%08x\n", get_le32(h, GPT_OFF_HEADER_CRC));
  std::printf(" Reserved:           0x%08x\n", get_le32(h, GPT_OFF_RESERVED));
  std::printf(" My LBA:             0x%016" PRIx64 "\n", get_le64(h, GPT_OFF_MY_LBA));
  std::printf(" Alternate LBA:      0x%016" PRIx64 "\n", get_le64(h, GPT_OFF_ALTERNATE_LBA));
  std::printf(" First usable LBA:   0x%016" PRIx64 "\n", get_le64(h, GPT_OFF_FIRST_USABLE));
  std::printf(" Last usable LBA:    0x%016" PRIx64 "\n", get_le64(h, GPT_OFF_LAST_USABLE));
  char text[GUID_TEXT_V1_LEN];
  const guid disk = guid_from_disk(h + GPT_OFF_DISK_GUID);
  std::printf(" Disk GUID:          %s\n", guid_to_text_v1(&disk, text));
  const uint64_t entry_lba = get_le64(h, GPT_OFF_ENTRY_LBA);
  const uint32_t count = get_le32(h, GPT_OFF_NUM_ENTRIES);
  const uint32_t esize = get_le32(h, GPT_OFF_ENTRY_SIZE);
  std::printf(" Part entry LBA:     0x%016" PRIx64 "\n", entry_lba);
  std::printf(" # of part entries:  0x%08x\n", count);
  std::printf(" Size of part entry: 0x%08x\n", esize);
  std::printf(" Part array CRC32:   0x%08x\n", get_le32(h, GPT_OFF_ARRAY_CRC));
  // The reserved bytes shown run from header byte 92 to the end of the block, cut off at
  // LABEL_READ_SIZE.
  const int reserved_end = std::min(2 * bs, LABEL_READ_SIZE);
  dump_stdout("  Reserved:\n", h + EFI_MIN_HEADER_SIZE, reserved_end - bs - EFI_MIN_HEADER_SIZE, 1);

  // Entries are dumped only when esize is at least 128 and the array starts inside the read. count
  // is never trusted.
  if (esize < EFI_ENTRY_SIZE || entry_lba > uint64_t(LABEL_READ_SIZE) / uint64_t(bs)) {
    std::fflush(stdout);
    return;
  }
  const uint64_t array_at = entry_lba * uint64_t(bs);
  for (uint64_t i = 0; i < count; ++i) {
    // i * esize is computed in 64 bits, so a huge count cannot wrap. The loop stops at the first
    // entry past the read.
    const uint64_t at = array_at + i * esize;
    if (at + EFI_ENTRY_SIZE > uint64_t(LABEL_READ_SIZE)) break;
    const uint8_t* e = b + at;
    const guid type = guid_from_disk(e + GPE_OFF_TYPE);
    const guid unique = guid_from_disk(e + GPE_OFF_UNIQUE);
    std::printf("Partition %d\n", static_cast<int>(i));
    std::printf(" Type GUID:          %s\n", guid_to_text(&type, text));
    std::printf(" Partition GUID:     %s\n", guid_to_text(&unique, text));
    std::printf(" Starting LBA:       0x%016" PRIx64 "\n", get_le64(e, GPE_OFF_START));
    std::printf(" Ending LBA:         0x%016" PRIx64 "\n", get_le64(e, GPE_OFF_END));
    std::printf(" Attributes:         0x%016" PRIx64 "\n", get_le64(e, GPE_OFF_ATTRIBUTES));
    std::fputs(" Partition name:     ", stdout);
    put_utf8_name(e);
  }
  // Only entry 0's name is checked here, not its type as in the parser.
  if (count >= 1 && array_at + EFI_ENTRY_SIZE <= uint64_t(LABEL_READ_SIZE) &&
      entry_named(b + array_at, EFI_NAME_LABEL, EFI_NAME_UNITS)) {
    // The whole 520-byte block must be inside the label read.
    const uint64_t start = get_le64(b + array_at, GPE_OFF_START);
    // The first test keeps start * bs from wrapping before the sum is compared.
    if (start <= uint64_t(LABEL_READ_SIZE) / uint64_t(bs) &&
        start * uint64_t(bs) + LABEL_BLOCK_SIZE <= uint64_t(LABEL_READ_SIZE))
      dump_label_block(b + start * uint64_t(bs));
  }
  // Every path that ends the dump flushes, so the output is complete before the function returns.
  std::fflush(stdout);
}
