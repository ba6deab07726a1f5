// The restore journal flusher's sync: its cost against a plain file's sync
// (rj_sync_bench.cpp).
#pragma once

#include <string>

#include "bench/harness/bench_table.h"

// Prints the row of the flusher's sync against a plain sync, in folder dir
// (skipped on tmpfs).
void rj_sync_rows(const xrbench::Args& args, const std::string& dir, bool tmpfs);
