// Writing a label image: XrWriteLabel and its sections; see label.h.
//
// A label write changes up to two areas of the LUN: the primary section (the
// label area at byte 0, the copy this system reads) and the secondary
// section at the end (the backup GPT, or zeros over the last two sectors).
// Both areas are read before anything is written, so that every write can
// be undone: after a failure the areas written so far go back, the failed
// one first (it may have landed in part), then the others in the reverse
// order of their writes. Each area is written as one request, so a process
// killed between two requests leaves each area old or new whole, and the
// order of the requests decides what such a cut leaves. A backup GPT is
// never left beside a primary it does not belong to: partition tools take a
// backup that differs for the disk's table, and bring back one whose primary
// is gone, so either would bring the old label back over the new one. The
// old backups a tool could find are the GPT header at the LUN's last block
// and the one the old primary's AlternateLBA names (a LUN that grew since
// its label was written); each is cleared as a write of its own, whatever
// the new label's form (one laid out for 2^32 blocks writes no backup at
// the end; the null image clears only the last two sectors):
//  - a new label first clears the old backups' headers, then writes the
//    primary (the wrap check reads it back from block 0) and the backup: a
//    cut leaves the old label with or without its backup, or the new one
//    without a backup or with its own;
//  - a removal clears the old backups first: a cut leaves the old label
//    whole, with or without its backup, never a backup without its label.
// Each write is undone with what was there right before it, so a cut while
// things are put back leaves no mix either.
// A request that does not end in time is cancelled; when the device does
// not say within OVLP_CANCEL_WAIT_MS what became of it, nothing more is
// written (a restore could be overwritten by the late write) and the caller
// gets LABEL_WRITE_CHANGED with what the label area reads as.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/base/settings.h"
#include "disks/diskscan.h"
#include "disks/gptlabel.h"
#include "disks/label.h"
#include "disks/labelbytes.h"
#include "disks/labelio.h"
#include "disks/lunlock.h"
#include "disks/ovlp.h"
#include "disks/say.h"
#include "winsim/errors.h"
#include "winsim/status.h"

using disks_detail::get_le64;
using disks_detail::label_io_block;
using disks_detail::label_read_at;
using disks_detail::open_device_again;
using disks_detail::say;
using disks_detail::seek_device;
using disks_detail::set_io_offset;
using disks_detail::win32_error_text;

namespace {

// What became of one section write: written whole; refused before anything
// was transferred (the seek failed, or the device refused the request when
// it was issued); failed after the device took it (it may have landed in
// part); or not ended when cancelled (it may still land).
enum class Put { Done, Refused, Failed, Unknown };

Put put_section(dvhinfo* d, ovlp* block, const void* data, int64_t offset, int size,
                int verbosity, const char* what) {
  const char* dev = d->devname;
  const char* prog = lib_settings.program_name;
  say(verbosity, 1, "Writing %s label section for %s at %08x/%08x for %d bytes.\n", what, dev,
      static_cast<unsigned>(static_cast<uint64_t>(offset) >> 32), static_cast<unsigned>(offset),
      size);
  int err = 0;
  if (!seek_device(d->handle, offset, &err) && err != 0) {
    std::printf("%s: Cannot write-seek device \"%s\" for %s - %d. Skipping.\n", prog, dev, what,
                err);
    std::fflush(stdout);
    return Put::Refused;
  }
  set_io_offset(block, offset);
  DWORD put = 0;
  int stage = OVLP_DONE;
  if (!WriteFile(d->handle, data, static_cast<DWORD>(size), &put, &block->overlapped)) {
    err = static_cast<int>(GetLastError());
    if (err != ERROR_IO_PENDING) {
      std::printf("%s: Cannot write %s label on dev \"%s\" - %s. Skipping.\n", prog, what, dev,
                  win32_error_text(err));
      std::fflush(stdout);
      return Put::Refused;
    }
  }
  // Waited for also after an immediate completion: the event is signalled then.
  err = ovlp_wait_result(d->handle, block, &put, &stage);
  if (stage == OVLP_WAIT) {
    // A write reported failed must not land later: it is cancelled, and its
    // end is waited for.
    const int waited = err;
    if (!ovlp_cancel_and_wait(d->handle, block, &put, &stage, &err)) {
      std::printf("%s: Cannot write %s label on device , (IO wait) \"%s\" - %s. The write did "
                  "not end when cancelled and may still take effect.\n",
                  prog, what, dev, win32_error_text(waited));
      std::fflush(stdout);
      return Put::Unknown;
    }
    if (stage == OVLP_RESULT && err == ERROR_OPERATION_ABORTED) {
      stage = OVLP_WAIT;
      err = waited;
    }
  }
  if (stage == OVLP_WAIT) {
    std::printf("%s: Cannot write %s label on device , (IO wait) \"%s\" - %s.", prog, what, dev,
                win32_error_text(err));
  } else if (stage == OVLP_RESULT) {
    std::printf("%s: Cannot write %s label on device , (result) \"%s\" - %s.", prog, what, dev,
                win32_error_text(err));
  } else if (put < static_cast<DWORD>(size)) {
    std::printf("%s: Cannot write %s label on device \"%s\" short write (%d). Skipping.\n", prog,
                what, dev, static_cast<int>(put));
  } else {
    return Put::Done;
  }
  std::fflush(stdout);
  return Put::Failed;
}

}  // namespace

