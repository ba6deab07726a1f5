// The mount description table and the table-driven field access.
#include <cstring>

#include "common/base/log.h"
#include "mountcfg/mntargs.h"

namespace {

constexpr uint64_t k999G = 1072668082176ull;  // 999 GiB
// The store keeps these 64-bit rows as their low 32 bits in a DWORD: a larger
// value would come back cut, so validation stops at what the DWORD holds.
constexpr uint64_t kStoredDword = 4294967295ull;
// The upper bound of a row that accepts any 64-bit value, as the options word does.
constexpr uint64_t kAll64 = ~uint64_t{0};
// The flags value ROW gives every row; only ROWF rows carry their own.
constexpr uint32_t kAnyFlags = 0xFFFFFFFFu;

// Arguments are written in reading order (bit, keyword, registry name, type, offset, default, min,
// max, display name, help) and rearranged into the brace order. Brace initialisation fills
// MntDesc's members in their declared order, so reordering those members means changing both
// macros.
#define ROW(bit, kw, reg, type, off, def, mn, mx, disp, help) \
  {off, disp, kw, help, mn, mx, def, kAnyFlags, type, bit, reg}
// ROW with an explicit flags word; rows 35 and 43 use it.
#define ROWF(bit, kw, reg, type, off, def, mn, mx, disp, help, fl) \
  {off, disp, kw, help, mn, mx, def, fl, type, bit, reg}

}  // namespace

