// Rows of the mount configuration library's benchmark for the file-system
// list behind the client program's main list: a scan taking every listed
// file system, and the load of the configured file systems, each finding
// every name in the list once.
#pragma once

#include "bench/harness/bench_table.h"

namespace cfgdb_bench {

// Prints the rows (in the host folder the environment names, private_root);
// returns whether they hold.
bool fslist_rows(const xrbench::Args& args);

}  // namespace cfgdb_bench
