// Label read, analysis and write; see label.h.
#include "disks/label.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/startup/root.h"
#include "common/base/settings.h"
#include "disks/diskscan.h"
#include "disks/gptlabel.h"
#include "disks/labelbytes.h"
#include "disks/labelio.h"
#include "disks/ovlp.h"
#include "disks/say.h"
#include "disks/scsi.h"
#include "winsim/errors.h"
#include "winsim/status.h"

using disks_detail::get_be32;
using disks_detail::get_le32;
using disks_detail::label_io_block;
using disks_detail::label_read_at;
using disks_detail::seek_device;
using disks_detail::note;
using disks_detail::say;

// The table is indexed by label type, the value XrAnalyzeLabel returns; voltype_name guards the
// range.
const char* const voltype_names[XRLABEL_TYPES] = {
    "unknown", "SGI_IRIX", "Windows", "Sun_V4", "Sun_Solaris_(vtoc-8)", "Sun_Solaris_(vtoc-16)",
    "AIX",     "HYFS-VTOC", "HYFS-EFI", "MBR",   "EFI"};

const char* voltype_name(int voltype) {
  return voltype >= 0 && voltype < XRLABEL_TYPES ? voltype_names[voltype] : "unknown";
}

// The record and both buffers come zeroed from calloc. If any allocation fails, what was already
// allocated is freed and nullptr returned, so a caller gets either all three or nothing. Free the
// result with label_buffers_free.
label_buffers* label_buffers_alloc() {
  auto* b = static_cast<label_buffers*>(std::calloc(1, sizeof(label_buffers)));
  if (!b) return nullptr;
  b->primary = static_cast<uint8_t*>(std::calloc(1, LABEL_PRIMARY_SIZE));
  if (!b->primary) {
    std::fputs("primary alloc failed\n", stderr);
    std::free(b);
    return nullptr;
  }
  b->secondary = static_cast<uint8_t*>(std::calloc(1, LABEL_SECONDARY_SIZE));
  if (!b->secondary) {
    std::free(b->primary);
    std::free(b);
    return nullptr;
  }
  return b;
}

void label_buffers_free(label_buffers* b) {
  if (!b) return;
  std::free(b->primary);
  std::free(b->secondary);
  std::free(b);
}

void label_buffers_copy(label_buffers* dst, const label_buffers* src) {
  std::memcpy(dst->primary, src->primary, LABEL_PRIMARY_SIZE);
  std::memcpy(dst->secondary, src->secondary, LABEL_SECONDARY_SIZE);
}

// Rounds the buffer's address up to the next multiple of LABEL_IO_SLACK, and the mask only works
// if that is a power of two. E.g. with 512, 0x1001 becomes 0x1200 and 0x1200 stays as it is.
uint8_t* label_io_buffer(ovlp* block) {
  const auto p = reinterpret_cast<uintptr_t>(block->buffer);
  return reinterpret_cast<uint8_t*>((p + LABEL_IO_SLACK - 1) & ~uintptr_t{LABEL_IO_SLACK - 1});
}

void XrClose_Device(dvhinfo* d) {
  if (d->handle && d->handle != INVALID_HANDLE_VALUE) CloseHandle(d->handle);
  d->handle = nullptr;
}

// Nonzero when any of name, size, label type or queue depth would change. The names are compared
// only within the label field, so an unterminated field is never read past its end.
int label_differs(const dvhinfo* d) {
  return std::strncmp(d->label, d->new_label, sizeof d->label) != 0 || d->size != d->new_size ||
         d->voltype != d->new_voltype || d->ctq_depth != d->new_ctq_depth;
}

namespace disks_detail {

// Reads size bytes at offset into the aligned buffer and returns 0 when done. Otherwise it returns
// the error code, and stage tells where it failed: OVLP_ISSUE when ReadFile fails with anything
// but pending I/O, else whatever stage ovlp_wait_result reports. got holds the bytes read.
int label_read_at(HANDLE h, ovlp* o, int64_t offset, uint32_t size, DWORD* got, int* stage) {
  *stage = OVLP_DONE;
  *got = 0;
  set_io_offset(o, offset);
  if (ReadFile(h, label_io_buffer(o), size, got, &o->overlapped)) return 0;
  const int err = static_cast<int>(GetLastError());
  if (err != ERROR_IO_PENDING) {
    *stage = OVLP_ISSUE;
    return err;
  }
  return ovlp_wait_result(h, o, got, stage);
}

// Returns the library's message text when it has one; else "error N" in a per-thread buffer, valid
// until this thread's next call.
const char* win32_error_text(int code) {
  if (const char* t = winsim::win_message_text(code)) return t;
  static thread_local char text[32];
  std::snprintf(text, sizeof text, "error %d", code);
  return text;
}

HANDLE open_device_again(const char* devname) {
  char path[300];
  std::snprintf(path, sizeof path, "\\\\.\\%s", devname);
  HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING | FILE_ATTRIBUTE_SYSTEM,
                         nullptr);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

}  // namespace disks_detail

