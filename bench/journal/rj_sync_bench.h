// The restore journal's side file: its cost for each sync of the open file
// (rj_sync_bench.cpp).
#pragma once

#include <string>

#include "bench/harness/bench_table.h"

// Prints the row of a sync with the side file's record against the sync
// alone, in folder dir (skipped on tmpfs).
void rj_sync_rows(const xrbench::Args& args, const std::string& dir, bool tmpfs);