// The table is indexed by bit: row i describes bit i (MntDescAssignBits asserts this), and one
// terminating row of type MNTDESC_TYPE_END follows, where every scan stops. For text rows min and
// max are lengths in characters, and the importer refuses a text longer than max. Rows 15 and 16
// reuse the keywords of rows 10 and 9, so a keyword lookup reaches the earlier row. Some rows have
// no registry name (nullptr).
const MntDesc MntDescTable[MNTDESC_ROWS + 1] = {
    ROW(0, "Threads", "Threads", 4, 0, 12, 12, 128, "System Threads",
        "Number of file system threads for async event handling.\n"),
    ROW(1, "AioThreads", "AioThreads", 4, 2, 8, 4, 32, "Async I/O Threads",
        "Number of file system threads for async I/O processing.\n"),
    ROW(2, "DmonPrio", "DmonPrio", 4, 4, 16, 1, 31, "System Threads Priority",
        "Windows Only: CPU priority for file system threads\n"),
    ROW(3, "retrans", "ReTrans", 4, 6, 12, 1, 65535, "FSM Msg. Retry Count",
        "Number of attempts that the file system will make \nto transmit a message to the FSM\n"),
    ROW(4, "syslog", "SysLogLevel", 4, 8, 6, 0, 7, "Logging Level",
        "Level of messages sent to the log.\n"),
    ROW(5, "timeout", "Timeout", 4, 10, 50, 1, 65535, "Msg Timeout (1/10 sec)",
        "Timeout value (1/10ths of a second) to \nuse when sending message to the FSM\n"),
    ROW(6, "mnt_retrans", "MountRetrans", 4, 12, 1, 0, 65535, "Mount Retransmits",
        "Number of retransmission attempts the file system will make \nto the mount system\n"),
    ROW(7, "mnt_retry", "MountRetry", 4, 14, 100, 0, 65535, "Mount Retries",
        "Number of times to retry failed mounts.\n"),
    ROW(8, "mntoptions", "MountOptions64", 8, 16, 0, 0, kAll64, "Mount Options",
        "Misc. Mount options.\n"),
    ROW(9, "bufferlowdirty", "CacheLowWaterMark", 6, 24, 1024, 2, 2147483647, "Cache Low Water",
        "Minimum number of dirty cache entries needed before\npurging the cache."),
    ROW(10, "bufferhighdirty", "CacheHighWaterMark", 6, 28, 3072, 1, 4294967295u,
        "Cache High Water",
        "Maximum number of dirty entries required\nbefore forcing the cache to be purged"),
    ROW(11, "xrnode_max", "CacheMax", 6, 32, 4096, 1, 4294967295u, "Cache Max Entries",
        "Maximum number of entries cached on the client.\n"),
    ROW(12, "cacheholdsecs", "CacheHoldSecs", 6, 36, 45, 1, 4294967295u, "Cache Max Time",
        "Number of seconds to hold dirty cache buffer entries\n"),
    ROW(13, "cachebufsize", "CacheBufSize", 6, 40, 65536, 1, 2097152, "Cache Entry Size",
        "Size of an individual cache buffer.\n"),
    ROW(14, "buffercachecap", "BufferCacheCap", 6, 44, 32, 1, 4294967295u, "Cache Total Size",
        "Amount of memory (in MB) to use for the buffercache\n"),
    ROW(15, "bufferhighdirty", nullptr, 6, 48, 0, 0, 4294967295u, "Buffer High Water",
        "High watermark for background buffer flushing.\n"),
    ROW(16, "bufferlowdirty", nullptr, 6, 52, 0, 0, 4294967295u, "Buffer Low Dirty",
        "Low watermark for background buffer flushing.\n"),
    ROW(17, "buffercache_iods", "BufCacheIods", 6, 56, 8, 1, 100, "Buffer Cache I/O Threads",
        "Number of background daemons used for performing buffer cache I/O\n"),
    ROW(18, "buffercache_readahead", "BufCacheReadAhead", 6, 60, 16, 1, 4294967295u,
        "Buffer Cache Read Ahead",
        "Size of the read-ahead window (represented in cache buffers)\n"),
    ROW(19, "max_dma_ios", nullptr, 6, 64, 0, 0, 4294967295u, "Max DMA I/Os",
        "Amount of dma based I/O which is can be queued\nwhile there is buffer cache based I/O "
        "pending."),
    ROW(20, "stripeclusters", nullptr, 6, 68, 8, 1, 8, "Concurrent Stripe Clusters",
        "Reduce the number of concurrent \nstripeclusters the file system uses.\n"),
    ROW(21, "attrflushsecs", "AttrFlushSecs", 6, 72, 30, 1, 4294967295u, "Attr Flush Secs",
        "Number of seconds between attribute updates.\n"),
    ROW(22, "shattrflushsecs", "ShAttrFlushSecs", 6, 76, 2, 1, 4294967295u,
        "Shared Attr Flush Secs", "Number of seconds between shared attribute updates.\n"),
    ROW(23, "memalign", nullptr, 6, 80, 4, 0, 4294967295u, "Memory Alignment",
        "Memory alignment.\n"),
    ROW(24, "blkbufsize", nullptr, 6, 84, 65536, 1, 4294967295u, "Block Buffer Size",
        "Maximum buffer size (in bytes) for the unaligned I/O.\n"),
    ROW(25, "nrtiotokenhold", "NrtioTokenHold", 6, 88, 60, 1, 10000, "Non-RTIO Token Hold Secs",
        "Number of seconds to hold Non-realtime IO tokens\non inactivity. This value must be a "
        "multiple of the\nperiodic timer.\n"),
    ROW(26, "dircachesize", "DirCacheSize", 6, 92, 10485760, 0, 4294967295u,
        "Directory Cache Size", "Size of the directory cache in bytes."),
    ROW(27, "auto_dma_read_length", "BufCacheAutoDmaRdLen", 8, 96, 1048577, 1, kStoredDword,
        "Auto-DMA Read Size Min",
        "Minimum transfer size (in bytes) used for performing direct DMA I/O"),
    ROW(28, "auto_dma_write_length", "BufCacheAutoDmaWrtLen", 8, 104, 1048577, 1, kStoredDword,
        "Auto-DMA Write Size Min",
        "Minimum transfer size (in bytes) used for performing direct DMA I/O"),
    ROW(29, "iso8859", nullptr, 6, 112, 0, 0, 15, "ISO-8859 Conversion",
        "Provides conversion of file and directory names."),
    ROW(30, "ingest_max_seg_size", "IngestMaxSegSize", 8, 120, 0, 0, k999G,
        "Ingest Seg Size Max", "Maximum distance (in bytes) between ingest fences."),
    ROW(31, "ingest_max_seg_age", "IngestMaxSegAge", 6, 128, 0, 0, 2147483647,
        "Ingest Max Segment Age", "Max number of seconds to wait before sending ingest segments.\n"),
    ROW(32, "fsdispname", "FsDispName", 9, 132, 0, 0, 255, "FS Display Name",
        "Displayed file system name."),
    ROW(33, "fsname", "Fsname", 9, 388, 0, 1, 255, "fsname", "File system name."),
    ROW(34, "mntpoint", "MntPoint", 9, 644, 0, 1, 255, "Mount Point",
        "Mount point for this file system."),
    ROWF(35, "proxypath", "ProxyPath", 6, 908, 2, 1, 4, "DLAN Path",
         "Mode for load balancing across Proxy Servers.\n", 0x100001u),
    ROW(36, "numnicargs", "ProxyNumNics", 6, 992, 0, 0, MNT_MAX_NICS, "Number of NICs Configured",
        "Internal file system use only."),
    ROW(37, "rescantimeout", "RescanTimeout", 6, 912, 300, 1, 4294967295u, "DLAN Rescan Timeout",
        "Amount of time in 1/10ths of a second\nbetween proxy server address "
        "reconstructions\non a relatively idle system\n"),
    ROW(38, "rtreqtimeout", "RtReqTimeout", 6, 900, 5, 0, 4294967295u, "QOS Realtime Timeout",
        "QOS Realtime request timeout."),
    ROW(39, "rtreqretry", "RtReqRetry", 6, 904, 10, 0, 4294967295u, "RTIO Retries",
        "Number of times to retry token and rtio requests\nwhen the FSM indicates it isn't in "
        "a state to\nhandle them (VOP_EWOULDBLOCK)."),
    ROW(40, "max_dma", "MaxDma", 8, 920, 33554432, 0, k999G, "DMA Size Max Per Process",
        "Maximum DMA size a user process can issue."),
    ROW(41, "max_dev", "MaxIODev", 8, 928, 0, 0, k999G, "Hardware I/O Size Max",
        "Maximum I/O size to use when issuing I/Os to the \nunderlying disk driver."),
    ROW(42, "dmnfsthreads", "NNfsDmons", 6, 936, 0, 0, 128, "NFSD Worker Threads",
        "Dmig worker threads for nfsd (Linux/managed only)"),
    ROWF(43, "MaxNPPoolMBs", "MaxNPPoolMBs", 8, 976, 0, 0, kStoredDword, "Non-Paged Memory Max",
         "Maximum MB of NP Pool memory to use.", 0x400001u),
    ROW(44, "px_read_timeout", "ProxyReadTimeout", 6, 984, 15, 1, 120, "DLAN Read Timeout",
        "Timeout for DLAN read requests."),
    ROW(45, "px_write_timeout", "ProxyWriteTimeout", 6, 988, 30, 1, 120, "DLAN Write Timeout",
        "Timeout for DLAN write requests."),
    ROW(46, "IOPenaltyTime", "IOPenaltyTime", 6, 1000, 300, 1, 4294967295u,
        "IO Path Penalty Time", "Number of seconds to use when penalizing a I/O path.\n"),
    ROW(47, "IORetryTime", "IORetryTime", 6, 996, 0, 0, 4294967295u, "I/O Retry Time",
        "Number of seconds to use when deciding to retry an I/O.\n"),
    {0, nullptr, nullptr, nullptr, 0, 0, 0, 0, MNTDESC_TYPE_END, 0, nullptr},
};