int write_label_section(dvhinfo* d, ovlp* block, const void* data, int64_t offset, int size,
                        int verbosity, const char* what) {
  switch (put_section(d, block, data, offset, size, verbosity, what)) {
    case Put::Done:
      return 0;
    case Put::Unknown:
      return LABEL_WRITE_CHANGED;
    default:
      return -1;
  }
}

void label_state_text(const dvhinfo* d, char* out, size_t size) {
  if (d->voltype == XRLABEL_XRFS || d->voltype == XRLABEL_XRFS_EFI)
    std::snprintf(out, size, "label \"%s\" (%s, %" PRId64 " sectors)", d->label,
                  voltype_name(d->voltype), d->size);
  else
    std::snprintf(out, size, "no label of this file system (%s)", voltype_name(d->voltype));
}

namespace {

// One area of the LUN that a label write changes.
struct Area {
  const char* what;          // the write's name in messages
  const char* restore_what;  // the name of the write that puts it back
  int64_t offset;
  int size;
  ovlp* fresh;               // the new bytes
  ovlp* old;                 // the bytes there before
  bool in_backup = false;    // a clear of the new backup section's last block
};

Put put_bytes(dvhinfo* d, ovlp* block, const Area& a, const char* what, int verbosity) {
  return put_section(d, block, label_io_buffer(block), a.offset, a.size, verbosity, what);
}

// Takes the two blocks of an area and copies its new bytes into one.
bool take_blocks(Area* a, const uint8_t* bytes, const char* fresh_tag, const char* old_tag) {
  int err = 0;
  a->fresh = label_io_block(static_cast<uint32_t>(a->size), fresh_tag, &err);
  if (!a->fresh) return false;
  std::memcpy(label_io_buffer(a->fresh), bytes, static_cast<size_t>(a->size));
  a->old = label_io_block(static_cast<uint32_t>(a->size), old_tag, &err);
  return a->old != nullptr;
}

// Reads what the area holds now into its old block. 0, or -1 after a line.
int read_area(dvhinfo* d, const Area& a, int verbosity) {
  int err = 0;
  DWORD got = 0;
  int stage = OVLP_DONE;
  if (seek_device(d->handle, a.offset, &err))
    err = label_read_at(d->handle, a.old, a.offset, static_cast<uint32_t>(a.size), &got, &stage);
  if (err == 0 && stage == OVLP_DONE && got == static_cast<DWORD>(a.size)) return 0;
  say(verbosity, -1, "%s: Cannot read the old %s label area of device \"%s\" - (%d). Skipping.\n",
      lib_settings.program_name, a.what, d->devname, err);
  return -1;
}

// The areas one label write has written, and their undo.
class Writes {
 public:
  Writes(dvhinfo* d, int verbosity) : d_(d), verbosity_(verbosity) {}

  // Writes the new bytes of an area. Done; Refused or Failed after
  // everything written so far was put back (this area first when the device
  // took the write: it may have landed in part); Unknown with nothing more
  // written.
  Put write(const Area& a) {
    const Put p = put_bytes(d_, a.fresh, a, a.what, verbosity_);
    if (p == Put::Unknown) {
      changed_ = true;
      return p;
    }
    if (p != Put::Refused) written_[count_++] = &a;
    if (p != Put::Done) put_back();
    return p;
  }

