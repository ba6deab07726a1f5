// Identity of a LUN from its INQUIRY answers, and the built-in inquiry filter.
//
// do_inquiry fills inquiry, controller and serial of a record (and
// DVH_CONTROLLER_KNOWN); two paths lead to one LUN when serial and inquiry are
// both equal and the serial identifies a LUN (disk_same_lun). A page 0x83
// identifier of the model alone is passed over for the page 0x80 serial or
// the standard INQUIRY's, else the serial reads "unknown". Between the standard INQUIRY and the vital product pages the
// RAID identification runs (raidtab.h), which may name the controller and set
// the path state.
//
// Every decoder reads only inside the page it is given: lengths and
// designator lengths from the device are clamped to the bytes there are.
// Pages are the 256-byte answer buffers of scsi_inquiry unless a length is
// passed. Texts written are terminated and cut to their buffers.
//
// State: the filter's count of active slots is computed once per process.
// No lock: one identity run at a time per process.
#pragma once

#include <cstdint>
#include <string>

#include "disks/dvhinfo.h"

// Size of the answer buffers the identity run reads pages into.
constexpr int VPD_PAGE_SIZE = 256;
// Size of the serial and controller texts (dvhinfo.serial, .controller).
constexpr int IDENTITY_TEXT_SIZE = 64;
// Characters of an identifier kept before the digest when it is fitted.
constexpr int IDENTITY_FIT_PREFIX = 30;

// An identifier text fitted to IDENTITY_TEXT_SIZE bytes (out): as it stands
// when it is shorter, else its first IDENTITY_FIT_PREFIX characters, '~' and
// the 32 hexadecimal digits of the MD5 digest of the whole text. Identity
// compares these texts (disk_same_lun, the LUN holds, the name server's disk
// records), so two identifiers that differ anywhere stay two texts, whatever
// their length.
void identity_text_fit(const std::string& whole, char* out);

// 0, or -1 when the standard INQUIRY fails (the path then gets reason 1 and
// the identity texts "unknown").
int do_inquiry(HANDLE h, const char* name, dvhinfo* d, int verbosity);

// The serial number of a VPD page 0x80 into out (IDENTITY_TEXT_SIZE bytes):
// its letters and digits without blanks, fitted (identity_text_fit). 0, or
// -1 when the page holds none (out untouched when the page is empty or holds
// another character).
int grok_page_80(const char* name, int verbosity, const uint8_t* page, char* out,
                 int page_len = VPD_PAGE_SIZE);

// The identifier of `association` (0 logical unit, 1 port, 2 target device)
// of a VPD page 0x83 into out (IDENTITY_TEXT_SIZE bytes): the longest NAA
// designator, else EUI-64, T10 or vendor specific; binary ones as upper-case
// hexadecimal, ASCII ones as they stand, fitted (identity_text_fit: a text
// of more than 63 characters keeps its identity in a digest, never cut). 0,
// or -1 when no such designator gives a text (out untouched).
int grok_page_83(const char* name, int association, const uint8_t* page, char* out, int verbosity,
                 int page_len = VPD_PAGE_SIZE);

// Text of one designator (code set in byte 0, identifier length in byte 3,
// identifier from byte 4, all of it inside `avail` bytes) into out
// (IDENTITY_TEXT_SIZE bytes), fitted. 0, or -1 for another code set, a
// designator that does not fit in avail, or an empty text (out untouched).
int id_descriptor_text(const uint8_t* desc, int avail, char* out);

// The 28-character inquiry string of a standard INQUIRY answer (bytes 8..35,
// every byte that is not printable as a blank) into out (at least 29 bytes).
void inquiry_string_of(const uint8_t* std_inquiry, char* out);

// The serial number a standard INQUIRY answer carries in bytes 36..55, into
// out (IDENTITY_TEXT_SIZE bytes). 0 with the text; -1 when bytes 36..43 hold a
// byte neither blank nor printable, or nothing printable is there (out
// untouched).
int std_inquiry_serial(const char* name, const uint8_t* std_inquiry, char* out, int verbosity);

// The built-in filter: 32 slots of 48 bytes in the program image, each
// "{([<", 28 pattern characters, ">])}" and 12 zero bytes. A slot whose first
// pattern character is '!' is empty (as shipped, all are). In a pattern '.'
// matches any one character and '*' the rest of the string.
constexpr int INQUIRY_FILTER_SLOTS = 32;
constexpr int INQUIRY_FILTER_SLOT_SIZE = 48;
extern unsigned char inquiry_filter_table[INQUIRY_FILTER_SLOTS][INQUIRY_FILTER_SLOT_SIZE];

// 0 accept, -1 reject. With no active slot every device is accepted.
int inquiry_filter(const char* inquiry);

#ifdef XRFS_TESTING
// Counts the active filter slots again at the next call.
void inquiry_filter_reset_for_tests();
#endif
