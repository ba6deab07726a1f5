// Building label images and the warnings shown before a label is written.
//
// XrBuildLabel fills a label_buffers record with a volume-header label
// (vhlabel.h) or an EFI label (gptlabel.h) for a label name, a data size and
// a ctq_depth, deciding the size first (default, "short32", the maxima of
// both forms); XrBuildNullLabel makes the image that removes a label. The
// request is kept in the record's new_label, new_size, new_voltype and
// new_ctq_depth. Nothing is written here (label.h writes).
//
// Texts returned through char** are allocated with malloc and belong to the
// caller (free). label_kind_text formats into one static buffer. No lock:
// one thread builds for a record at a time.
#pragma once

#include <cstdint>

#include "disks/dvhinfo.h"
#include "disks/label.h"

// Requested data size: 0 is the default, LABEL_SIZE_SHORT32 the largest
// size whose label area and data fit in 32-bit block numbers (for the
// volume-header form, in the 32-bit block count of its whole-disk slice:
// vtoc_data_limit).
constexpr int64_t LABEL_SIZE_SHORT32 = -206;
// Warning flags kept by the caller across a run.
enum : int {
  LABEL_WARN_SOLARIS_REBOOT = 0x1,  // a disk changed between the VTOC and EFI families
  LABEL_WARN_TO_VTOC = 0x2,         // ... and the new label is a volume-header label
};
constexpr int LABEL_WARNING_TEXT_SIZE = 4096;

// 0, or -1 after a message. voltype 0 is built as 8 (EFI); a type other than
// 0, 7 and 8 is an assertion failure. geometry_variant asks for the
// volume-header form with Solaris geometry fields. A name longer than the
// label's 255 bytes is refused (the record's request is left as it was),
// never cut. A data size that would run past the LUN (its raw capacity,
// when known) is refused in both forms; a volume-header size above
// vtoc_data_limit (the whole-disk slice could not count it with the label
// area) is refused, and the default and "short32" stay within it.
int XrBuildLabel(label_buffers* b, dvhinfo* d, int ctq_depth, int verbosity, int voltype,
                 const char* name, int64_t size, int geometry_variant);
int build_vtoc_label(label_buffers* b, dvhinfo* d, int ctq_depth, int verbosity,
                     int geometry_variant);
int build_efi_label(label_buffers* b, dvhinfo* d, int ctq_depth, int verbosity);
// The EFI image for a data size; with_backup 0 lays the label out as for a
// LUN of 2^32 blocks (at most) and writes no backup section.
int efi_build_labels(label_buffers* b, dvhinfo* d, int verbosity, int64_t size, int with_backup,
                     int ctq_depth);
// The primary section for a LUN of raw blocks (0: d->raw_capacity); returns
// the length of its meaningful part, 0 when bs or raw cannot hold the form.
int efi_build_primary(void* primary, dvhinfo* d, int bs, int64_t size, int ctq_depth,
                      int64_t raw = 0);
// The backup section from a built primary; *start_lba receives its first
// block. Returns its length, 0 when it cannot be built.
int efi_build_backup(void* secondary, const void* primary, dvhinfo* d, int bs,
                     int64_t* start_lba);
// The image that removes a label. 0.
int XrBuildNullLabel(label_buffers* b, dvhinfo* d);

// Warnings for the requested label of d; *text receives an allocated text
// or null. The warning flags of the disk are ORed into *flags.
void XrLabelWarnings(dvhinfo* d, int ignored, int* flags, char** text);
// The end-of-run text when LABEL_WARN_SOLARIS_REBOOT is set; else *text is
// left as it is.
void XrLabelGlobalWarnings(int flags, char** text);
// Prints what changes when a labelled disk gets the requested label.
void label_change_report(const dvhinfo* d);
// "VTOC" for 7, "EFI" for 8, else "?<n>" (static buffer).
const char* label_kind_text(int voltype);
// 0 Sun and volume-header labels (3, 4, 5, 7), 1 EFI (8, 10), 2 any other.
int label_family(int voltype);
