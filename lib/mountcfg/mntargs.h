// Mount records and the mount description table.
//
// MntArgs holds the mount options of one file system. Its first 1032 bytes
// and its DLAN blocks travel unchanged to the client driver, so the layout is
// fixed byte for byte (little-endian, reserved words included) and checked by
// static_asserts below. Every option is also a row of the mount description
// table (MntDesc): keyword, registry value name, width, offset in the record,
// default, range, display name and help text. Generic operations (defaults,
// the registry store, validation, import, comparison) walk that table.
// 64-bit field masks select rows: bit n is row n.
//
// Ownership: records come from MntArgsNew, MntArgsDup or the Fstab store and
// belong to the caller, who frees them with MntArgsFree (which clears the
// caller's pointer). The table is constant and process-wide; its bits are
// numbered where the table is built, so no lock is needed. Records are used by
// one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// Row types (value widths). The two codes of one width are treated alike.
enum : uint32_t {
  MNTDESC_TYPE_END = 0,
  MNTDESC_TYPE_U8 = 1,
  MNTDESC_TYPE_U8B = 2,
  MNTDESC_TYPE_U16 = 3,
  MNTDESC_TYPE_U16B = 4,
  MNTDESC_TYPE_U32 = 5,
  MNTDESC_TYPE_U32B = 6,
  MNTDESC_TYPE_U64 = 7,
  MNTDESC_TYPE_U64B = 8,
  MNTDESC_TYPE_TEXT = 9,
};

// Length of the record's text fields (terminator included).
constexpr size_t MNT_TEXT_SIZE = 256;
// Number of NIC blocks a record holds.
constexpr uint32_t MNT_MAX_NICS = 10;
// Bytes of the record sent to the driver before the DLAN blocks.
constexpr size_t MNTARGS_FIXED_SIZE = 1032;

// One row of the mount description table.
struct MntDesc {
  uint32_t offset;           // byte offset of the value in MntArgs
  const char* display_name;  // shown to users
  const char* keyword;       // dialogs and options files
  const char* help;
  uint64_t min, max, def;    // range (text rows: length) and default
  uint32_t flags;            // carried, interpreted nowhere
  uint32_t type;             // MNTDESC_TYPE_*
  int32_t bit;               // the row's bit in field masks (= its position)
  const char* reg_name;      // registry value name, or null: never stored
};

// The table: MNTDESC_ROWS rows, then the end row (all zero, type 0).
constexpr int MNTDESC_ROWS = 48;
extern const MntDesc MntDescTable[MNTDESC_ROWS + 1];
// The end row, returned by MntDescLookup when no row matches.
extern const MntDesc* const MNTDESC_END;

// Bits of the rows the code refers to by name.
enum : int {
  MNTBIT_THREADS = 0,
  MNTBIT_SYSLOG = 4,
  MNTBIT_MNTOPTIONS = 8,
  MNTBIT_FSDISPNAME = 32,
  MNTBIT_FSNAME = 33,
  MNTBIT_MNTPOINT = 34,
  MNTBIT_NUMNICARGS = 36,
};
constexpr uint64_t mnt_bit(int row) { return uint64_t{1} << row; }
// Every row of the table.
constexpr uint64_t MNTMASK_ALL = (uint64_t{1} << MNTDESC_ROWS) - 1;

// Mount option bits (mntoptions).
constexpr uint64_t MNTOPT_ALWAYS = 0x80;                  // set in every record
constexpr uint64_t MNTOPT_MAX_DMA_IOS = 0x1000;           // max_dma_ios != 0
constexpr uint64_t MNTOPT_MEMALIGN = 0x8000;              // memalign != 4
constexpr uint64_t MNTOPT_BLKBUFSIZE = 0x10000;           // blkbufsize != 65536
constexpr uint64_t MNTOPT_DIRCACHESIZE = 0x100000;        // dircachesize != 10485760
constexpr uint64_t MNTOPT_AUTO_DMA_READ = 0x200000;       // auto_dma_read_length != 1048577
constexpr uint64_t MNTOPT_AUTO_DMA_WRITE = 0x400000;      // auto_dma_write_length != 1048577
constexpr uint64_t MNTOPT_READAHEAD = 0x800000;           // buffercache_readahead != 16
constexpr uint64_t MNTOPT_CACHE_SIZES = 0x2000000;        // xrnode_max/high/low not default
constexpr uint64_t MNTOPT_DLAN_CLIENT = 0x80000000ull;
constexpr uint64_t MNTOPT_DLAN_SERVER = 0x100000000ull;   // bit 32
constexpr uint64_t MNTOPT_RECENT_MOUNT_ERROR = 0x800000000ull;  // bit 35
constexpr uint64_t MNTOPT_IOPENALTY = 0x1000000000ull;    // bit 36: IOPenaltyTime != 300
constexpr uint64_t MNTOPT_IORETRY = 0x2000000000ull;      // bit 37: IORetryTime != 0