// Marks "no such row": lookups return this sentinel rather than null, so callers compare against
// it.
const MntDesc* const MNTDESC_END = &MntDescTable[MNTDESC_ROWS];

// Every row's value must lie inside the record.
static_assert(sizeof(MntArgs) >= 1004, "table offsets lie inside the record");

// Does a linear, case-sensitive scan by keyword, and the first match wins: "bufferlowdirty" gives
// row 9, never row 16. A null keyword gives the sentinel. The importer's own lookup differs: it
// ignores case and also matches registry names.
const MntDesc* MntDescLookup(const char* keyword) {
  if (!keyword) return MNTDESC_END;
  for (const MntDesc* row = MntDescTable; row->type != MNTDESC_TYPE_END; ++row)
    if (strcmp(row->keyword, keyword) == 0) return row;
  return MNTDESC_END;
}

// MntArgsImport calls this first, so mnt_bit(row->bit) and MntDescTable[bit] name the same row for
// every row below MNTDESC_ROWS.
void MntDescAssignBits() {
  // The rows carry their positions from the start; a row out of place is a
  // broken table, not something to repair at run time.
  for (int i = 0; i < MNTDESC_ROWS; ++i) XR_ASSERT(MntDescTable[i].bit == i);
}

// Gives the byte width of a numeric row from its type. Any type not listed, such as text or the
// end row, gives 0, and MntDescGet and MntDescSet treat that as no numeric field.
int MntDescWidth(const MntDesc* row) {
  switch (row ? row->type : 0) {
    case MNTDESC_TYPE_U8:
    case MNTDESC_TYPE_U8B:
      return 1;
    case MNTDESC_TYPE_U16:
    case MNTDESC_TYPE_U16B:
      return 2;
    case MNTDESC_TYPE_U32:
    case MNTDESC_TYPE_U32B:
      return 4;
    case MNTDESC_TYPE_U64:
    case MNTDESC_TYPE_U64B:
      return 8;
    default:
      return 0;
  }
}

