// Geometry and capacity of a device for its labels.
//
// get_disk_geometry fills geom, geom_orig, raw_capacity and cap_bps of a
// record from the mode pages 3 and 4 and READ CAPACITY, unless the record
// says they were given. No lock: one identity run at a time per process.
#pragma once

#include "disks/dvhinfo.h"

// 0; -2 invalid geometry; -1 no pseudo-geometry; another code when the device
// answered nothing usable.
int get_disk_geometry(HANDLE h, const char* name, dvhinfo* d, int verbosity);
