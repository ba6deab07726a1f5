// The byte dumper used by the SCSI trace, the label dumps and the metadata
// debugger, and the scan's debug hook.
//
// Format: the title as it stands; then 16 bytes a line, "%06o: " with the
// line's octal offset and "%02x " per byte; in mode 1 a short last line is
// padded to full width and each line ends with four blanks and the bytes as
// characters ('.' for those not printable); an empty line after the dump; the
// stream is flushed. No state, no lock.
#pragma once

#include <cstdio>

void dump_bytes(FILE* stream, const char* title, const void* data, int n, int mode);
void dump_stdout(const char* title, const void* data, int n, int mode);
// Does nothing; the scan calls it when it appends a record.
void debug_hook(int what);