// Values are little-endian in the record, as on the driver's platform; the
// field is read and written byte by byte so no width is assumed of the host.
uint64_t MntDescGet(const MntDesc* row, const MntArgs* record) {
  int width = MntDescWidth(row);
  // Returns 0 for a non-numeric row or for a field that would run past the record, so a result of
  // 0 does not prove the stored value is 0.
  if (width == 0 || row->offset + width > sizeof(MntArgs)) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(record) + row->offset;
  uint64_t v = 0;
  // Builds the value from the highest byte down. A width-2 field holding bytes 34 12 yields
  // 0x1234.
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void MntDescSet(const MntDesc* row, MntArgs* record, uint64_t value) {
  int width = MntDescWidth(row);
  // Does nothing for a non-numeric row or one that would overrun the record, and reports nothing
  // to the caller.
  if (width == 0 || row->offset + width > sizeof(MntArgs)) return;
  auto* p = reinterpret_cast<unsigned char*>(record) + row->offset;
  // Stores the low width bytes, least significant first, and drops higher bits silently. Setting
  // 0x12345 in a width-2 field stores 45 23 and reads back as 0x2345, which is why the importer
  // checks the value against the width beforehand.
  for (int i = 0; i < width; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Returns a pointer into the record at the row's offset, which the caller may write up to
// MNT_TEXT_SIZE bytes through. It returns null when the row is not text or when a field of
// MNT_TEXT_SIZE would run past the record.
char* MntDescText(const MntDesc* row, MntArgs* record) {
  if (!row || row->type != MNTDESC_TYPE_TEXT || row->offset + MNT_TEXT_SIZE > sizeof(MntArgs))
    return nullptr;
  return reinterpret_cast<char*>(record) + row->offset;
}

// Reuses the writable overload; the const_cast only serves the lookup, and the caller gets a const
// pointer back.
const char* MntDescText(const MntDesc* row, const MntArgs* record) {
  return MntDescText(row, const_cast<MntArgs*>(record));
}
