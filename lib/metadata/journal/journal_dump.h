// Journal tools over the whole journal area: the descriptor and log
// printers of the metadata debugger, a raw dump of the area into
// "jrnraw.dat", the truncate record written at the end of a recovery,
// zeroing of the area, and a re-format that zeroes it and re-bases its
// block size.
//
// All work on icJournal_desc after journal_get and on the device of the
// journal's stripe group. They run in one thread at a time (server start,
// recovery, the debugger) and share recovery's window icjrn; no lock.
// Printers write records to out and rejected blocks to standard error.
#pragma once

#include <cstdint>
#include <cstdio>

void Journal_print_desc(FILE* out);
// count 0: every buffer; otherwise stops after count buffers.
void Journal_print_log(FILE* out, int count);
// Copies the journal area into "jrnraw.dat" in the current directory: the
// copy is made in a temporary beside it and replaces the file only when it
// is complete and flushed (durable_commit). 0 when "jrnraw.dat" holds the
// copy on stable storage; -1 after a reported failure, with the file as it
// was (or, when only the folder flush after the rename failed, the new copy
// in place but not known to be on stable storage).
int Journal_dump();
// Writes a truncate record at *lsn and advances *lsn past it. 0 or -1.
int Journal_truncate(uint64_t* lsn);
// Zeroes the journal area. 0, or -1 with errno 12 or 5.
int Journal_zero();
// Journal_zero, then Journal_set_block_size(1).
int Journal_reformat();