  // Puts back what was written, the last first, each with its old bytes (two
  // tries). Stops at the first area that does not go back: an earlier area
  // put back behind it could contradict it (a backup that brings back a
  // label the primary no longer holds).
  void put_back() {
    // A failed read in a check closes the device; the old bytes still go back.
    const bool reopened = !d_->handle;
    if (reopened) d_->handle = open_device_again(d_->devname);
    while (count_ > 0) {
      const Area& a = *written_[--count_];
      Put p = Put::Failed;
      for (int attempt = 0; attempt < 2 && (p == Put::Failed || p == Put::Refused); ++attempt)
        p = put_bytes(d_, a.old, a, a.restore_what, verbosity_);
      if (p != Put::Done) {
        changed_ = true;
        count_ = 0;
      }
    }
    if (reopened) XrClose_Device(d_);
  }

  // The result of a write that did not succeed.
  int failure() const { return changed_ ? LABEL_WRITE_CHANGED : -1; }

 private:
  dvhinfo* d_;
  int verbosity_;
  const Area* written_[4] = {};
  int count_ = 0;
  bool changed_ = false;
};

// Whether the secondary section can be written where it belongs: 1 yes, 0
// no (the LUN wraps below it, said in a line), -1 a read of the check failed.
int backup_reachable(dvhinfo* d, const Area& a, int verbosity) {
  const int r = lun_area_reachable(d, a.offset, a.size, verbosity);
  if (r == 0)
    say(verbosity, 0,
        "%s: Device \"%s\" wraps block numbers below its end; the %s label section is not "
        "written.\n",
        lib_settings.program_name, d->devname, a.what);
  if (r < 0)
    std::printf("%s: Cannot check where the %s label section of device \"%s\" lands. "
                "Skipping.\n",
                lib_settings.program_name, a.what, d->devname);
  std::fflush(stdout);
  return r;
}

// After LABEL_WRITE_CHANGED: the record takes what the label area reads as
// now (through a handle of its own), and a line says it.
void take_what_is_there(dvhinfo* d) {
  dvhinfo now = *d;
  now.handle = open_device_again(d->devname);
  now.flags = (now.flags & ~DVH_UNUSABLE) | DVH_ACTIVE;
  now.unusable = 0;
  now.label[0] = '\0';  // no expected name: whatever is there is taken
  label_buffers* b = label_buffers_alloc();
  int type = -1;
  if (now.handle && b && XrReadLabel(&now, b, 0, nullptr) == 0) type = XrAnalyzeLabel(&now, b, 0);
  XrClose_Device(&now);
  label_buffers_free(b);
  char text[400];
  if (type < 0) {
    d->voltype = XRLABEL_UNKNOWN;
    d->label[0] = '\0';
    std::snprintf(text, sizeof text, "%s", "nothing that can be read");
  } else {
    d->voltype = type;
    const bool ours = type == XRLABEL_XRFS || type == XRLABEL_XRFS_EFI;
    std::memcpy(d->label, ours ? now.label : "", ours ? sizeof d->label : 1);
    d->size = now.size;
    d->ctq_depth = now.ctq_depth;
    d->sector_size = now.sector_size;
    label_state_text(d, text, sizeof text);
  }
  std::printf("%s: The label area of device \"%s\" may have changed; it now reads as %s.\n",
              lib_settings.program_name, d->devname, text);
  std::fflush(stdout);
}

// The headers of old backups a tool could find, to be cleared before the
// primary changes (at most kMaxClears):
//  - the LUN's last block, when it holds a GPT header of its own LBA (of
//    the old label or an older one), or, when the new label's backup
//    section ends there, anything at all;
//  - the block the old primary's AlternateLBA names, when it holds a GPT
//    header of that LBA and of the old primary's disk GUID.
// Only blocks inside the LUN and past the label area count. A block the new
// backup section covers is written over by it: only its last block (a
// header) is cleared first, and only for a new label (a removal writes the
// backup section first). Each clear's old bytes are read here (the backup's
// last block is taken from the backup's old bytes). A block past where the
// path wraps block numbers can be neither read nor written through it: the
// one the old primary names as its backup refuses the change (that backup
// would stay for a tool to bring back), any other is passed over. The
// number of clears planned, or -1 when a read or an I/O block failed or the
// change is refused (said in a line).
constexpr int kMaxClears = 2;
int plan_clears(dvhinfo* d, const Area& primary, const Area* backup, bool new_label,
                Area* clears, int verbosity) {
  const int bs = d->geom.bps > 0 ? d->geom.bps : 512;
  const int64_t raw = d->raw_capacity;
  if (raw <= 0 || bs > LABEL_PRIMARY_SIZE / 2) return 0;
  const uint8_t* old_header = label_io_buffer(primary.old) + bs;
  struct Candidate {
    int64_t lba;
    bool of_old_primary;  // must carry the old primary's disk GUID
  } candidates[kMaxClears] = {{raw - 1, false}, {-1, true}};
  if (efi_header_at(old_header, bs, 1))
    candidates[1].lba = static_cast<int64_t>(get_le64(old_header, GPT_OFF_ALTERNATE_LBA));
  const int64_t named = candidates[1].lba;
  int n = 0;
  for (int c = 0; c < kMaxClears; ++c) {
    const int64_t lba = candidates[c].lba;
    if (lba < LABEL_PRIMARY_SIZE / bs || lba >= raw) continue;
    if (c > 0 && lba == candidates[0].lba) continue;
    const int reach = lun_area_reachable(d, lba * bs, bs, verbosity);
    if (reach < 0) {
      std::printf("%s: Cannot check where block %" PRId64 " of device \"%s\" lands. Skipping.\n",
                  lib_settings.program_name, lba, d->devname);
      std::fflush(stdout);
      return -1;
    }
    if (reach == 0) {
      if (lba != named) continue;
      std::printf("%s: The backup of the label on device \"%s\" lies at block %" PRId64
                  ", past where this path wraps block numbers; it can be neither read nor "
                  "cleared through this path. Change the label through a path that reaches the "
                  "whole disk. Skipping.\n",
                  lib_settings.program_name, d->devname, lba);
      std::fflush(stdout);
      return -1;
    }
    Area& a = clears[n];
    a.offset = lba * bs;  // below raw x bs, which the device's size holds
    a.size = bs;
    const bool in_backup = backup && a.offset >= backup->offset &&
                           a.offset < backup->offset + backup->size;
    if (in_backup && (!new_label || a.offset + bs != backup->offset + backup->size)) continue;
    int err = 0;
    a.fresh = label_io_block(static_cast<uint32_t>(bs), c == 0 ? "wrlbl4" : "wrlbl6", &err);
    a.old = a.fresh ? label_io_block(static_cast<uint32_t>(bs), c == 0 ? "wrlbl5" : "wrlbl7",
                                     &err)
                    : nullptr;
    if (!a.old) return -1;
    std::memset(label_io_buffer(a.fresh), 0, static_cast<size_t>(bs));
    uint8_t* there = label_io_buffer(a.old);
    bool clear = false;
    if (in_backup) {
      std::memcpy(there, label_io_buffer(backup->old) + (backup->size - bs),
                  static_cast<size_t>(bs));
      for (int i = 0; i < bs && !clear; ++i) clear = there[i] != 0;
    } else {
      if (read_area(d, a, verbosity) != 0) return -1;
      clear = efi_header_at(there, bs, lba) &&
              (!candidates[c].of_old_primary ||
               std::memcmp(there + GPT_OFF_DISK_GUID, old_header + GPT_OFF_DISK_GUID, 16) == 0);
    }
    if (!clear) {
      ovlp_put(a.fresh);
      ovlp_put(a.old);
      a.fresh = a.old = nullptr;
      continue;
    }
    a.in_backup = in_backup;
    ++n;
  }
  return n;
}

// Clears the planned headers (all of them reached by the path, see
// plan_clears). true when done; false with *result the outcome (w has put
// back what was written). A clear of the backup's last block leaves the
// backup's old bytes with that block zero, as they are right before the
// backup's write.
bool write_clears(Writes* w, Area* clears, int count, Area* backup, int* result) {
  for (int i = 0; i < count; ++i) {
    const Area& c = clears[i];
    if (w->write(c) != Put::Done) {
      *result = w->failure();
      return false;
    }
    if (c.in_backup)
      std::memset(label_io_buffer(backup->old) + (backup->size - c.size), 0,
                  static_cast<size_t>(c.size));
  }
  return true;
}

// A new label: the old backups' headers cleared, the primary, the wrap
// check, then the backup.
int write_new_label(dvhinfo* d, const Area& primary, Area* backup, Area* clears, int clear_count,
                    int verbosity, int64_t* wrap_limit) {
  Writes w(d, verbosity);
  int result = 0;
  if (!write_clears(&w, clears, clear_count, backup, &result)) return result;
  if (w.write(primary) != Put::Done) return w.failure();
  const int kept_voltype = d->voltype;
  const int64_t kept_size = d->size;
  d->voltype = d->new_voltype;
  d->size = d->new_size;
  if (verify_lun_readable(d, verbosity, 0) != 0) {
    w.put_back();
    if (d->flags & DVH_TOO_LARGE) *wrap_limit = d->max_size;
    d->voltype = kept_voltype;
    d->size = kept_voltype != 0 ? kept_size : d->max_size;
    return w.failure();
  }
  d->voltype = kept_voltype;
  d->size = kept_size;
  if (backup) {
    const int reach = backup_reachable(d, *backup, verbosity);
    if (reach < 0) {
      w.put_back();
      return w.failure();
    }
    if (reach > 0 && w.write(*backup) != Put::Done) return w.failure();
  }
  return 0;
}

// A removal: the old backups' headers, the backup, then the primary.
int remove_label(dvhinfo* d, const Area& primary, Area* backup, Area* clears, int clear_count,
                 int verbosity) {
  Writes w(d, verbosity);
  int result = 0;
  if (!write_clears(&w, clears, clear_count, backup, &result)) return result;
  if (backup) {
    const int reach = backup_reachable(d, *backup, verbosity);
    if (reach < 0) {
      w.put_back();
      return w.failure();
    }
    if (reach > 0 && w.write(*backup) != Put::Done) return w.failure();
  }
  if (w.write(primary) != Put::Done) return w.failure();
  return 0;
}

}  // namespace

