// The labeler's configuration record: one file system's configuration as the
// labeler and its wizard keep it.
//
// A CfgRecord holds the file system's name and file path, a block of global
// settings (one field per Globals keyword, the withdrawn ones included) and
// three singly linked lists in insertion order: disk types, disks and stripe
// groups. The record has defaults of its own (cfgrec_set_defaults); they are
// neither the configuration language's defaults nor the run-time loader's
// reset values, and must not be merged with either. Records are filled by
// hand, copied, compared by parts, validated with numbered codes and
// messages, loaded from a configuration file through the run-time loader
// (mode 5) and written back as text (labeler/cfgrecwriter.h).
//
// Ownership: a record owns its lists; every element owns its name lists.
// Elements are allocated through the common allocation hooks; an add hands
// back a pointer into the list, valid until that element is removed or the
// record freed. Texts are fixed arrays, always terminated; longer inputs are
// cut as each operation says.
//
// Locks: none. A record is used by one thread at a time. cfgrec_load leaves
// its results in the run-time variables and tables of server/cfgtables.h and
// sets lib_settings.fs_name, both process-wide: loads must not run in two
// threads at once.
#pragma once

#include <cstddef>
#include <cstdint>

// Text sizes, terminator included.
constexpr size_t CFGREC_NAME_SIZE = 256;       // CfgRecord::name: any file-system name whole
// CfgRecord::path: every path the configuration library installs a file
// under (CONFIG_PATH_SIZE), so each such file loads and is written back.
constexpr size_t CFGREC_PATH_SIZE = 1024;
constexpr size_t CFGREC_TEXT_SIZE = 1024;      // the three directory settings
constexpr size_t CFGREC_ELEM_NAME_SIZE = 256;  // disk and stripe-group names, disk type names of a disk
constexpr size_t CFGREC_LONG_NAME_SIZE = 256;  // disk-type names, CfgRecName texts
// Characters an add keeps of an element's name: every name the
// configuration language carries (CONFIG_NAME_MAX) is kept whole.
constexpr size_t CFGREC_ELEM_NAME_MAX = 255;

// Parts of a record (cfgrec_compare, cfgrec_validate).
enum : int {
  CFGREC_PART_DISKS = 1,
  CFGREC_PART_DISKTYPES = 2,
  CFGREC_PART_GLOBALS = 4,
  CFGREC_PART_STRIPEGROUPS = 8,
  CFGREC_PART_ALL = 15,
};

// AllocationStrategy values.
enum : int32_t { CFGREC_ALLOC_ROUND = 1, CFGREC_ALLOC_FILL = 2, CFGREC_ALLOC_BALANCE = 3 };
// HaFsType values.
enum : int32_t {
  CFGREC_HA_UNMONITORED = 0,
  CFGREC_HA_SHARED = 1,
  CFGREC_HA_MANAGED = 2,
  CFGREC_HA_UNMANAGED = 3,
};
// MultiPathMethod values.
enum : uint8_t {
  CFGREC_MP_ROTATE = 0,
  CFGREC_MP_STATIC = 1,
  CFGREC_MP_STICKY = 2,
  CFGREC_MP_BALANCE = 3,
  CFGREC_MP_CYCLE = 4,
};
// Bit 0 of a disk's or a stripe group's status byte: Status DOWN.
constexpr uint8_t CFGREC_STATUS_DOWN = 0x1;

