// Trace log file, its rotation, and the debug-flag modules.
//
// One process-wide trace log: log_file_open names the file (or "-" for
// standard error), log_to_file writes one stamped line per call, and once the
// bytes written exceed the size limit the file is rotated: the live file
// becomes "<path>_1.txt", older ones move up to "<path>_<count>.txt", and a
// new empty file takes the path. A private write mutex guards the descriptor,
// the size count and the rotation's first step; it is never held while
// another lock is taken. Lines are formatted on the caller's stack before the
// lock is taken; nothing is allocated per line.
//
// Several processes may share one log file. The size held against the limit
// is the live file's (every process's lines count), one of them rotates it,
// and a process whose file was rotated away by another writes its next line
// into the live file, never into a rotated-out one. The numbering of the
// rotated-out files is one step across processes (a lock on the log's
// folder): they are always "<path>_1.txt" to "<path>_<n>.txt" without a gap,
// n at most the count, once the rotations under way have ended; a rotation
// also numbers the files a writer killed half-way left under a staging name.
// No line waits on another process's lock: a rotation whose lock another
// process holds is left to that process.
//
// The debug modules are four slots of named flag tables whose bits a program
// sets from a comma-separated list. They are filled at program start and take
// no lock. Lists and texts they return are malloc'ed; the caller frees them.
#pragma once

#include <cstdint>

// Maximum length of one trace line, terminator included.
constexpr int LOG_LINE_SIZE = 1024;

// Opens the trace log: "-" selects standard error (no path, no limit).
// A negative limit is widened with its sign (it then never rotates in
// practice). Returns 1 when a descriptor is open, else 0.
int log_file_open(const char* path, int limit, int count);

// Copies the trace-log state into each non-null pointer. *path points at the
// library's own copy (or null); it stays valid until the next open or close.
void log_file_settings(int* opened, int* descriptor, const char** path, uint64_t* limit,
                       int* count);

// Writes one trace line: "(D) [mmdd HH:MM:SS.uuuuuu] " for letter index 0,
// "(<letter>) [mmdd HH:MM:SS] " with the letter of "DIWEFC" otherwise, then the
// formatted text. A line of LOG_LINE_SIZE bytes or more is replaced by
// "(E) [<stamp>] log message overflowed\n".
void log_to_file(int letter_index, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Rotates the log at path keeping count predecessors (none for a count of 0
// or less). Safe while other threads write: the swap of the live file is
// made under the write lock.
void log_file_rotate(int count, const char* path);

// Flushes the log to disk and closes it, giving back its path; later lines
// are dropped, and the log counts as not open.
void log_file_close();

// Does nothing: the first value of both trace hooks.
void log_noop(int letter_index, const char* format, ...);

// The message-hook bridge: message level 0, 1, 2, 3, 4, 7 becomes trace letter
// I, D, W, E, F, C; other levels are dropped. The text is written as data.
void log_msg_to_file(int level, const char* text);

// Number of rotations the calling thread has carried out (for measurements:
// a thread that rotates also moves the predecessors, the others only wait for
// the live file to be swapped).
uint64_t log_file_rotations_by_thread();

// The stamp clock: wall-clock seconds and microseconds.
void log_clock(int64_t* seconds, int32_t* microseconds);

// ---- Debug modules ----

constexpr int DBG_MODULE_COUNT = 4;
constexpr int DBG_MODULE_NAME_SIZE = 64;

// One flag of a table; a table ends with an entry whose name is null.
struct dbg_flag_t {
  uint32_t bit;
  const char* name;
  const char* description;
};

struct dbg_module_t {
  char name[DBG_MODULE_NAME_SIZE];  // empty when the slot is free
  uint8_t nbytes;                   // flag byte count
  uint8_t* flags;                   // bit n in byte n/8 at position n%8
  const dbg_flag_t* table;
};

// One (name, description) pair of dbg_flags_list; a list ends with two nulls.
struct dbg_flag_desc_t {
  const char* name;
  const char* description;
};

// 0; 1 for an index outside 0..3; 22 for an empty table or one whose bit
// numbers do not fit in 255 flag bytes. The byte count covers both the number
// of entries and the highest bit number.
int dbg_module_register(int index, const char* name, const dbg_flag_t* table);
// Non-zero when the slot holds a module; 0 for an index outside 0..3.
int dbg_module_registered(int index);
// The slot (null for an index outside 0..3); owned by the library.
const dbg_module_t* dbg_module_get(int index);
// Clears every registered module's bits, then sets the bit of each
// comma-separated name in every module that knows it (the text is modified).
// 0, or -1 at the first name no module knows (bits set so far remain).
int dbg_flags_parse(char* text);
// The same for one table and its bytes; -1 for an unknown name.
int dbg_flags_parse_table(char* text, const dbg_flag_t* table, uint8_t* bytes, int nbytes);
// Whether bit is set in the module at index.
int dbg_flag_isset(int index, uint32_t bit);
// Every registered module's flags / one table's flags; null without memory.
dbg_flag_desc_t* dbg_flags_list();
dbg_flag_desc_t* dbg_flags_list_table(const dbg_flag_t* table);
// "0x" and the module's flag bytes from the last to the first as "%02x".
// 0, 12 without memory, 22 for an index outside 0..3.
int dbg_flags_hex(char** text, int index);

#ifdef XRFS_TESTING
// Closes the log and forgets its state (descriptor back to 1).
void log_file_reset_for_tests();
// Makes the next count opens of the log file fail (as a full disk would).
void log_file_fail_open_for_tests(int count);
// Frees and clears every debug module slot.
void dbg_modules_reset_for_tests();
#endif
