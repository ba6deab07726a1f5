// The configuration record writer: a whole CfgRecord as a configuration file.
//
// cfgrec_format builds the text: a global section, the disk types, the disks
// and the stripe groups (those holding metadata first), each after a banner
// comment; most globals are left out at the record's defaults, the withdrawn
// keywords are written when they differ from them. cfgrec_write puts that
// text in a file as the system's text files are written (each line feed as CR
// LF) and replaces the file atomically: the text goes to a temporary file in
// the same folder, is flushed, read back and parsed through the configuration
// library, and only when it reads back as the record and passes the
// library's validation as the labeler loads a file (mode 5, which refuses
// all that the server's and the check pass's loads refuse) is it renamed over
// the path: a file this writer reports as written always loads. A failure
// leaves the old file (or none) in place and no temporary behind.
//
// What reads back: every value the language carries. The language does not
// carry the withdrawn settings (written for compatibility, read as nothing),
// a disk's used flag, a group's reserved fields and run-time constant, and
// the difference between non-zero boolean values; cfgrec_written_equal
// compares two records on the rest, HaFsType included: the text holds
// HaUnmanaged, or no line for HaUnmonitored, so a record of another HA type
// does not read back and is refused (as the record check refuses it). The inode-expansion
// values are never written as one of the language's old default sets, which
// it would reset to 0. Numbers are
// written with the sign their field holds, so a value the language would
// read as another (a negative count) is refused, not written. A record whose text
// would read back differently (a value the text cannot hold, a name the
// language does not read as a name, a second device name) is refused.
//
// Ownership: texts are handed out in the caller's std::string. Locks: the
// rename holds the folder's configuration change lock (cfglib/cfgfiles.h),
// so it never comes between an installation's comparison, history copy and
// rename of a configuration file there; a record is used by one thread at a
// time. Writers of the same path may run at once, in one process or
// several: each reports the text it put in place, and the last rename wins.
#pragma once

#include <cstddef>
#include <string>

struct CfgRecord;

// The banner line: "#", a blank and 75 asterisks.
extern const char* const CFGREC_BANNER;

// The file text with "\n" line ends. 0, or 22 when a value cannot be written
// (a block count whose byte size does not fit 64 bits).
int cfgrec_format(const CfgRecord* rec, std::string* out);

// Writes rec at path (at most 259 characters). 0 with rec->path set to path;
// 22 for a missing record or path, a text that does not read back as the
// record, or one that does not validate; 38 for a longer path; otherwise the
// system's error number of the failed create, write, flush, read-back, lock
// or rename.
int cfgrec_write(CfgRecord* rec, const char* path);

// Parses a configuration text (CR LF or LF line ends) through the
// configuration library, with its post-parse step, into out, starting from
// the record's defaults: the values the text sets, in the units the record
// keeps; a value its record field cannot hold is refused (22). 0; 22 when the text
// has errors, names an element twice or holds a size that is not a whole
// number of blocks (the library's messages, or the reason, in *messages when
// given); 12 without memory. Not validated: a record that parses may still
// fail cfgrec_validate.
int cfgrec_parse_text(const char* text, size_t length, CfgRecord* out, std::string* messages);

// 1 when back holds everything the writer writes of rec (see above), else 0.
int cfgrec_written_equal(const CfgRecord* rec, const CfgRecord* back);

// File steps of cfgrec_write that a test can make fail.
enum cfgrec_write_step : int {
  CFGREC_STEP_NONE = 0,
  CFGREC_STEP_CREATE = 1,
  CFGREC_STEP_WRITE = 2,
  CFGREC_STEP_FLUSH = 3,
  CFGREC_STEP_READ_BACK = 4,
  CFGREC_STEP_RENAME = 5,
};
#ifdef XRFS_TESTING
// Makes the next cfgrec_write fail at step with the Linux error number (once).
void cfgrec_write_fault_for_tests(int step, int linux_errno);
#endif