// Validation codes, OR-ed into the caller's code word; the high nibble tells
// which part of the record failed, the low byte numbers the field in its
// record (stripe-group fields from the name = 1).
enum : uint32_t {
  CFGREC_E_DISK_TYPE_MISSING = 0x1003,
  CFGREC_E_NAME = 0x2001,
  CFGREC_E_NO_SECTORS = 0x2002,
  CFGREC_E_SECTOR_SIZE = 0x2003,
  CFGREC_E_ALLOC_STRATEGY = 0x3001,
  CFGREC_E_BRL_RESYNC = 0x3003,
  CFGREC_E_BUFFER_CACHE = 0x3004,
  CFGREC_E_DM_THREAD_POOL = 0x3008,
  CFGREC_E_FS_BLOCK_SIZE = 0x300F,
  CFGREC_E_INODE_CACHE = 0x3011,
  CFGREC_E_EXPAND_MIN = 0x3012,
  CFGREC_E_EXPAND_INC = 0x3013,
  CFGREC_E_EXPAND_MAX = 0x3014,
  CFGREC_E_INODE_DELETE_MAX = 0x3015,
  CFGREC_E_JOURNAL_SIZE = 0x301A,
  CFGREC_E_MAX_CONNECTIONS = 0x301B,
  CFGREC_E_MAX_LOG_SIZE = 0x301C,
  CFGREC_E_RJ_MAX_HOURS = 0x3028,
  CFGREC_E_RJ_MAX_MB = 0x3029,
  CFGREC_E_STRIPE_ALIGN = 0x302B,
  CFGREC_E_THREAD_POOL = 0x302D,
  CFGREC_E_DIR_MODE = 0x302E,
  CFGREC_E_FILE_MODE = 0x3030,
  CFGREC_E_NOBODY_UID = 0x3031,
  CFGREC_E_NOBODY_GID = 0x3032,
  CFGREC_E_HA_FS_TYPE = 0x3038,
  CFGREC_E_PERFECT_FIT = 0x3039,
  CFGREC_E_SG_NAME = 0x4001,
  CFGREC_E_MULTIPATH = 0x4009,
  CFGREC_E_STRIPE_BREADTH = 0x400B,
  CFGREC_E_NODE_MISSING = 0x400D,
  CFGREC_E_RTIOS = 0x400F,
  CFGREC_E_RTMB = 0x4010,
  CFGREC_E_RTIOS_RESERVE = 0x4011,
  CFGREC_E_RTMB_RESERVE = 0x4012,
  CFGREC_E_RT_TOKEN_TIMEOUT = 0x4013,
  // The groups, with what they use, are not a configuration the language
  // takes (the message is its first error) or the writer can write.
  CFGREC_E_SG_CONFIG = 0x4014,
};

// One name of a name list (device names, nodes, affinities).
struct CfgRecName {
  char text[CFGREC_LONG_NAME_SIZE];  // at most CFGREC_ELEM_NAME_MAX characters
  CfgRecName* next;
};

struct CfgRecDiskType {
  char name[CFGREC_LONG_NAME_SIZE];
  int64_t sectors;
  int32_t sector_size;
  CfgRecDiskType* next;
  int32_t extra;  // copied with the element, read by nothing else
};

struct CfgRecDisk {
  char name[CFGREC_ELEM_NAME_SIZE];
  uint8_t status;                          // CFGREC_STATUS_DOWN
  char type_name[CFGREC_ELEM_NAME_SIZE];
  CfgRecName* device_names;
  uint8_t used;                            // claimed by a stripe group of the record
  CfgRecDisk* next;
};

struct CfgRecStripeGroup {
  char name[CFGREC_ELEM_NAME_SIZE];
  uint8_t status;                          // CFGREC_STATUS_DOWN
  uint8_t reserved1;
  uint8_t Read;
  uint8_t Write;
  uint8_t Exclusive;
  uint8_t MetaData;
  uint8_t Journal;
  uint8_t MultiPathMethod;                 // CFGREC_MP_*
  int16_t reserved2;
  uint32_t StripeBreadth;                  // file-system blocks (the run-time entry's 32 bits)
  uint16_t part_constant;                  // low 16 bits of the run-time entry's constant
  CfgRecName* nodes;                       // disks in Node order
  CfgRecName* affinities;
  int32_t Rtios, Rtmb, RtiosReserve, RtmbReserve, RtTokenTimeout;
  CfgRecStripeGroup* next;
};

