// Opening one of the installation's own text files (the port-range file, the
// brand file) to read it line by line.
//
// A name held by something other than a regular file is refused at once: a
// FIFO or a device would hold the open, or the reads, until some other
// process acts, and a folder holds no lines. Every program reads these files
// at its start, so waiting on one would hang the program before its window
// opens. No state, no lock.
#pragma once

#include <cstdio>
#include <string>

// Opens the file at the host path for reading as text: the stream, or null
// with errno set (ENOENT for a missing file, EISDIR for a folder, EINVAL for
// a FIFO, device or socket). The caller closes the stream.
FILE* config_text_open(const std::string& host_path);

// Why config_text_open refused, for messages.
const char* config_text_error(int err);
