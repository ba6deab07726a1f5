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
#include "disks/ovlp.h"
#include "disks/say.h"
#include "disks/scsi.h"
#include "winsim/errors.h"
#include "winsim/status.h"

using disks_detail::get_be32;
using disks_detail::get_le32;
using disks_detail::note;
using disks_detail::say;

const char* const voltype_names[XRLABEL_TYPES] = {
    "unknown", "SGI_IRIX", "Windows", "Sun_V4", "Sun_Solaris_(vtoc-8)", "Sun_Solaris_(vtoc-16)",
    "AIX",     "HYFS-VTOC", "HYFS-EFI", "MBR",   "EFI"};

const char* voltype_name(int voltype) {
  return voltype >= 0 && voltype < XRLABEL_TYPES ? voltype_names[voltype] : "unknown";
}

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

uint8_t* label_io_buffer(ovlp* block) {
  const auto p = reinterpret_cast<uintptr_t>(block->buffer);
  return reinterpret_cast<uint8_t*>((p + LABEL_IO_SLACK - 1) & ~uintptr_t{LABEL_IO_SLACK - 1});
}

void XrClose_Device(dvhinfo* d) {
  if (d->handle && d->handle != INVALID_HANDLE_VALUE) CloseHandle(d->handle);
  d->handle = nullptr;
}

int label_differs(const dvhinfo* d) {
  return std::strncmp(d->label, d->new_label, sizeof d->label) != 0 || d->size != d->new_size ||
         d->voltype != d->new_voltype || d->ctq_depth != d->new_ctq_depth;
}