// NIC block flags.
constexpr uint32_t DLAN_NIC_PRESENT = 1;
constexpr uint32_t DLAN_NIC_NO_ADDRESS = 2;

// DLAN settings: the globals, or one NIC. 64 bytes.
struct DlanBlock {
  char name[16];         // NIC: its registry subkey name (at most 15 characters)
  uint8_t addr[16];      // NIC: its peer address (IPv6 form)
  uint32_t Windowsize;   // TCP window size, K
  uint32_t flags;        // NIC: DLAN_NIC_*; globals: proxy flags 0..3
  uint32_t Sbufsize;     // transfer buffer size, K
  uint32_t Sbufcount;    // transfer buffer count
  uint32_t Lbufcount;    // buffer count
  uint32_t Ndmons;       // thread count
  uint32_t XferTimeout;  // seconds
  uint32_t ConnectTimeout;  // seconds
};
static_assert(sizeof(DlanBlock) == 64);
static_assert(offsetof(DlanBlock, addr) == 16 && offsetof(DlanBlock, Windowsize) == 32);
static_assert(offsetof(DlanBlock, flags) == 36 && offsetof(DlanBlock, ConnectTimeout) == 60);

// The mount record, 1736 bytes.
struct MntArgs {
  uint16_t Threads;              // 0
  uint16_t AioThreads;           // 2
  uint16_t DmonPrio;             // 4
  uint16_t retrans;              // 6
  uint16_t syslog;               // 8
  uint16_t timeout;              // 10
  uint16_t mnt_retrans;          // 12
  uint16_t mnt_retry;            // 14
  uint64_t mntoptions;           // 16
  uint32_t bufferlowdirty;       // 24
  uint32_t bufferhighdirty;      // 28
  uint32_t xrnode_max;           // 32
  uint32_t cacheholdsecs;        // 36
  uint32_t cachebufsize;         // 40
  uint32_t buffercachecap;       // 44
  uint32_t bufferhighdirty2;     // 48
  uint32_t bufferlowdirty2;      // 52
  uint32_t buffercache_iods;     // 56
  uint32_t buffercache_readahead;  // 60
  uint32_t max_dma_ios;          // 64
  uint32_t stripeclusters;       // 68
  uint32_t attrflushsecs;        // 72
  uint32_t shattrflushsecs;      // 76
  uint32_t memalign;             // 80
  uint32_t blkbufsize;           // 84
  uint32_t nrtiotokenhold;       // 88
  uint32_t dircachesize;         // 92
  uint64_t auto_dma_read_length;   // 96
  uint64_t auto_dma_write_length;  // 104
  uint32_t iso8859;              // 112
  uint32_t reserved116;          // 116
  uint64_t ingest_max_seg_size;  // 120
  uint32_t ingest_max_seg_age;   // 128
  char fsdispname[MNT_TEXT_SIZE];  // 132
  char fsname[MNT_TEXT_SIZE];      // 388
  char mntpoint[MNT_TEXT_SIZE];    // 644: "X:", "X:\" or a folder path
  uint32_t rtreqtimeout;         // 900
  uint32_t rtreqretry;           // 904
  uint32_t proxypath;            // 908
  uint32_t rescantimeout;        // 912
  uint32_t reserved916;          // 916
  uint64_t max_dma;              // 920
  uint64_t max_dev;              // 928
  uint32_t dmnfsthreads;         // 936
  char fstab_key[32];            // 940: the store's subkey; empty in a new record
  uint32_t reserved972;          // 972
  uint64_t MaxNPPoolMBs;         // 976
  uint32_t px_read_timeout;      // 984
  uint32_t px_write_timeout;     // 988
  uint32_t numnicargs;           // 992: NIC blocks in use, 0..10
  uint32_t IORetryTime;          // 996
  uint32_t IOPenaltyTime;        // 1000
  uint8_t client_guid[16];       // 1004
  uint32_t reserved1020;         // 1020
  uint64_t nic_array;            // 1024: address of nics[0], or 0 without NICs
  DlanBlock dlan_global;         // 1032
  DlanBlock nics[MNT_MAX_NICS];  // 1096
};
static_assert(sizeof(MntArgs) == 1736);
static_assert(std::is_standard_layout_v<MntArgs>);
static_assert(offsetof(MntArgs, mntoptions) == 16 && offsetof(MntArgs, bufferlowdirty) == 24);
static_assert(offsetof(MntArgs, dircachesize) == 92 && offsetof(MntArgs, auto_dma_read_length) == 96);
static_assert(offsetof(MntArgs, iso8859) == 112 && offsetof(MntArgs, ingest_max_seg_size) == 120);
static_assert(offsetof(MntArgs, ingest_max_seg_age) == 128 && offsetof(MntArgs, fsdispname) == 132);
static_assert(offsetof(MntArgs, fsname) == 388 && offsetof(MntArgs, mntpoint) == 644);
static_assert(offsetof(MntArgs, rtreqtimeout) == 900 && offsetof(MntArgs, rescantimeout) == 912);
static_assert(offsetof(MntArgs, max_dma) == 920 && offsetof(MntArgs, dmnfsthreads) == 936);
static_assert(offsetof(MntArgs, fstab_key) == 940 && offsetof(MntArgs, MaxNPPoolMBs) == 976);
static_assert(offsetof(MntArgs, numnicargs) == 992 && offsetof(MntArgs, IOPenaltyTime) == 1000);
static_assert(offsetof(MntArgs, client_guid) == 1004 && offsetof(MntArgs, nic_array) == 1024);
static_assert(offsetof(MntArgs, dlan_global) == MNTARGS_FIXED_SIZE);
static_assert(offsetof(MntArgs, nics) == 1096);

