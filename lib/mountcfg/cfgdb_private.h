// Private to the line database: what its write-back needs of its reader.
#pragma once

#include "mountcfg/cfgdb.h"

// Reads the open file from its start as a database of mode would, and drops
// the lines: 0 when it reads, else the reader's error with its message.
int cfgdb_check_file(FileHandle* file, int mode, char* buffer, int length);