namespace {

// Whether the SDK's recognised-partition rule takes a partition type as one
// of Windows' own.
bool windows_recognized(uint8_t type) {
  // Types in the first list are taken as they are. Otherwise only types with bit 0x80 set count,
  // and bits 0x80 and 0x40 are masked off before the second list: 0x86 and 0xC7 are recognized,
  // while 0x84 and 0x8E are not.
  switch (type) {
    case 0x01: case 0x04: case 0x06: case 0x07: case 0x0B: case 0x0C: case 0x0E:
      return true;
    default:
      break;
  }
  if (!(type & 0x80)) return false;
  switch (type & ~0xC0) {
    case 0x06: case 0x07: case 0x0B: case 0x0C:
      return true;
    default:
      return false;
  }
}

// A copy of the label block at byte off of a label read, when all of it lies
// inside and it is a label block (label_block_valid).
bool label_block_at(const uint8_t* buf, int64_t off, uint8_t block[LABEL_BLOCK_SIZE]) {
  // Callers pass -1 when there is no location. An offset whose block would end past the bytes read
  // is rejected the same way.
  if (off < 0 || off > LABEL_READ_SIZE - LABEL_BLOCK_SIZE) return false;
  if (!label_block_valid(buf + off)) return false;
  std::memcpy(block, buf + off, LABEL_BLOCK_SIZE);
  return true;
}

// Whether the block's name is whole. A name that fills its field without a
// terminator is longer than a label name can be: cut to the field it could
// pass for another disk's name, so the block is said and not taken as a
// label of this system.
bool label_name_whole(const dvhinfo* d, const uint8_t* block) {
  char name[LB_NAME_SIZE];
  if (label_block_name(block, name) == 0) return true;
  std::printf("%s: The label of device %s has a name longer than %d characters (\"%s...\"); "
              "it names no disk.\n",
              lib_settings.program_name, d->devname, LB_NAME_SIZE - 1, name);
  std::fflush(stdout);
  return false;
}

// Takes the (normalized) block's name as the record's label, reporting an
// expected name that differs.
void take_label_name(dvhinfo* d, const uint8_t* block) {
  // The name is read as a C string, and callers run label_name_whole first, which checks the
  // terminator. An expected name that differs is reported and the path marked unusable, but the
  // disk's name still replaces it.
  const char* name = reinterpret_cast<const char*>(block + LB_OFF_NAME);
  if (d->label[0] && std::strncmp(d->label, name, sizeof d->label) != 0)
    label_verify_report(d, name);
  std::snprintf(d->label, sizeof d->label, "%s", name);
}

}  // namespace

// Reads the first LABEL_READ_SIZE bytes of the device into b->primary. Every failure (no buffers
// or I/O block, seek, issue, wait, result or short read) closes the device, marks the path
// UNUSABLE_NO_LABEL_READ and returns -1. errtext gets a note for every failure except the first
// two.
int XrReadLabel(dvhinfo* d, label_buffers* b, int verbosity, char* errtext) {
  const char* dev = d->devname;
  const char* prog = lib_settings.program_name;
  int err = 0;
  ovlp* o = b ? label_io_block(LABEL_READ_SIZE, "rdlbl", &err) : nullptr;
  int rc = -1;
  if (o) {
    DWORD got = 0;
    int stage = OVLP_DONE;
    if (!seek_device(d->handle, 0, &err)) {
      say(verbosity, 2, "%s: Cannot seek device \"%s\" to zero. Skipping.\n", prog, dev);
      note(errtext, "Cannot seek device \"%s\" to zero - %d.", dev, err);
    } else {
      err = label_read_at(d->handle, o, 0, LABEL_READ_SIZE, &got, &stage);
      if (stage == OVLP_ISSUE) {
        say(verbosity, 2, "%s: Cannot read label from device - (%d).\n", dev, err);
        note(errtext, "Cannot read label on device \"%s\" - (%d).", dev, err);
      } else if (stage == OVLP_WAIT) {
        say(verbosity, 2, "%s: Cannot wait for read label on device \"%s\" - (%d).\n", prog, dev,
            err);
        note(errtext, "Cannot wait for read label on device \"%s\" - (%d).", dev, err);
      } else if (stage == OVLP_RESULT) {
        say(verbosity, 2, "%s: Cannot get read label results on device \"%s\" - (%d).", prog, dev,
            err);
        note(errtext, "Cannot get read label results on device \"%s\" - (%d).", dev, err);
      } else if (got < static_cast<DWORD>(LABEL_READ_SIZE)) {
        say(verbosity, 2, "%s: Cannot read label on device - short read (%d). Skipping.\n", dev,
            static_cast<int>(got));
        note(errtext, "Cannot read label on device \"%s\" short read (%d).", dev,
             static_cast<int>(got));
      } else {
        std::memcpy(b->primary, label_io_buffer(o), LABEL_READ_SIZE);
        if (verbosity > 4) dump_raw_label(d, b);
        rc = 0;
      }
    }
  }
  if (rc != 0) {
    XrClose_Device(d);
    disk_set_unusable(d, UNUSABLE_NO_LABEL_READ, 1);
  }
  ovlp_put(o);
  return rc;
}