// The globals, one field per Globals keyword (int32 unless the type says
// otherwise; "blocks" are file-system blocks). A field holds the value the
// file gave, with its sign; the 64-bit fields of settings the language reads
// unsigned (InodeExpandMin/Inc/Max, InodeDeleteMax, TrimOnClose, and a disk
// type's sectors) keep the value's bit pattern, as the configuration
// library's slots do, and the writer writes them unsigned. Debug is a mask
// of 32 bits.
struct CfgRecGlobals {
  int32_t AllocationStrategy;              // CFGREC_ALLOC_*
  int32_t AttrTokenSize;
  int32_t BrlResyncTimeout;                // seconds
  int32_t BufferCacheSize;                 // bytes
  int32_t BufferPoolSize;
  int32_t DataMigration;
  int32_t DataMigrationThreadPoolSize;
  int32_t Debug;
  int32_t DirCacheSize;
  int32_t DirFDCacheSize;
  int32_t DirWarp;
  int32_t FileLocks;
  int32_t ForcePerfectFit;
  int32_t FsBlockSize;                     // bytes
  int32_t GlobalSuperUser;
  int32_t InodeCacheSize;
  int64_t InodeExpandMin;                  // blocks
  int64_t InodeExpandInc;                  // blocks
  int64_t InodeExpandMax;                  // blocks
  int64_t InodeDeleteMax;
  uint32_t InodeStripeWidth;               // blocks (unsigned, as its run-time variable)
  int32_t IoHangLimitSecs;
  int32_t JournalIcBufSize;
  int32_t JournalIcBufNum;
  int64_t JournalSize;                     // bytes (64 bits: blocks x block size of a load)
  int32_t MaxConnections;
  int32_t MaxLogSize;                      // bytes
  int32_t MaxLogs;
  int32_t ReservedSpace;
  int32_t MbufSize;
  int32_t Mbufs;
  int32_t FSMRealtime;
  int32_t FSMMemlock;
  int32_t OpHangLimitSecs;
  int32_t Quotas;
  int32_t ReaddirForcedVersion;
  int32_t RestoreJournal;
  char RestoreJournalDir[CFGREC_TEXT_SIZE];
  int32_t RestoreJournalMaxHours;
  int32_t RestoreJournalMaxMB;
  int32_t Reserved;
  int32_t StripeAlignSize;                 // blocks; -1 automatic
  int64_t TrimOnClose;
  int32_t ThreadPoolSize;
  int32_t UnixDirectoryCreationModeOnWindows;
  int32_t UnixIdFabricationOnWindows;
  int32_t UnixFileCreationModeOnWindows;
  int32_t UnixNobodyUidOnWindows;
  int32_t UnixNobodyGidOnWindows;
  int32_t WindowsSecurity;
  int32_t EventFiles;
  char EventFileDir[CFGREC_TEXT_SIZE];
  int32_t ABMFreeLimit;
  char XrRootDir[CFGREC_TEXT_SIZE];
  int32_t HaFsType;                        // CFGREC_HA_*
  int64_t PerfectFitSize;                  // blocks
};

struct CfgRecord {
  char name[CFGREC_NAME_SIZE];
  char path[CFGREC_PATH_SIZE];
  CfgRecGlobals g;
  CfgRecDiskType* disk_types;
  CfgRecDisk* disks;
  CfgRecStripeGroup* stripe_groups;
};

// ---- Record operations ----