namespace {

ovlp* io_block(uint32_t size, const char* tag, int* err) {
  return ovlp_get(size + LABEL_IO_SLACK, err, tag);
}

void set_offset(ovlp* o, int64_t offset) {
  o->overlapped.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
  o->overlapped.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
}

bool seek_to(HANDLE h, int64_t offset, int* err) {
  LARGE_INTEGER to;
  to.QuadPart = offset;
  if (SetFilePointerEx(h, to, nullptr, FILE_BEGIN)) return true;
  *err = static_cast<int>(GetLastError());
  return false;
}

// One overlapped read of size bytes at offset into the block's aligned
// buffer. 0 with *got, or the failure's code with *stage.
int read_at(HANDLE h, ovlp* o, int64_t offset, uint32_t size, DWORD* got, int* stage) {
  *stage = OVLP_DONE;
  *got = 0;
  set_offset(o, offset);
  if (ReadFile(h, label_io_buffer(o), size, got, &o->overlapped)) return 0;
  const int err = static_cast<int>(GetLastError());
  if (err != ERROR_IO_PENDING) {
    *stage = OVLP_ISSUE;
    return err;
  }
  return ovlp_wait_result(h, o, got, stage);
}

// The system's text of a Win32 error, or its number when it has none.
const char* error_text(int code) {
  if (const char* t = winsim::win_message_text(code)) return t;
  static thread_local char text[32];
  std::snprintf(text, sizeof text, "error %d", code);
  return text;
}

// Whether the SDK's recognised-partition rule takes a partition type as one
// of Windows' own.
bool windows_recognized(uint8_t type) {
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
// inside and its checksum is 0.
bool label_block_at(const uint8_t* buf, int64_t off, uint8_t block[LABEL_BLOCK_SIZE]) {
  if (off < 0 || off > LABEL_READ_SIZE - LABEL_BLOCK_SIZE) return false;
  if (label_checksum(buf + off, LABEL_BLOCK_SIZE) != 0) return false;
  std::memcpy(block, buf + off, LABEL_BLOCK_SIZE);
  return true;
}

// Takes the (normalized) block's name as the record's label, reporting an
// expected name that differs.
void take_label_name(dvhinfo* d, const uint8_t* block) {
  const char* name = reinterpret_cast<const char*>(block + LB_OFF_NAME);
  if (d->label[0] && std::strncmp(d->label, name, sizeof d->label) != 0)
    label_verify_report(d, name);
  std::snprintf(d->label, sizeof d->label, "%s", name);
}

}  // namespace

int XrReadLabel(dvhinfo* d, label_buffers* b, int verbosity, char* errtext) {
  const char* dev = d->devname;
  const char* prog = lib_settings.program_name;
  int err = 0;
  ovlp* o = b ? io_block(LABEL_READ_SIZE, "rdlbl", &err) : nullptr;
  int rc = -1;
  if (o) {
    DWORD got = 0;
    int stage = OVLP_DONE;
    if (!seek_to(d->handle, 0, &err)) {
      say(verbosity, 2, "%s: Cannot seek device \"%s\" to zero. Skipping.\n", prog, dev);
      note(errtext, "Cannot seek device \"%s\" to zero - %d.", dev, err);
    } else {
      err = read_at(d->handle, o, 0, LABEL_READ_SIZE, &got, &stage);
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

int check_xrfs_vtoc_label(const void* vh, dvhinfo* d) {
  const auto* s = static_cast<const uint8_t*>(vh);
  const int entry = vh_label_dir_entry(s);
  uint8_t block[LABEL_BLOCK_SIZE];
  // vd_lbn is in 512-byte units whatever the sector size, and comes from disk.
  const int64_t off =
      entry < 0 ? -1
                : int64_t{static_cast<int32_t>(get_be32(s, VH_OFF_VDIR + VH_VDIR_SIZE * entry + 8))} *
                      512;
  if (entry < 0 || !label_block_at(s, off, block)) {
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

int check_xrfs_efi_label(const void* buf, dvhinfo* d, int label_lba, int64_t size) {
  const auto* s = static_cast<const uint8_t*>(buf);
  uint8_t block[LABEL_BLOCK_SIZE];
  const int64_t off = label_lba < 0 || d->geom.bps <= 0 ? -1 : int64_t{label_lba} * d->geom.bps;
  if (!label_block_at(s, off, block)) {
    label_verify_report(d, nullptr);
    return -1;
  }
  label_block_normalize(block, d, 8);
  take_label_name(d, block);
  d->size = size;
  return 0;
}

int XrAnalyzeLabel(dvhinfo* d, label_buffers* b, int verbosity) {
  int err = 0;
  constexpr DWORD kLayoutSize = 484;
  ovlp* o = ovlp_get(kLayoutSize, &err, "analy");
  if (!o) return 0;
  int type = 0;
  do {
    if (d->flags & DVH_UNUSABLE) break;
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
    if (!now && GetLastError() == ERROR_IO_PENDING) {
      int stage = OVLP_DONE;
      ovlp_wait_result(d->handle, o, &got, &stage);
      if (stage == OVLP_WAIT) break;  // the layout did not come in time: type 0
      layout_ok = stage == OVLP_DONE;
    }
    const auto* layout = static_cast<const uint8_t*>(o->buffer);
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
        if (d->max_vtoc != 0)
          d->max_size = d->max_vtoc;
        else if (g.capacity && g.cylinders && g.heads && g.sectors && g.bps >= 1 && g.bps <= 4096)
          d->max_size = (int64_t{1} << 32) - VHSIZE / g.bps;
        else
          d->max_size = d->size;
      }
      break;
    }
    int64_t size = 0;
    int lba = 0, found = 0;
    type = efi_parse_label(d, s, verbosity, &size, &lba, &found);
    if (type == XRLABEL_EFI) label_verify_report(d, nullptr);
    if (type == XRLABEL_XRFS_EFI) {
      if (check_xrfs_efi_label(s, d, lba, size) != 0) {
        type = XRLABEL_EFI;
      } else {
        d->max_size = d->max_efi;
        d->efi_found = found;
      }
    }
    if (type != 0) break;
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

int write_label_section(dvhinfo* d, ovlp* block, const void* data, int64_t offset, int size,
                        int verbosity, const char* what) {
  const char* dev = d->devname;
  const char* prog = lib_settings.program_name;
  say(verbosity, 1, "Writing %s label section for %s at %08x/%08x for %d bytes.\n", what, dev,
      static_cast<unsigned>(static_cast<uint64_t>(offset) >> 32), static_cast<unsigned>(offset),
      size);
  int err = 0;
  if (!seek_to(d->handle, offset, &err) && err != 0) {
    std::printf("%s: Cannot write-seek device \"%s\" for %s - %d. Skipping.\n", prog, dev, what,
                err);
    std::fflush(stdout);
    return -1;
  }
  set_offset(block, offset);
  DWORD put = 0;
  int stage = OVLP_DONE;
  if (!WriteFile(d->handle, data, static_cast<DWORD>(size), &put, &block->overlapped)) {
    err = static_cast<int>(GetLastError());
    if (err != ERROR_IO_PENDING) {
      std::printf("%s: Cannot write %s label on dev \"%s\" - %s. Skipping.\n", prog, what, dev,
                  error_text(err));
      std::fflush(stdout);
      return -1;
    }
  }
  // Waited for also after an immediate completion: the event is signalled then.
  err = ovlp_wait_result(d->handle, block, &put, &stage);
  if (stage == OVLP_WAIT) {
    std::printf("%s: Cannot write %s label on device , (IO wait) \"%s\" - %s.", prog, what, dev,
                error_text(err));
  } else if (stage == OVLP_RESULT) {
    std::printf("%s: Cannot write %s label on device , (result) \"%s\" - %s.", prog, what, dev,
                error_text(err));
  } else if (put < static_cast<DWORD>(size)) {
    std::printf("%s: Cannot write %s label on device \"%s\" short write (%d). Skipping.\n", prog,
                what, dev, static_cast<int>(put));
  } else {
    return 0;
  }
  std::fflush(stdout);
  return -1;
}

namespace {

// The whole old label area, read for the restore path. 0 or -1 after a line.
int read_old_area(dvhinfo* d, ovlp* block, int verbosity) {
  int err = 0;
  DWORD got = 0;
  int stage = OVLP_DONE;
  if (seek_to(d->handle, 0, &err)) err = read_at(d->handle, block, 0, LABEL_PRIMARY_SIZE, &got, &stage);
  if (err == 0 && stage == OVLP_DONE && got == static_cast<DWORD>(LABEL_PRIMARY_SIZE)) return 0;
  say(verbosity, -1, "%s: Cannot read the old label area of device \"%s\" - (%d). Skipping.\n",
      lib_settings.program_name, d->devname, err);
  return -1;
}

// The restore write after a failed wrap check. A failed read in that check
// closes the device; the old contents still go back through a handle of
// their own.
void restore_old_area(dvhinfo* d, ovlp* block, int verbosity) {
  const bool reopened = !d->handle;
  if (reopened) {
    char path[sizeof d->devname + 8];
    std::snprintf(path, sizeof path, "\\\\.\\%s", d->devname);
    HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING | FILE_ATTRIBUTE_SYSTEM,
                           nullptr);
    d->handle = h == INVALID_HANDLE_VALUE ? nullptr : h;
  }
  write_label_section(d, block, label_io_buffer(block), 0, LABEL_PRIMARY_SIZE, verbosity,
                      "primary restore");
  if (reopened) XrClose_Device(d);
}

}  // namespace

int XrWriteLabel(dvhinfo* d, label_buffers* b, int verbosity, int64_t* wrap_limit) {
  if (wrap_limit) *wrap_limit = 0;
  int err = 0;
  int rc = -1;
  ovlp* sec = nullptr;
  ovlp* prim = nullptr;
  ovlp* old = nullptr;
  label_buffers* old_label = nullptr;
  do {
    if (b->secondary_len > 0) {
      if (b->secondary_len > LABEL_SECONDARY_SIZE) break;  // not an image this library built
      sec = io_block(static_cast<uint32_t>(b->secondary_len), "wrlbl0", &err);
      if (!sec) break;
      std::memcpy(label_io_buffer(sec), b->secondary, static_cast<size_t>(b->secondary_len));
    }
    prim = io_block(LABEL_PRIMARY_SIZE, "wrlbl1", &err);
    if (!prim) break;
    std::memcpy(label_io_buffer(prim), b->primary, LABEL_PRIMARY_SIZE);
    old = io_block(LABEL_PRIMARY_SIZE, "wrlbl2", &err);
    if (!old) break;
    old_label = label_buffers_alloc();
    if (!old_label) break;
    if (XrReadLabel(d, old_label, verbosity, nullptr) != 0) break;
    // The whole old label area, so that a restore puts back all of it.
    if (read_old_area(d, old, verbosity) != 0) break;

    if (write_label_section(d, prim, label_io_buffer(prim), 0, LABEL_PRIMARY_SIZE, verbosity,
                            "primary") != 0)
      break;

    if (wrap_limit) {
      const int kept_voltype = d->voltype;
      const int64_t kept_size = d->size;
      d->voltype = d->new_voltype;
      d->size = d->new_size;
      if (verify_lun_readable(d, verbosity, 0) != 0) {
        restore_old_area(d, old, verbosity);
        if (d->flags & DVH_TOO_LARGE) *wrap_limit = d->max_size;
        d->voltype = kept_voltype;
        d->size = kept_voltype != 0 ? kept_size : d->max_size;
        break;
      }
      d->voltype = kept_voltype;
      d->size = kept_size;
    }
    // A LUN that wraps block numbers would take the end section at its start.
    if (b->secondary_len > 0 && !wrap_seen)
      write_label_section(d, sec, label_io_buffer(sec), b->secondary_offset, b->secondary_len,
                          verbosity, "backup");
    std::snprintf(d->label, sizeof d->label, "%s", d->new_label);
    d->size = d->new_size;
    d->voltype = d->new_voltype;
    d->ctq_depth = d->new_ctq_depth;
    rc = 0;
  } while (false);
  ovlp_put(sec);
  ovlp_put(prim);
  ovlp_put(old);
  label_buffers_free(old_label);
  return rc;
}