// Does nothing when no label was expected. Otherwise it prints what was expected and what was
// found, if anything, and marks the path unusable.
void label_verify_report(dvhinfo* d, const char* found) {
  if (!d->label[0]) return;
  const char* prog = lib_settings.program_name;
  std::printf("%s: Explicit configuration label verify failed for device %s!\n", prog, d->devname);
  if (found)
    std::printf("%s: expected <%s> found <%s>!\n", prog, d->label, found);
  else
    std::printf("%s: expected <%s>, xrfs label NOT found!\n", prog, d->label);
  std::fflush(stdout);
  disk_set_unusable(d, UNUSABLE_LABEL_MISSING, 1);
}

// The checks run in order: a label directory entry, a valid label block at its offset, a whole
// name, and a data partition inside the LUN. Any failure reports the expected label as missing and
// returns -1. On success the name, the size from the partition table word and the queue depth are
// taken.
int check_xrfs_vtoc_label(const void* vh, dvhinfo* d) {
  const auto* s = static_cast<const uint8_t*>(vh);
  const int entry = vh_label_dir_entry(s);
  uint8_t block[LABEL_BLOCK_SIZE];
  // vd_lbn is in 512-byte units whatever the sector size, and comes from disk.
  const int64_t off =
      entry < 0 ? -1
                : int64_t{static_cast<int32_t>(get_be32(s, VH_OFF_VDIR + VH_VDIR_SIZE * entry + 8))} *
                      512;
  // The data partition must lie on this LUN, as an EFI label's must: its
  // size becomes the file system's.
  uint64_t end = 0;
  if (entry < 0 || !label_block_at(s, off, block) || !label_name_whole(d, block) ||
      !vh_data_fits(s, d, &end)) {
    label_verify_report(d, nullptr);
    return -1;
  }
  label_block_normalize(block, d, 7);
  take_label_name(d, block);
  d->size = get_be32(s, VH_OFF_PT);
  d->ctq_depth = (get_be32(s, VH_OFF_DP_FLAGS) & VH_DP_CTQ_VALID) ? s[VH_OFF_CTQ_DEPTH]
                                                                   : block[LB_OFF_CTQ_DEPTH];
  return 0;
}

// The label block lies at label_lba sectors of geom.bps bytes: lba 2 with 512-byte sectors gives
// offset 1024. A negative lba or a sector size of zero gives -1, which label_block_at rejects.
// size comes from the caller's EFI parse.
int check_xrfs_efi_label(const void* buf, dvhinfo* d, int label_lba, int64_t size) {
  const auto* s = static_cast<const uint8_t*>(buf);
  uint8_t block[LABEL_BLOCK_SIZE];
  const int64_t off = label_lba < 0 || d->geom.bps <= 0 ? -1 : int64_t{label_lba} * d->geom.bps;
  if (!label_block_at(s, off, block) || !label_name_whole(d, block)) {
    label_verify_report(d, nullptr);
    return -1;
  }
  label_block_normalize(block, d, 8);
  take_label_name(d, block);
  d->size = size;
  return 0;
}

