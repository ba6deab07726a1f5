// The restore journal's replay of a recovered transaction: its growth with
// the size of the transaction (rj_replay_bench.cpp).
#pragma once

#include "bench/harness/bench_table.h"

// Prints the row of the replay's growth for 10 times the items.
void rj_replay_rows(const xrbench::Args& args);
