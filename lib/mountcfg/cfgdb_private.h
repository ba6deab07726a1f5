// Private to the line database: what a database keeps beside its lines, and
// what its write-back needs of its reader.
#pragma once

#include <string>

#include "mountcfg/cfgdb.h"

struct CfgDbState {
  // The file's text as the database read it at open or last wrote it (a
  // copy keeps its source's): what CfgDbWriteIfUnchanged compares with.
  std::string base;
};

// Reads the open file from its start as a database of mode would, and drops
// the lines: 0 when it reads, else the reader's error with its message.
int cfgdb_check_file(FileHandle* file, int mode, char* buffer, int length);