// Returns the label type found, or 0 for none. The size limits are set first for every usable
// path. Then, with buffers, a partition Windows recognizes wins, followed by an SGI volume header,
// an EFI label, and last the two Sun label forms.
int XrAnalyzeLabel(dvhinfo* d, label_buffers* b, int verbosity) {
  int err = 0;
  constexpr DWORD kLayoutSize = 484;
  ovlp* o = ovlp_get(kLayoutSize, &err, "analy");
  if (!o) return 0;
  int type = 0;
  do {
    if (d->flags & DVH_UNUSABLE) break;
    // A sector size of 0 becomes 512 before any size or offset is derived from it.
    if (d->geom.bps == 0) d->geom.bps = 512;
    d->max_vtoc = vtoc_maxsize(d, 0);
    d->max_efi = efi_hyfs_maxsize(d, d->raw_capacity, verbosity);
    d->max_size = d->max_efi != 0 ? d->max_efi : d->max_vtoc;
    d->size = d->max_size;
    d->sector_size = d->geom.bps;
    if (!b) break;

    say(verbosity, 3, "XrAnalyzeLabel starting\n");
    DWORD got = 0;
    const BOOL now = DeviceIoControl(d->handle, IOCTL_DISK_GET_DRIVE_LAYOUT, nullptr, 0, o->buffer,
                                     kLayoutSize, &got, &o->overlapped);
    say(verbosity, 3, "XrAnalyzeLabel IOCTL_DISK_GET_DRIVE_LAYOUT %d\n", now ? 1 : 0);
    bool layout_ok = now;
    // If the request is pending, wait for it. Any stage other than OVLP_WAIT or OVLP_DONE lets the
    // label checks below run without the layout.
    if (!now && GetLastError() == ERROR_IO_PENDING) {
      int stage = OVLP_DONE;
      ovlp_wait_result(d->handle, o, &got, &stage);
      if (stage == OVLP_WAIT) break;  // the layout did not come in time: type 0
      layout_ok = stage == OVLP_DONE;
    }
    const auto* layout = static_cast<const uint8_t*>(o->buffer);
    // The layout must hold its header and one partition entry, show a nonzero count in its first
    // four bytes, and have a type byte (offset 24 of the first entry) that Windows recognizes.
    if (layout_ok && got >= DRIVE_LAYOUT_HEADER_SIZE + PARTITION_INFORMATION_SIZE &&
        get_le32(layout, 0) != 0 &&
        windows_recognized(layout[DRIVE_LAYOUT_HEADER_SIZE + 24])) {
      type = XRLABEL_WINDOWS;
      break;
    }
    say(verbosity, 3, "XrAnalyzeLabel might be hyfs.\n");

    const uint8_t* s = b->primary;
    if (vh_valid(s)) {
      type = XRLABEL_SGI_IRIX;
      if (check_xrfs_vtoc_label(s, d) == 0) {
        type = XRLABEL_XRFS;
        const geometry& g = d->geom;
        // The limit for an XRFS VTOC label is the VTOC maximum. Failing that, with a full geometry
        // and a sector size of 1..4096, it is the data limit for that size; else it is the label's
        // own size.
        if (d->max_vtoc != 0)
          d->max_size = d->max_vtoc;
        else if (g.capacity && g.cylinders && g.heads && g.sectors && g.bps >= 1 && g.bps <= 4096)
          d->max_size = vtoc_data_limit(g.bps);
        else
          d->max_size = d->size;
      }
      break;
    }
    int64_t size = 0;
    int lba = 0, found = 0;
    type = efi_parse_label(d, s, verbosity, &size, &lba, &found);
    // A plain EFI label reports the expected label as missing when one was expected.
    if (type == XRLABEL_EFI) label_verify_report(d, nullptr);
    if (type == XRLABEL_XRFS_EFI) {
      // An XRFS EFI partition whose label block fails the checks counts as plain EFI.
      if (check_xrfs_efi_label(s, d, lba, size) != 0) {
        type = XRLABEL_EFI;
      } else {
        d->max_size = d->max_efi;
        d->efi_found = found;
      }
    }
    if (type != 0) break;
    // Looks for a Sun label at byte 0 (big-endian sanity word, XOR over 512 bytes equal to zero),
    // then at byte 512 with a little-endian sanity word.
    if (get_be32(s, DKL_OFF_SANITY) == SUN_VTOC_SANITY && sun_label_xor(s, 512) == 0) {
      type = XRLABEL_SUN_VTOC8;
      break;
    }
    if (get_le32(s, 512 + 12) == SUN_VTOC_SANITY && sun_label_xor(s + 512, 512) == 0)
      type = XRLABEL_SUN_VTOC16;
  } while (false);
  ovlp_put(o);
  return type;
}
