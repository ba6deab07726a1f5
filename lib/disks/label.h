// Reading, classifying and writing the label of one disk path.
//
// XrReadLabel reads the first LABEL_READ_SIZE bytes of a path into a
// label_buffers record, XrAnalyzeLabel decides which kind of label they hold
// (the volume type) and takes this system's label (name, data size, sector
// size, ctq_depth) into the record, and XrWriteLabel writes a label image
// built by labelbuild.h whole or not at all: both areas it changes (the
// primary section at byte 0 and the secondary section at the end of the
// LUN) are read first, and whatever it wrote goes back when a later step
// fails, so the primary always holds the old label or the new one whole.
//
// All device I/O runs on blocks of the I/O pool (ovlp.h) with its 3000 ms
// waits. A label_buffers record and its buffers come from the runtime's
// plain allocator and belong to the caller (label_buffers_free). No lock:
// one thread uses a record and its buffers at a time; the pool is
// process-wide (see ovlp.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "disks/dvhinfo.h"
#include "disks/vhlabel.h"

struct ovlp;

// Volume types (dvhinfo.voltype).
enum : int {
  XRLABEL_UNKNOWN = 0,
  XRLABEL_SGI_IRIX = 1,
  XRLABEL_WINDOWS = 2,
  XRLABEL_SUN_V4 = 3,
  XRLABEL_SUN_VTOC8 = 4,
  XRLABEL_SUN_VTOC16 = 5,
  XRLABEL_AIX = 6,
  XRLABEL_XRFS = 7,
  XRLABEL_XRFS_EFI = 8,
  XRLABEL_MBR = 9,
  XRLABEL_EFI = 10,
  XRLABEL_TYPES = 11,
};
// "unknown", "SGI_IRIX", "Windows", "Sun_V4", "Sun_Solaris_(vtoc-8)",
// "Sun_Solaris_(vtoc-16)", "AIX", "HYFS-VTOC", "HYFS-EFI", "MBR", "EFI".
extern const char* const voltype_names[XRLABEL_TYPES];
// The name of a volume type; "unknown" for a value outside the table.
const char* voltype_name(int voltype);

constexpr int LABEL_PRIMARY_SIZE = VHSIZE;   // the label area, written at byte 0
constexpr int LABEL_SECONDARY_SIZE = 32768;  // the section written at the end of the LUN

// One label image or one label read.
struct label_buffers {
  uint8_t* primary;          // LABEL_PRIMARY_SIZE bytes; a read fills the first LABEL_READ_SIZE
  uint8_t* secondary;        // LABEL_SECONDARY_SIZE bytes
  int64_t secondary_offset;  // byte offset of the secondary section
  int32_t secondary_len;     // its length; 0: none
};

// A zeroed record with both buffers, or null ("primary alloc failed" on
// standard error when the primary buffer cannot be had).
label_buffers* label_buffers_alloc();
// Frees both buffers and the record; null is ignored.
void label_buffers_free(label_buffers* b);
// Copies both buffers; offsets and length stay.
void label_buffers_copy(label_buffers* dst, const label_buffers* src);

// Reads the first LABEL_READ_SIZE bytes of the device into b->primary. 0, or
// -1 after closing the device and marking it unusable (reason 4); errtext
// (DISK_ERRTEXT_SIZE, may be null) receives one line.
int XrReadLabel(dvhinfo* d, label_buffers* b, int verbosity, char* errtext);
// Classifies the label read into b and fills the record's maxima and label
// fields; with b null only the maxima and the size. Returns the volume
// type, which the caller stores.
int XrAnalyzeLabel(dvhinfo* d, label_buffers* b, int verbosity);
// The label checks of both forms on a label read (LABEL_READ_SIZE bytes):
// 0 with the label name, size and ctq_depth taken into the record, or -1.
int check_xrfs_vtoc_label(const void* vh, dvhinfo* d);
int check_xrfs_efi_label(const void* buf, dvhinfo* d, int label_lba, int64_t size);
// Reports a label that is not the expected one (d->label) and marks the
// path unusable (reason 12); nothing when no label is expected. found may
// be null (no label of this system found).
void label_verify_report(dvhinfo* d, const char* found);

// XrWriteLabel's and write_label_section's result when the disk may not be
// as it was before the call: a write did not end when cancelled (it may
// still take effect), or what was written could not all be put back.
// XrWriteLabel has then taken into the record what the label area reads as
// (label_state_text says it).
constexpr int LABEL_WRITE_CHANGED = -3;

// Writes the image in b: 0 once the primary and the secondary section are
// both written (or the secondary cannot be reached through the path, see
// below); -1 when it failed and everything it wrote was put back (the disk
// is as it was); LABEL_WRITE_CHANGED. Whatever the image, a backup GPT of
// the old label where a partition tool finds one (the LUN's last block, the
// old primary's AlternateLBA) is cleared first, in the same undo. With
// wrap_limit not null (a new label) the primary goes next and the size is
// checked for block-number wrap before the secondary is written; on a wrap
// *wrap_limit receives the usable limit. With wrap_limit null (a removal)
// the secondary goes before the primary, so that no backup is left that
// could bring the removed label back. The secondary
// is not written when the LUN wraps below its place (it would land on lower
// blocks); a backup the old primary names past the path's wrap can be
// neither read nor cleared, so the change is refused (-1, nothing written,
// a line says why). On success the record's label fields take the
// requested ones. The LUN and the host's label changes are held
// (label_change_hold, lunlock.h) from the first read to the last write or
// restore; a change that cannot be held is not made (-1).
int XrWriteLabel(dvhinfo* d, label_buffers* b, int verbosity, int64_t* wrap_limit);
// Writes size bytes of data (the block's own aligned buffer) at offset.
// 0, -1 after a message (printed whatever the verbosity), or
// LABEL_WRITE_CHANGED after a message when the write did not end in time
// and did not end when cancelled either.
int write_label_section(dvhinfo* d, ovlp* block, const void* data, int64_t offset, int size,
                        int verbosity, const char* what);
// What the record's label fields say, for messages: the label name, its
// volume type and data size, or that it holds no label of this system.
void label_state_text(const dvhinfo* d, char* out, size_t size);
// Closes the record's handle when it is open and sets it to 0.
void XrClose_Device(dvhinfo* d);
// Not 0 when the label fields differ from the requested ones.
int label_differs(const dvhinfo* d);

// The pool's buffers are only 8-byte aligned, while unbuffered transfers
// need sector alignment. Label I/O asks for this much more and transfers
// through the aligned part of a block's buffer (label_io_buffer), which
// stays the pool's while a timed-out request may still complete into it.
constexpr uint32_t LABEL_IO_SLACK = 4096;
uint8_t* label_io_buffer(ovlp* block);
