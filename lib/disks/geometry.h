// Geometry and capacity of a device for its labels.
//
// get_disk_geometry fills geom, geom_orig, raw_capacity and cap_bps of a
// record from the mode pages 3 and 4 and READ CAPACITY (the system's drive
// geometry as a fallback), unless the record says they were given, and turns
// them into a label pseudo-geometry: whole cylinders within the capacity,
// every dimension within 16 bits, two alternate cylinders and the label area
// reserved. Afterwards geom.capacity is the number of data blocks a
// volume-header label can address.
//
// Products of dimensions are 64-bit and checked: values from a device or a
// device-path file never overflow or divide by zero. No state, no lock; one
// identity run at a time per process.
#pragma once

#include <cstdint>

#include "disks/dvhinfo.h"
#include "winsim/status.h"

constexpr int VHSIZE = 1048576;   // label area at the start of a disk, bytes
constexpr int SUN_MIN_CYL = 3;    // fewest cylinders of a label geometry
constexpr int ALT_CYLINDERS = 2;  // alternate cylinders reserved
constexpr int GEOM_LIMIT_NEW = 65535;
constexpr int GEOM_LIMIT_OLD = 32767;
// Size of the system's drive-geometry answer.
constexpr int DRIVE_GEOMETRY_SIZE = 24;
// Result of win32_geometry for an unusable answer.
constexpr int GEOMETRY_BAD_ANSWER = ERROR_BAD_UNIT;

// 0; -2 when the geometry is invalid; -1 when the pseudo-geometry cannot be
// made; another code when the device answered nothing usable.
int get_disk_geometry(HANDLE h, const char* name, dvhinfo* d, int verbosity);

// The system's drive geometry (IOCTL_DISK_GET_DRIVE_GEOMETRY) into
// geom.cylinders, heads, sectors and bps; *count = cylinders x heads x
// sectors. 0, the system error, or GEOMETRY_BAD_ANSWER for an answer of the
// wrong size or with values out of range.
int win32_geometry(HANDLE h, const char* name, dvhinfo* d, int64_t* count, int verbosity);

// Lets the READ CAPACITY block length (cap_bps) override the mode-page
// sector size, unless the geometry was given.
void xyratex_bps_handling(HANDLE h, const char* name, dvhinfo* d, int verbosity);

// Turns g into a label geometry; mode 1 limits each dimension to 65535
// ("new"), any other mode to 32767 ("old"). 0, or -1 when no geometry of at
// least SUN_MIN_CYL cylinders can be made (g untouched).
int make_pseudo_geometry(geometry* g, int verbosity, int mode);

// Fits three dimensions, given largest first, under their limits for a
// capacity of nblocks; returns their product.
int64_t box_square(int64_t nblocks, int* d1, int lim1, int* d2, int lim2, int* d3, int lim3);

// Smaller sectors and heads for a tiny capacity so that cylinders reach
// SUN_MIN_CYL (*cyl must be below it). 0, or 1 when that cannot be done
// (nothing changed).
int fill_min_cylinders(uint64_t capacity, int* cyl, int* heads, int* sectors);
