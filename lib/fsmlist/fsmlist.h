// The FSM list model: a server's list of file systems whose FSMs start
// automatically, each at an optional failover priority.
//
// The list is the text file "<root>/config/fsmlist", read through the line
// database (mountcfg/cfgdb.h) in its words mode: one entry a line, the name
// first, then fields; the priority is the first field that reads as a number
// in 0..32767 (0 when there is none). An entry is written as its name alone
// (priority 0) or as "<name> . <priority>", its comment after it on the same
// line; lines the model did not change are written back byte for byte.
// Comment-only lines count in the numbering and come back as entries with an
// empty name.
//
// The model keeps a saved copy of the lines as last read or saved, so that
// unsaved edits are the difference between the two. A change made by
// another process is judged by the file's content: the file in place is
// compared with the text the model read or last wrote (FsmListRefresh), so
// a rewrite that keeps the file's size and times is seen, and a rewrite of
// the same text is no change. Writing back replaces the file atomically.
//
// Ownership: a model lives from FsmListOpen to FsmListClose, which clears the
// caller's pointer; items are plain values the caller owns. The model is used
// by one thread at a time and takes no lock; nothing guards the file against
// another process apart from the content check of FsmListRefresh and the
// write-if-unchanged of FsmListSaveIfUnchanged and FsmListAddIfAbsent.
#pragma once

#include <cstdint>

#include "mountcfg/cfgdb.h"

// Status numbers beside 0 and the line database's own.
enum : int {
  FSMLIST_NO_ENTRY = 2,       // no such line or name
  FSMLIST_CHANGED = 6,        // the file changed on disk while the list holds edits
  FSMLIST_BAD_PRIORITY = 11,  // a priority outside 0..32767
  FSMLIST_NO_MEMORY = 20,
  FSMLIST_BAD_LINE = 22,      // line too long, too many fields, or a name or
                              // comment that would not read back as written
};

constexpr int FSMLIST_NAME_SIZE = 256;
constexpr int FSMLIST_COMMENT_SIZE = 80;
constexpr int FSMLIST_MAX_PRIORITY = 32767;
// Open flags both programs pass: read, write, create when missing.
constexpr int FSMLIST_OPEN_FLAGS = FILE_OPEN_READ | FILE_OPEN_WRITE | FILE_OPEN_CREATE;

// One entry as the model hands it out and takes it back.
struct FsmListItem {
  int32_t index;                       // line number from 0; -1 when not found
  char name[FSMLIST_NAME_SIZE];        // empty for a comment-only or empty line
  int32_t priority;                    // 0..32767; 0: none
  char comment[FSMLIST_COMMENT_SIZE];  // with its leading '#'; empty when none
};

struct FsmList {
  uint32_t file_time;  // modification time (seconds) as last read; 0 unknown
  CfgDb* db;           // the lines the operations change
  CfgDb* saved;        // the lines as last read or saved; never written
  uint32_t reads;      // times the lines were read from the file: 1 at open,
                       // one more at each reload by FsmListRefresh
  CfgFileMark seen;    // what the file held when a refresh or a save last
                       // said 6: what FsmListOverwrite may write over
};

// The list file's system path, "<root>/config/fsmlist", into buffer; 0, or
// 22 when it does not fit.
int FsmListPath(char* buffer, int size);

// Opens the list (flags as CfgDbOpen's; FSMLIST_OPEN_FLAGS creates it empty
// when missing). *out is the new model, or null on failure (20 out of memory,
// else the line database's error).
int FsmListOpen(FsmList** out, int flags);
// Clears the caller's pointer; with save 1 writes the lines back first. The
// model is freed whatever the write's result, which is returned.
int FsmListClose(FsmList** list, int save);
// Re-reads the file when it no longer holds the text the model read or last
// wrote (CfgDbFileUnchanged; the model's own save is no change): 0 (also
// when nothing changed), 6 when the list holds unsaved edits (nothing
// changed; every later call says 6 again until a save or reload; the file
// as found is what FsmListOverwrite may replace), or the
// error of reading it again (the model then keeps the lines it had, so the
// next call reads the file again). Costs a read of the file.
int FsmListRefresh(FsmList* list);
// Writes the lines back; on success they become the saved copy, and the
// text written is what the next refresh compares the file with. On failure
// the file keeps its old text and the model still counts as modified.
int FsmListSave(FsmList* list);
// As FsmListSave, but only over the text the model last read or saved
// (CfgDbWriteIfUnchanged): 6 and nothing written when another process
// changed the file meanwhile, the edits kept (and the file as found is what
// FsmListOverwrite may replace).
int FsmListSaveIfUnchanged(FsmList* list);
// As FsmListSave, but only over the file as the last 6 of FsmListRefresh,
// FsmListSaveIfUnchanged or this call found it (CfgDbWriteOver): the change
// a user was told of is written over, a later one never unsaid. 6 and
// nothing written when the file changed again; the file as now found is
// then what the next call may replace.
int FsmListOverwrite(FsmList* list);
// 1 when the lines differ from the saved copy in any name, field or comment.
int FsmListModified(const FsmList* list);

// Line n as an item (cleared first, index n); 2 when there is no line n, 22
// (the item holding no name) when the line's name is longer than an item's
// 255 characters: such a line is no entry the model shows or changes, and it
// stays in the file as it is. Constant time.
int FsmListGetEntry(FsmList* list, int n, FsmListItem* item);
// The first entry whose name equals name exactly and whole (case counts); 2
// with the item cleared and index -1 when none (an empty name is never
// found). Constant time but after a change of the list's lines, when the
// line database indexes them again.
int FsmListFind(FsmList* list, const char* name, FsmListItem* item);
// Inserts the item as line n (0 first; -1 or past the end appends). 11 for a
// priority outside 0..32767, 22 for a name that does not end within the item
// or a name or comment that would not read back as itself; nothing is
// changed on failure.
int FsmListPutEntry(FsmList* list, int n, const FsmListItem* item);
// Replaces line n by the item; 2 when there is no line n. The line keeps its
// fields: the item's priority changes the priority field in place (a line
// without one gets ". <priority>" after its fields; priority 0 drops it, with
// the "." before it, unless a later field would then read as the priority,
// when 0 is written in place). Name and comment are the item's; a comment
// the item carries cut to its 79 characters keeps the line's full comment.
// 11, 22 (also for a line that cannot take two more fields) or the line
// database's error leave the line as it was.
int FsmListReplaceEntry(FsmList* list, int n, const FsmListItem* item);
// Removes line n; 2 when there is none.
int FsmListDeleteEntry(FsmList* list, int n);

// Lists name (priority 0) when it is not listed,
// and writes the list back in any case, only over the text it read
// (CfgDbWriteIfUnchanged): when another process changed the file meanwhile,
// it reads the file again and tries again, so that no other writer's change
// is lost. 0, or -1 when the name is longer than 255 characters, the list
// cannot be opened, the entry cannot be added or the file cannot be written;
// *status (when given) is then the failure's status (FsmListStatusText).
int FsmListAddIfAbsent(const char* name, int* status = nullptr);

// The text of a status of this model for a person: the model's own words
// for its own numbers (6, 10, 11, 22), else the runtime's text of the error
// the status stands for (2 and 20, and the file helpers' Windows errors
// through winsim::crt_errno_from_win32: a list that is no regular file, 5,
// is "Permission denied").
const char* FsmListStatusText(int status);

// The file's modification time in seconds, 0 when its status cannot be read.
uint32_t FsmListFileTime(const char* path);
