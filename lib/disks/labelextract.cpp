// Finding the label block in a buffer of a disk's first bytes; see
// labelextract.h.
#include "disks/labelextract.h"

#include <cstring>
#include <new>

#include "common/base/log.h"
#include "common/base/settings.h"
#include "disks/crc.h"
#include "disks/gptlabel.h"
#include "disks/labelbytes.h"
#include "disks/scsi.h"
#include "disks/vhlabel.h"

using disks_detail::get_be32;
using disks_detail::get_le16;
using disks_detail::get_le32;
using disks_detail::get_le64;
using disks_detail::put_le32;

namespace {

// True when [off, off + n) lies inside a buffer of len bytes.
bool inside(uint64_t off, uint64_t n, uint32_t len) { return off <= len && n <= len - off; }

// Returns the label block at byte off, or null when it does not lie wholly inside the buffer or
// label_block_valid rejects it; both readers end here.
const uint8_t* checked_block(const uint8_t* b, uint64_t off, uint32_t len) {
  if (!inside(off, LABEL_BLOCK_SIZE, len)) return nullptr;
  return label_block_valid(b + off) ? b + off : nullptr;
}

// Converts the entry's type GUID from its on-disk form before comparing it with type.
bool type_is(const uint8_t* e, const guid& type) {
  const guid g = guid_from_disk(e + GPE_OFF_TYPE);
  return guid_compare(&g, &type) == 0;
}

// Gathers the entry's EFI_NAME_UNITS little-endian UTF-16 name units and hands them, with n as
// given, to efi_name_compare.
bool named(const uint8_t* e, const char* text, int n) {
  uint16_t units[EFI_NAME_UNITS];
  for (int i = 0; i < EFI_NAME_UNITS; ++i) units[i] = get_le16(e, GPE_OFF_NAME + 2 * i);
  return efi_name_compare(units, text, n) == 0;
}

}  // namespace

const void* extract_xrlabel(const void* buf, uint32_t len, uint32_t bs) {
  if (!buf) return nullptr;
  // The volume-header form does not use bs; only the GPT form reads blocks of bs bytes.
  if (bs == 0) {
    lib_hooks.syslog_hook(SYSLOG_DEBUG, "extract_xrlabel: blocksize set to 512!.\n");
    bs = 512;
  }
  // The GPT form is tried only when the volume-header form yields no block.
  if (const void* block = extract_vh_label(buf, len)) return block;
  return extract_gpt_label(buf, len, bs);
}

const void* extract_vh_label(const void* buf, uint32_t len) {
  const auto* b = static_cast<const uint8_t*>(buf);
  if (!b || len < VH_SIZE || !vh_valid(b)) return nullptr;
  const int entry = vh_label_dir_entry(b);
  if (entry < 0) return nullptr;
  // The directory entry's block number is read as signed, so a value with the top bit set is
  // refused; it counts 512-byte blocks whatever bs is (lbn 2 is byte 1024).
  const int32_t lbn = static_cast<int32_t>(get_be32(b, VH_OFF_VDIR + VH_VDIR_SIZE * entry + 8));
  if (lbn < 0) return nullptr;
  return checked_block(b, uint64_t(lbn) * 512, len);
}

const void* extract_gpt_label(const void* buf, uint32_t len, uint32_t bs) {
  const auto* b = static_cast<const uint8_t*>(buf);
  if (!b || bs == 0 || len < 512) return nullptr;
  // Requires the MBR signature and at least one of the four partition records with the protective
  // type.
  if (b[MBR_OFF_SIGNATURE] != 0x55 || b[MBR_OFF_SIGNATURE + 1] != 0xAA) return nullptr;
  bool pmbr = false;
  for (int i = 0; i < 4; ++i)
    if (b[MBR_OFF_PARTITIONS + MBR_PARTITION_SIZE * i + 4] == MBR_TYPE_PROTECTIVE) pmbr = true;
  if (!pmbr) return nullptr;

  // The GPT header sits at block 1, that is, at byte bs.
  if (!inside(bs, EFI_MIN_HEADER_SIZE, len)) return nullptr;
  const uint8_t* h = b + bs;
  if (std::memcmp(h, "EFI PART", 8) != 0 || get_le32(h, GPT_OFF_REVISION) != EFI_REVISION)
    return nullptr;
  const uint32_t hsize = get_le32(h, GPT_OFF_HEADER_SIZE);
  const uint32_t esize = get_le32(h, GPT_OFF_ENTRY_SIZE);
  // hsize is bounded by the buffer before it sizes the copy.
  if (hsize < EFI_MIN_HEADER_SIZE || esize < EFI_ENTRY_SIZE || !inside(bs, hsize, len))
    return nullptr;
  // The CRC is computed over a copy: the caller's buffer is not changed.
  uint8_t* copy = new (std::nothrow) uint8_t[hsize];
  if (!copy) return nullptr;
  std::memcpy(copy, h, hsize);
  const uint32_t stored = get_le32(h, GPT_OFF_HEADER_CRC);
  put_le32(copy, GPT_OFF_HEADER_CRC, 0);
  // The CRC is taken with the CRC field zeroed; a header that matches with the field set to 1 is
  // also accepted.
  bool crc_ok = crc32_compute(copy, static_cast<int>(hsize)) == stored;
  if (!crc_ok) {
    put_le32(copy, GPT_OFF_HEADER_CRC, 1);
    crc_ok = crc32_compute(copy, static_cast<int>(hsize)) == stored;
  }
  delete[] copy;
  if (!crc_ok) return nullptr;

  const uint32_t count = get_le32(h, GPT_OFF_NUM_ENTRIES);
  const uint64_t table = uint64_t{count} * esize;
  // The entry array must start at LBA 2, so with bs 4096 it begins at byte 8192, and it must fit
  // within MIN_GPT_RSVD bytes.
  if (table > MIN_GPT_RSVD || get_le64(h, GPT_OFF_ENTRY_LBA) != 2) return nullptr;
  const uint64_t array_at = 2 * uint64_t{bs};
  if (!inside(array_at, table, len)) return nullptr;
  if (crc32_compute(b + array_at, static_cast<int>(table)) != get_le32(h, GPT_OFF_ARRAY_CRC))
    return nullptr;
  if (count < EFI_NUM_ENTRIES) return nullptr;
  // Entries lie SizeOfPartitionEntry bytes apart (at least 128).
  const uint8_t* e0 = b + array_at;
  const uint8_t* e1 = e0 + esize;
  // With esize 128 the ninth entry lies 1024 bytes into the array.
  const uint8_t* e8 = e0 + 8 * uint64_t{esize};
  const uint64_t start = get_le64(e0, GPE_OFF_START);
  // The first entry must be the label partition, by type and name, starting below block 35.
  if (!type_is(e0, EFI_TYPE_HYFS_LABEL) || !named(e0, EFI_NAME_LABEL, EFI_NAME_UNITS) ||
      start >= 35)
    return nullptr;
  if (!type_is(e1, EFI_TYPE_HYFS_DATA) || !named(e1, EFI_NAME_DATA, EFI_NAME_UNITS)) return nullptr;
  if (!type_is(e8, EFI_TYPE_RESERVED) || !named(e8, EFI_NAME_PREFIX, 5)) return nullptr;
  // The label block lies at the first entry's start block, in bs-byte blocks.
  return checked_block(b, uint64_t{bs} * start, len);
}
