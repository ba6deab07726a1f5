// The counters of callcount_fns.c, for callcount.cpp (see callcount.h).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Number of counted functions, and the name of each.
int callcount_functions(void);
const char* callcount_name(int i);
// Copies the counts by function (callcount_functions() of them) of this
// thread, and of all threads.
void callcount_own(uint64_t* out);
void callcount_all(uint64_t* out);
// Adds delta to the tallies alive; counting is on while there is one.
void callcount_on(int delta);

#ifdef __cplusplus
}
#endif