// ---- Records ----

// The product key's SysLogLevel as a record's 16-bit syslog field takes it:
// 6 when it cannot be read; a stored level beyond 16 bits is still a level
// above every syslog level (0 to 7), so it reads as 65535, never as its low
// bits (65542 is not 6).
uint16_t MntArgsSysLogLevel();

// A new record: every default, fsdispname "HYFS", syslog from the product
// key's SysLogLevel (6 when unreadable), option bit 0x80, DLAN defaults, no
// NICs. Null when memory runs out.
MntArgs* MntArgsNew();
// Frees the record (null accepted) and clears the caller's pointer.
void MntArgsFree(MntArgs** record);
// A new record with a copy of source; null when memory runs out.
MntArgs* MntArgsDup(const MntArgs* source);
// Copies the fixed part and then the DLAN part (MntArgsCopyDlan). 22 when the
// source claims more than 10 NICs: the fixed part is then copied (with the
// destination's own nic_array kept) and the DLAN part left unchanged.
int MntArgsCopy(MntArgs* destination, const MntArgs* source);
// Copies dlan_global and the NIC blocks in use and points the destination's
// nic_array at its own nics[0]. 22 (nothing changed) for more than 10 NICs.
int MntArgsCopyDlan(MntArgs* destination, const MntArgs* source);
// Every numeric option to its default, bit 0x80, fsdispname "HYFS", the DLAN
// global defaults, then MntArgsDeriveOptions. Names, mount point, subkey,
// GUID and NIC blocks stay.
void MntArgsSetDefaults(MntArgs* record);
// Every numeric option that is 0 while its row's minimum is not gets its
// default.
void MntArgsZeroToDefault(MntArgs* record);
// Sets or clears each derived option bit from its field.
void MntArgsDeriveOptions(MntArgs* record);
// Sets in *mask the bit of every row whose values differ, then
// MntArgsDiffNics. 1 when anything differs, else 0.
int MntArgsDiff(const MntArgs* a, const MntArgs* b, uint64_t* mask);
// Sets the numnicargs bit when the NIC counts, the globals or the NIC
// blocks in use differ, the blocks compared as a set: the store keeps each
// NIC in a subkey of its own and gives them back in its order, so the order
// of the blocks is not part of the record. 1 then, else 0.
int MntArgsDiffNics(const MntArgs* a, const MntArgs* b, uint64_t* mask);
// The DLAN global defaults (64, 256, 16, 8, 8, 200, 60); name, addr and
// flags untouched.
void DlanGlobalDefaults(DlanBlock* block);

// ---- Table ----

// The first row with this keyword (case-sensitive), or MNTDESC_END.
const MntDesc* MntDescLookup(const char* keyword);
// Numbers the rows; the table is built numbered, so this only checks it.
void MntDescAssignBits();

// Reads a numeric row's value from a record (zero-extended); 0 for text rows.
uint64_t MntDescGet(const MntDesc* row, const MntArgs* record);
// Stores a numeric row's value, cut to the row's width; text rows untouched.
void MntDescSet(const MntDesc* row, MntArgs* record, uint64_t value);
// A text row's field in the record, or null for other rows.
char* MntDescText(const MntDesc* row, MntArgs* record);
const char* MntDescText(const MntDesc* row, const MntArgs* record);
// 1, 2, 4 or 8 for numeric rows, 0 for text and unknown types.
int MntDescWidth(const MntDesc* row);