// A zeroed record with the defaults: 0, or 8 with *out null without memory.
int cfgrec_new(CfgRecord** out);
// Nulls the caller's variable, empties the lists and releases the record;
// a null record does nothing.
void cfgrec_free(CfgRecord** rec);
// Empties the lists, sets every global to its record default, empties the path.
void cfgrec_set_defaults(CfgRecord* rec);
// Copies the globals block, then appends copies of the source's disks, disk
// types and stripe groups; 1 when a step fails (a name already present in the
// destination, no memory), else 0. Name and path are not copied.
int cfgrec_copy(CfgRecord* dst, const CfgRecord* src);
// 0 when both are null, 1 when one is; else the bit of the first part (in
// the order 4, 1, 2, 8) in mask that differs, or 0.
int cfgrec_compare(int mask, const CfgRecord* a, const CfgRecord* b);
// The number of global fields that differ (texts compared on up to 1024
// characters); HaFsType and the reserved word are not compared.
int cfgrec_globals_diff(const CfgRecord* a, const CfgRecord* b);

// Checks the parts of mask in the order globals, disk types, disks, stripe
// groups; each failing part ORs its code into *code (when given) and appends
// its message to text (emptied first; an internal 80-character buffer when
// text is null). 1 when every checked part passed, else 0.
int cfgrec_validate(const CfgRecord* rec, int mask, uint32_t* code, size_t text_size,
                    char* text);
// Checks the parts of the record selected by mask: 1 when they pass, else 0
// with the code OR-ed into *code (when given) and the message written into
// text (at most text_size - 1 characters). A record that passes all four is
// one the writer writes and that loads back as it is: the stripe groups'
// check ends, when the other parts pass theirs, with the configuration
// language's own check of the record's text (CFGREC_E_SG_CONFIG), which sees
// what depends on several fields (capacities and their sums, realtime rates
// over a group's stripe, the reserved space over the total data space).
int cfgrec_check_globals(const CfgRecord* rec, uint32_t* code, size_t text_size, char* text);
int cfgrec_check_disktypes(const CfgRecord* rec, uint32_t* code, size_t text_size, char* text);
int cfgrec_check_disks(const CfgRecord* rec, uint32_t* code, size_t text_size, char* text);
int cfgrec_check_stripegroups(const CfgRecord* rec, uint32_t* code, size_t text_size, char* text);
// 1 when name is not empty and holds only ASCII letters, digits, '_' and
// '-'; else 0 with "Name field is required" or the character rule in text.
int cfgrec_check_name(const char* name, size_t text_size, char* text);
// 1 when at most one bit is set.
int cfgrec_single_bit(uint64_t value);
// The file name of path (after the last '\\', '/' or ':') without its
// extension (from its last '.'), cut to buffer_size - 1 characters.
void cfgrec_name_from_path(const char* path, char* buffer, size_t buffer_size);

// ---- Loading ----

// Loads the file at rec->path through the run-time loader (mode 5) and copies
// the run-time variables and tables into the record. 0; the error number of
// a failed open ("Failed to open '%s'"); 22 for a file name that is not a
// usable file-system name ("Invalid file system name '%s'"); the loader's
// result ("Error parsing file '%s'..."); 12 when the tables cannot be copied
// for lack of memory. The message goes to msg (at most msg_size - 1
// characters; may be null); it names the file in the system's backslash form.
int cfgrec_load(CfgRecord* rec, char* msg, size_t msg_size);
// Loads "<root>\config\<name>.cfg" into a fresh record and counts it: HA
// (HaUnmanaged), non-HA (HaUnmonitored) or broken (anything else, or a file
// that cannot be loaded, which is also reported through ReportError).
void cfgrec_load_file(const char* fs_name, int* ha, int* non_ha, int* broken);
// Sets the counts to 0 and counts every "<name>.cfg" of the root's config
// folder (a name whose first ".cfg" ends it).
void cfgrec_scan_dir(int* ha, int* non_ha, int* broken);

// Called after every successful load: the labeler program turns on the
// metadata debugger's report flag through it, so that its reporters write to
// the syslog callback from then on. Null (the default) calls nothing.
using cfgrec_loaded_hook_fn = void (*)();
void cfgrec_set_loaded_hook(cfgrec_loaded_hook_fn hook);

