// Disk listings on standard output.
//
// One dvhinfo record in one of five forms: a short line (1), a text line
// (2), a line in the syntax of a disk configuration (3; 4 built from a line
// template), optionally with notes on converting volume-header labels to EFI
// labels, and an entry of an XML property list (5), which plist_begin and
// plist_end frame. Every line is flushed. Texts of the record are printed
// as they stand, except in the property list, where they are escaped.
//
// State: the property list's indentation level is process-wide and
// unguarded; one listing at a time per process.
#pragma once

#include <cstdint>

#include "disks/dvhinfo.h"

// Listing flags (the flags argument, not the record's).
enum : int {
  LIST_CONTROLLER = 1,  // forms 1 and 5: the controller (form 1 also the serial)
  LIST_GUID = 2,        // forms 1 and 2: the disk GUID of an EFI label
  LIST_EFI_NOTES = 4,   // forms 3 and 4: EFI conversion notes
};

// Writes the record in `form` 1..5; any other form writes nothing. The
// template (form 4) holds %B (size), %C (controller), %L (lun) and %S
// (serial); a percent sign before any other character drops both.
void disk_listing(const dvhinfo* d, int form, const char* line_template, int flags);

// Header and trailer of the property list.
void plist_begin();
void plist_end();

// " (", the size in MB, GB or TB with one decimal, ")".
void print_size(uint64_t bytes);

#ifdef XRFS_TESTING
void listing_reset_for_tests();
#endif
