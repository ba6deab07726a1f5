// The scan of the host's disk paths and volume discovery.
//
// A scan builds a table of dvhinfo records, one per path to a disk: from the
// device-path file "xrpaths" (XRPATHS names another file, or "none"), or by
// trying "PhysicalDrive%d" for 0, 1, 2, ... until 66 numbers in a row fail
// to open. XrDskVolumes sorts the paths (active first, then by controller,
// port and LUN), reads the label of every active path, checks that each
// labelled LUN reads to its end without block-number wrap, registers the
// drive with the filter driver and returns one ns_disk_t volume record per
// usable labelled path; a passive path to a LUN whose active path was found
// is listed with the active path's label and is never read.
//
// Ownership: scan tables are arrays grown with the runtime's realloc; the
// caller owns them (free) and the device handles their records hold. The
// volume list is a singly linked list of nodes from the allocation hook;
// XrDskVolumes replaces it on every call and volume_list_free frees it.
// No lock: one scan at a time per process (the I/O pool, the controller
// table and wrap_seen are process-wide).
#pragma once

#include <cstdint>

#include "common/proto/nsdisk.h"
#include "disks/dvhinfo.h"

// Reads the first and last data blocks and, for a LUN of 2^31 blocks or
// more, compares block 2^31 (then 2^32) with block 0 to find a wrap. 0, or
// -1 with the path marked unusable (5, 6, 7; 8 or 9 for a wrap, which keep
// the path state unless clear_path_state is set). A pass lifts an earlier
// unusable mark.
int verify_lun_readable(dvhinfo* d, int verbosity, int clear_path_state);

// Whether bytes [offset, offset + len) of the LUN are where a write through
// the path puts them: when the area reaches block 2^31 (or 2^32), that block
// is read and compared with block 0 as verify_lun_readable does. 1
// reachable; 0 the LUN wraps below the area's end (a write there would land
// on lower blocks, the label area among them); -1 a read failed (the device
// is then closed).
int lun_area_reachable(dvhinfo* d, int64_t offset, int64_t len, int verbosity);

// Opens the template's device and appends a copy to the table (which may be
// null: the handle then stays in the template). 0 or -1.
int disk_scan_try_device(dvhinfo* tmpl, int* count, dvhinfo** table, int verbosity);
// 1 when a device-path file was found and read (whatever it listed), else 0.
// only_device null takes every entry, else only that device's.
int disk_scan_explicit(const char* only_device, int* count, dvhinfo** table, int verbosity);
// Clears the filter driver's list and tries "PhysicalDrive%d"; dir and
// pattern are not used on this platform. 0.
int disk_scan_implicit(const char* dir, const char* pattern, int* count, dvhinfo** table,
                       int verbosity);
// Hook after a scan; nothing on this platform.
void disk_scan_platform_extra(dvhinfo* table, int* count, int flag, int verbosity);

// Replaces *list with the host's volume records; returns how many were
// added. checksum (may be null) receives the list's checksum.
int XrDskVolumes(ns_disk_t** list, uint32_t* checksum);

const char* path_state_name(uint32_t flags);
const char* failover_name(uint32_t flags);
void print_path_config(const dvhinfo* d);
// key(a) - key(b), key = passive << 24 | ctlr_index << 16 | port << 8 | lun.
int path_sort_compare(const dvhinfo* a, const dvhinfo* b);

// 1 a label of this system was taken into the record and vol, 0 none, -1
// no memory.
int get_xrfs_disk_label(dvhinfo* d, ns_disk_t* vol);
int disk_scan_finalize(dvhinfo* d, ns_disk_t** list, dvhinfo* table, int count, int* added);
int merge_xrfs_disk_label(dvhinfo* active, dvhinfo* passive, ns_disk_t** list, int* added);
// Appends a copy of vol: 1 added, 0 skipped (no_multiple_paths and another
// path of its LUN, disk_same_lun, is listed already), -1 no memory. A record
// of another LUN with a label already listed is added, and logged.
int volume_list_insert(const ns_disk_t* vol, ns_disk_t** list);
// The record after v in its list, or null.
const ns_disk_t* volume_list_next(const ns_disk_t* v);
ns_disk_t* volume_list_next(ns_disk_t* v);
// Frees every record of *list and sets it to null.
void volume_list_free(ns_disk_t** list);
// Characters a line of the device-path file may hold; a longer line is
// reported and skipped.
constexpr int DISK_PATHS_LINE_MAX = 254;
// Number of consecutive open failures that end the implicit scan.
constexpr int DISK_SCAN_MAX_MISSES = 66;
