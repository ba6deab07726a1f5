// Identity of a LUN from its INQUIRY answers, and the built-in inquiry filter.
//
// do_inquiry fills inquiry, controller and serial of a record (and
// DVH_CONTROLLER_KNOWN); two paths lead to one LUN when serial and inquiry are
// both equal. No lock: one identity run at a time per process.
#pragma once

#include "disks/dvhinfo.h"

// 0, or -1 when the standard INQUIRY fails (the path then gets reason 1).
int do_inquiry(HANDLE h, const char* name, dvhinfo* d, int verbosity);
// 0 accept, -1 reject.
int inquiry_filter(const char* inquiry);
