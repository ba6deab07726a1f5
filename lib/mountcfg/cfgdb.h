// The line database: a small text configuration file held as a list of lines.
//
// Used for the client's name-server list (mode 1), options files (mode 2)
// and a server's FSM list (mode 3). Each line is split into an optional name,
// up to 64 fields and a comment (from '#' to the end of the line), and every
// field's numeric value is worked out in advance. A line runs to its line end
// (CR, LF or NUL, with the run of CR and LF after it) whatever its length.
// Callers find, insert, delete and change lines and fields, copy and compare
// databases, and write the file back: the new text goes to a temporary file
// in the same folder, is flushed, and replaces the old file by a rename, so
// the file is always either the old text or the new one.
//
// Written back, a line whose name, fields and comment are still those its
// bytes read as is written byte for byte, line end included; any other line
// is built from its texts (see CfgDbWrite), and a line that could not be
// written so that it reads back as itself is refused, never cut or split.
// Every entry that builds a line (CfgDbInsertLine, CfgLineInsertField) takes
// a name or field only when CfgDbTokenReadsBack accepts it, and a comment
// only without a line end.
//
// Several processes may write the same file at once; each write reports
// whether its own text was put in place (the last rename wins), and readers
// only ever see whole texts. A writer that must not undo another's change
// uses CfgDbWriteIfUnchanged: every write of a file through this library
// renames only while it holds an exclusive advisory lock (flock) on the file
// then in place, so a comparison made under that lock and the rename that
// follows it are one step. The lock is on the file itself (no lock file is
// made) and the kernel drops it when its holder ends, however it ends. The
// file is compared byte for byte with the text read at open; after a write,
// by its size and a 64-bit hash of the text written (the database does not
// keep that text).
//
// Cost: opening and writing are linear in the file's size; finding a line
// by position, or by name when only a name is given, takes constant time
// (an index built on first use after a change of the list); appending a
// line takes constant time.
//
// A writer waits at most FILE_LOCK_WAIT_FILE_MS (common/sysutil/filelock.h)
// for the file's lock; a lock kept longer (its holder stopped) ends the
// write with ERROR_LOCK_VIOLATION, nothing written.
//
// Results: 0, 2 no such line, 10 the file changed since it was read
// (CfgDbWriteIfUnchanged, CfgDbWriteOver), 11 no value given, 20 out of memory, 22 too long,
// too many fields or a text that cannot be written, or an error of the file
// helpers. Operations that take a message buffer write their failure's text
// into it.
//
// Ownership: a database lives from CfgDbOpen (or CfgDbDuplicate) to
// CfgDbClose, which clears the caller's pointer; its lines belong to it. A line
// made with CfgLineNew and not inserted belongs to its maker. A database is
// used by one thread at a time; nothing here locks but the write's file lock.
#pragma once

#include <cstdint>

#include "mountcfg/fileutil.h"

constexpr int CFG_MAX_FIELDS = 64;
// Texts a line built by CfgDbInsertLine may hold, in bytes with their NULs
// (the text buffer of CfgLineNew has one more).
constexpr int CFG_LINE_BYTES = 1024;
// Size of the text buffer of CfgLineNew.
constexpr int CFG_TEXT_SIZE = CFG_LINE_BYTES + 2;
// Longest path a database keeps.
constexpr int CFG_PATH_CHARS = 256;

// Line splitting modes.
enum : int {
  CFG_MODE_FIELDS = 1,  // no name; '=' separates fields (name-server list)
  CFG_MODE_OPTIONS = 2, // name, then '='-separated values (options files)
  CFG_MODE_WORDS = 3,   // name, then fields separated by blanks, tabs, '=' (FSM list)
};

// Status numbers of the line database.
enum : int {
  CFG_STATUS_NO_LINE = 2,
  // The file no longer holds the text the database read or last wrote; no
  // file helper returns 10.
  CFG_STATUS_CHANGED = 10,
  CFG_STATUS_NO_VALUE = 11,
  CFG_STATUS_NO_MEMORY = 20,
  CFG_STATUS_TOO_LONG = 22,
};

struct CfgLine {
  char* name;        // null when the line has none
  char** field;      // the fields in use, then a null entry; never null itself
  char* comment;     // from '#', or null
  int* is_number;    // per field in use: 1 when it reads as a number (0 at the null entry)
  int64_t* number;   // per field in use: its value, else 0 (0 at the null entry)
  CfgLine* prev;
  CfgLine* next;
  char* text;        // holds name, fields and comment
  int text_size;
  // The line database's own bookkeeping (cfgdb_private.h); callers leave it.
  int field_room;    // entries field, is_number and number have, the null's included
  int mode;          // the mode of the database that read or built it; 0 unknown
  const char* raw;   // the bytes the line was last read from or written as, or null
  int raw_size;      // bytes of raw, its line end included
  int raw_end;       // where raw's line end begins
  int parts;         // which of text and the arrays are allocations of their own
};

// What a database keeps for itself beside its lines (cfgdb_private.h).
struct CfgDbState;

struct CfgDb {
  char path[CFG_PATH_CHARS + 1];
  int open_flags;     // FileOpen flags, also used to reopen after a write
  FileHandle* file;   // none in a copy
  int mode;           // CFG_MODE_*
  CfgLine* first;
  CfgDbState* state;  // the database's own; none in a database not made here
};