int XrWriteLabel(dvhinfo* d, label_buffers* b, int verbosity, int64_t* wrap_limit) {
  if (wrap_limit) *wrap_limit = 0;
  Area primary{"primary", "primary restore", 0, LABEL_PRIMARY_SIZE, nullptr, nullptr};
  Area backup{"backup", "backup restore", b->secondary_offset, b->secondary_len, nullptr, nullptr};
  Area clears[kMaxClears];
  for (Area& c : clears) c = {"old backup header", "old backup header restore", 0, 0, nullptr,
                              nullptr};
  const bool has_backup = b->secondary_len > 0;
  label_buffers* old_label = nullptr;
  int rc = -1;
  // No other writer of this system changes the LUN (nor any other label of
  // this host) from the reads below to the last write or restore.
  label_change_hold hold;
  do {
    // Not an image this library built.
    if (b->secondary_len > LABEL_SECONDARY_SIZE) break;
    if (const int e = hold.take(*d)) {
      std::printf("%s: Cannot hold device \"%s\" for its label change - %s. Skipping.\n",
                  lib_settings.program_name, d->devname,
                  e == EBUSY ? "it is in use by another program" : std::strerror(e));
      std::fflush(stdout);
      break;
    }
    if (has_backup && !take_blocks(&backup, b->secondary, "wrlbl0", "wrlbl3")) break;
    if (!take_blocks(&primary, b->primary, "wrlbl1", "wrlbl2")) break;
    old_label = label_buffers_alloc();
    if (!old_label) break;
    if (XrReadLabel(d, old_label, verbosity, nullptr) != 0) break;
    // Everything that is written is read first, so that it can go back.
    if (read_area(d, primary, verbosity) != 0) break;
    if (has_backup && read_area(d, backup, verbosity) != 0) break;
    const int clearing = plan_clears(d, primary, has_backup ? &backup : nullptr,
                                     wrap_limit != nullptr, clears, verbosity);
    if (clearing < 0) break;
    rc = wrap_limit ? write_new_label(d, primary, has_backup ? &backup : nullptr, clears,
                                      clearing, verbosity, wrap_limit)
                    : remove_label(d, primary, has_backup ? &backup : nullptr, clears, clearing,
                                   verbosity);
    if (rc == 0) {
      std::snprintf(d->label, sizeof d->label, "%s", d->new_label);
      d->size = d->new_size;
      d->voltype = d->new_voltype;
      d->ctq_depth = d->new_ctq_depth;
    } else if (rc == LABEL_WRITE_CHANGED) {
      take_what_is_there(d);
    }
  } while (false);
  ovlp_put(backup.fresh);
  ovlp_put(backup.old);
  ovlp_put(primary.fresh);
  ovlp_put(primary.old);
  for (Area& c : clears) {
    ovlp_put(c.fresh);
    ovlp_put(c.old);
  }
  label_buffers_free(old_label);
  return rc;
}