// ---- Lists ----
// The same operations for each element kind. find: the first element of that
// name, else null. add: null when the name is present or memory runs out
// (the list unchanged), else the new element appended at the end. remove:
// unlinks and frees the first element of that name (0, or 2 when none).
// count: the number of elements. equal: equal contents. lists_differ: 1 when
// an element of either list has no equal element of the same name in the
// other (order does not matter; name lists: 1 unless the same names in the
// same order), 0 when equal or both null. copy: copies the contents into an
// element of the same name (0, or 1 without memory). copy_list: add and copy
// each source element: 0, -1 when an add fails, -2 when a copy fails.

CfgRecStripeGroup* cfgrec_sg_find(CfgRecStripeGroup* list, const char* name);
CfgRecStripeGroup* cfgrec_sg_add(CfgRecStripeGroup** list, const char* name);
int cfgrec_sg_remove(CfgRecStripeGroup** list, const char* name);
int cfgrec_sg_count(const CfgRecStripeGroup* list);
int cfgrec_sg_equal(const CfgRecStripeGroup* a, const CfgRecStripeGroup* b);
int cfgrec_sg_lists_differ(const CfgRecStripeGroup* a, const CfgRecStripeGroup* b);
int cfgrec_sg_copy(CfgRecStripeGroup* dst, const CfgRecStripeGroup* src);
int cfgrec_sg_copy_list(CfgRecStripeGroup** dst, const CfgRecStripeGroup* src);
void cfgrec_sg_free_list(CfgRecStripeGroup** list);

CfgRecDisk* cfgrec_disk_find(CfgRecDisk* list, const char* name);
CfgRecDisk* cfgrec_disk_add(CfgRecDisk** list, const char* name);
int cfgrec_disk_remove(CfgRecDisk** list, const char* name);
int cfgrec_disk_count(const CfgRecDisk* list);
int cfgrec_disk_equal(const CfgRecDisk* a, const CfgRecDisk* b);
int cfgrec_disk_lists_differ(const CfgRecDisk* a, const CfgRecDisk* b);
int cfgrec_disk_copy(CfgRecDisk* dst, const CfgRecDisk* src);
int cfgrec_disk_copy_list(CfgRecDisk** dst, const CfgRecDisk* src);
void cfgrec_disk_free_list(CfgRecDisk** list);

CfgRecDiskType* cfgrec_dtype_find(CfgRecDiskType* list, const char* name);
CfgRecDiskType* cfgrec_dtype_add(CfgRecDiskType** list, const char* name);
int cfgrec_dtype_remove(CfgRecDiskType** list, const char* name);
int cfgrec_dtype_count(const CfgRecDiskType* list);
int cfgrec_dtype_equal(const CfgRecDiskType* a, const CfgRecDiskType* b);
int cfgrec_dtype_lists_differ(const CfgRecDiskType* a, const CfgRecDiskType* b);
int cfgrec_dtype_copy(CfgRecDiskType* dst, const CfgRecDiskType* src);
int cfgrec_dtype_copy_list(CfgRecDiskType** dst, const CfgRecDiskType* src);
void cfgrec_dtype_free_list(CfgRecDiskType** list);

CfgRecName* cfgrec_name_find(CfgRecName* list, const char* name);
CfgRecName* cfgrec_name_add(CfgRecName** list, const char* name);
int cfgrec_name_remove(CfgRecName** list, const char* name);
int cfgrec_name_count(const CfgRecName* list);
int cfgrec_name_equal(const CfgRecName* a, const CfgRecName* b);
int cfgrec_name_lists_differ(const CfgRecName* a, const CfgRecName* b);
int cfgrec_name_copy(CfgRecName* dst, const CfgRecName* src);
int cfgrec_name_copy_list(CfgRecName** dst, const CfgRecName* src);
void cfgrec_name_free_list(CfgRecName** list);

#ifdef XRFS_TESTING
// Puts the loaded hook back to none.
void cfgrec_reset_for_tests();
#endif