// Opens the file and reads its lines; *out is none on failure. A file of
// more than INT32_MAX bytes is refused as too long (22), unread.
int CfgDbOpen(const char* path, int open_flags, int mode, CfgDb** out, char* buffer, int length);
// Clears the caller's pointer; with write 1 writes the file back first. The
// database is freed and its file closed whatever the write's result, which
// is returned (the file on disk then still holds its old text).
int CfgDbClose(CfgDb** db, int write, char* buffer, int length);
// Writes the lines back to the file (temporary file, flush, rename). A line
// that still holds what its bytes read as is written as those bytes; another
// is built: its name and fields joined by one blank in CFG_MODE_WORDS and by
// '=' in the other modes (a line without a name starts with that separator
// in the modes that have names), a token holding a byte that would split it
// in double quotes, then its comment on the same line (behind "# " when it
// does not start with '#'), and CR LF; a line with none of these is not
// written. 22 and nothing written when a built line's data is 1023
// characters or more ("HYFS Cfg: Line is too long '%s'") or would not read
// back as its own name, fields and comment.
int CfgDbWrite(CfgDb* db, char* buffer, int length);
// Writes the lines back only if the file still holds the text this database read at open (or last wrote): the comparison and the rename are one step against every other writer of the file through this library. CFG_STATUS_CHANGED and nothing written when the file changed meanwhile.
int CfgDbWriteIfUnchanged(CfgDb* db, char* buffer, int length);

// What a file held when it was looked at: no file, a text (its size and a
// 64-bit hash of it), or something else (no regular file, or one that could
// not be read to its end).
enum : int { CFG_FILE_NONE = 0, CFG_FILE_TEXT = 1, CFG_FILE_OTHER = 2 };
struct CfgFileMark {
  int present;  // CFG_FILE_*
  uint64_t size;
  uint64_t hash;
};
// Writes the lines back only if the file still holds what *seen says (a
// mark CfgDbFileUnchanged gave): a writer told of another program's change
// writes over that change and over no later one. The comparison and the
// rename are one step, as in CfgDbWriteIfUnchanged; with no file seen, the
// new file takes the name only while it is still free. CFG_STATUS_CHANGED
// and nothing written when the file holds anything else, *seen then being
// what it holds now.
int CfgDbWriteOver(CfgDb* db, CfgFileMark* seen, char* buffer, int length);
// 0 when the file in place still holds, byte for byte, the text this
// database read at open (or last wrote); CFG_STATUS_CHANGED when it holds
// another text, is gone or is no regular file; else the Windows error of
// opening it. Reads the whole file when its size is the same (an open, a
// stat, the reads and a close), so a change that keeps the file's size and
// times is seen as well. With found given, *found is what the file holds
// (a second read of it when it changed).
int CfgDbFileUnchanged(const CfgDb* db, CfgFileMark* found = nullptr);
// Line n from 0; 2 and none past the end or without a database.
int CfgDbGetLine(CfgDb* db, int n, CfgLine** out);
// The first line CfgLineMatch accepts, and its index; 2, none and -1 when
// none does. out and index may be null.
int CfgDbFindLine(CfgDb* db, const char* name, char* const* values, const char* comment,
                  CfgLine** out, int* index);
// Builds a line from copies of the texts and links it in as line n (0 first;
// -1 or n at or past the end appends). values ends at the first null or
// after 64. A name or value that the database's write could not put back
// as itself (CfgDbTokenReadsBack), a name in CFG_MODE_FIELDS (which has
// none) or a comment holding a line end is refused with 22 and nothing
// changes; so are texts of more than CFG_LINE_BYTES bytes together.
int CfgDbInsertLine(CfgDb* db, int n, const char* name, char* const* values, const char* comment,
                    char* buffer, int length);
// Whether CfgDbWrite writes token so that a database of this mode reads it
// back as itself: not when it is empty, holds a quote or a line end, or
// starts with a byte that ends a token there ('#' or '=', and blanks, tabs,
// vertical tabs and form feeds in CFG_MODE_WORDS; all of these for mode 0,
// a line of no known mode). The one rule of every entry that builds a line.
bool CfgDbTokenReadsBack(const char* token, int mode);
// Unlinks and frees line n; 2 past the end.
int CfgDbDeleteLine(CfgDb* db, int n);
// A copy with the same path, mode, flags and lines, without an open file; it
// keeps the text its source read (CfgDbWriteIfUnchanged).
int CfgDbDuplicate(CfgDb** out, const CfgDb* db, char* buffer, int length);
// 0 when equal: both none, or same path, mode and flags and every line of a
// holding the name, fields and comment of the line of b at its place, each
// text whole; non-zero otherwise.
int CfgDbCompare(const CfgDb* a, const CfgDb* b);

// A new empty line with a text buffer of CFG_TEXT_SIZE bytes and room for
// CFG_MAX_FIELDS fields, of no known mode, or none.
CfgLine* CfgLineNew();
// Unlinks the line from db (its database, or none for a line in none),
// frees it and clears the caller's pointer.
void CfgLineFree(CfgDb* db, CfgLine** line);
// 0 when the line matches (arguments given as none match anything; given
// values, up to their first null or 64, must be the line's fields, as many
// and equal; a given comment is compared on its first four characters), 1
// when not.
int CfgLineMatch(const CfgLine* line, const char* name, char* const* values, const char* comment);
// Inserts value before field position (-1: after the last). 11 without a
// value; 22 when the line has 64 fields or the value fails
// CfgDbTokenReadsBack for the line's mode; 20 out of memory.
int CfgLineInsertField(CfgLine* line, int position, const char* value);
// Removes field index; later fields move down. 22 for an index outside
// 0..63; an index at or past the fields in use changes nothing.
int CfgLineDeleteField(CfgLine* line, int index);
// Recomputes is_number and number of all fields.
void CfgLineParseNumbers(CfgLine* line);
// 1 for "yes" (any case) or "1", 2 for "no" (any case) or "0", else 0.
int CfgParseBool(const char* text);
