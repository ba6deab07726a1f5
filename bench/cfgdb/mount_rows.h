// Rows of the mount configuration library's benchmark for mounting and
// unmounting: the passes over every configured file system, through the
// client driver stand-in, in a host folder of their own.
#pragma once

#include <string>

#include "bench/harness/bench_table.h"

namespace cfgdb_bench {

// Mount-all, one more mount and unmount-all (the pass of Stop-All with
// drivers) at two sizes of the configuration, and their growth for 10 times
// the file systems (linear: at most 12 times), in the host folder the
// environment names (private_root); returns whether every goal holds.
bool mount_rows(const xrbench::Args& args);

}  // namespace cfgdb_bench
