// RAID identification table and the array-specific path handling.
//
// Arrays that present a LUN through two controllers need their own questions
// to tell an active path from a passive or unusable one and to name the
// controller behind a path. The RAID table, keyed by the inquiry string,
// says which handling a device gets: the built-in default table, replaced
// once per process by the file "config/raid-strings" under the installation
// root when it exists (an error in the file empties the table: no device gets
// special handling for the rest of the process). The handlers change
// controller, flags and unusable of the record.
//
// The file is outside input: lines are read in pieces of at most 255
// characters, the first refused line is reported with its number and ends
// the reading. Every byte of an array's answer is read inside its page.
//
// State: the active table and its load flag are process-wide, owned here,
// and unguarded; callers must not run two identity runs at the same time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disks/dvhinfo.h"

// Raid types; index = value.
enum raid_type : int {
  RAID_JBOD = 0,
  RAID_LSI = 1,
  RAID_CLARIION = 2,
  RAID_SEAGATE = 3,
  RAID_XYRATEX = 4,
  RAID_TYPES = 5,
};
// "JBOD", "LSI", "Clariion", "Seagate", "Xyratex".
extern const char* const raid_type_names[RAID_TYPES];

// One row: string1 at offset1 of the 28-character inquiry text (0 = vendor
// field) and, unless string2 is empty, string2 at offset2 (8 = product field).
// A row whose string1 is empty ends a table.
struct raid_entry {
  std::string string1;
  int offset1;
  std::string string2;
  int offset2;
  int type;
};

// The built-in table (24 rows, end row included).
const std::vector<raid_entry>& raid_default_table();
// The table in force (the default one until the file has been read).
const std::vector<raid_entry>& raid_active_table();

// Raid type of an inquiry text by the active table: the first matching row's
// type, or -1 when no row matches.
int raid_lookup(const char* inquiry);

// Finds the device's raid type and runs its handling; std_inquiry is the
// standard INQUIRY answer (256 bytes). Reads the raid-strings file at the
// first call of the process.
void check_for_special_handling(HANDLE h, const char* name, const uint8_t* std_inquiry,
                                dvhinfo* d, int verbosity);

// Reads "<root>/config/raid-strings" into the active table (see above).
void raid_strings_load(int verbosity);

// Prints the default table as a raid-strings file on standard output.
void raid_strings_print();

// The array handlers (arguments as check_for_special_handling).
void dgc_special_handling(HANDLE h, const char* name, const uint8_t* std_inquiry, dvhinfo* d,
                          int verbosity);
void lsi_special_handling(HANDLE h, const char* name, const uint8_t* std_inquiry, dvhinfo* d,
                          int verbosity);
void seagate_special_handling(HANDLE h, const char* name, const uint8_t* std_inquiry, dvhinfo* d,
                              int verbosity);

// MODE SENSE of the RDAC page 0x2C with page control 0 (current values) or 2
// (default values) into out, zeroed first over outlen. Result of
// scsi_mode_sense.
int lsi_mode_sense(HANDLE h, const char* name, void* out, int outlen, int page_control,
                   int verbosity);

#ifdef XRFS_TESTING
// The default table in force again, and the file read again at the next use.
void raidtab_reset_for_tests();
#endif
