// The registry's enumeration by index, as the mount library walks its store
// (the Fstab key, one subkey per file system) and the share store (one value
// per share): see registry_walk.cpp.
#pragma once

#include <string>

#include "bench/harness/bench_table.h"

namespace cfgdb_bench {

// Prints the rows (its host store under scratch); returns whether they hold.
bool registry_walk_rows(const xrbench::Args& args, const std::string& scratch);

}  // namespace cfgdb_bench
