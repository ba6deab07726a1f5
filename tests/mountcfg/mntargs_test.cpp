// The mount description table and the record operations.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <utility>

#include "common/startup/root.h"
#include "mount_fixture.h"
#include "mountcfg/mntargs.h"
#include "mountcfg/regval.h"

namespace {

using mount_test::MountTest;

// Every row: keyword, registry value, type, offset and the record field the
// offset must name, default, range.
struct RowCase {
  // bit is both the row's index in MntDescTable and the bit that MntArgsDiff reports for the row
  // through mnt_bit.
  int bit;
  const char* keyword;
  const char* reg;
  uint32_t type;
  size_t offset;
  // field_offset is computed by offsetof, so a table offset that no longer names its field fails
  // the check against offset.
  size_t field_offset;
  uint64_t def, min, max;
};

// Shorthand for offsetof, undefined after the table so it does not reach the tests.
#define F(f) offsetof(MntArgs, f)
// 999 times 2^30: 999 * 1073741824 = 1072668082176, the maximum of rows 30, 40 and 41.
constexpr uint64_t k999G = 1072668082176ull;
// Rows 15 and 16 reuse the keywords of rows 10 and 9 but have no registry value and point at the
// separate ...2 fields.
const RowCase kRows[] = {
    {0, "Threads", "Threads", 4, 0, F(Threads), 12, 12, 128},
    {1, "AioThreads", "AioThreads", 4, 2, F(AioThreads), 8, 4, 32},
    {2, "DmonPrio", "DmonPrio", 4, 4, F(DmonPrio), 16, 1, 31},
    {3, "retrans", "ReTrans", 4, 6, F(retrans), 12, 1, 65535},
    {4, "syslog", "SysLogLevel", 4, 8, F(syslog), 6, 0, 7},
    {5, "timeout", "Timeout", 4, 10, F(timeout), 50, 1, 65535},
    {6, "mnt_retrans", "MountRetrans", 4, 12, F(mnt_retrans), 1, 0, 65535},
    {7, "mnt_retry", "MountRetry", 4, 14, F(mnt_retry), 100, 0, 65535},
    {8, "mntoptions", "MountOptions64", 8, 16, F(mntoptions), 0, 0, ~0ull},
    {9, "bufferlowdirty", "CacheLowWaterMark", 6, 24, F(bufferlowdirty), 1024, 2, 2147483647},
    {10, "bufferhighdirty", "CacheHighWaterMark", 6, 28, F(bufferhighdirty), 3072, 1, 4294967295},
    {11, "xrnode_max", "CacheMax", 6, 32, F(xrnode_max), 4096, 1, 4294967295},
    {12, "cacheholdsecs", "CacheHoldSecs", 6, 36, F(cacheholdsecs), 45, 1, 4294967295},
    {13, "cachebufsize", "CacheBufSize", 6, 40, F(cachebufsize), 65536, 1, 2097152},
    {14, "buffercachecap", "BufferCacheCap", 6, 44, F(buffercachecap), 32, 1, 4294967295},
    {15, "bufferhighdirty", nullptr, 6, 48, F(bufferhighdirty2), 0, 0, 4294967295},
    {16, "bufferlowdirty", nullptr, 6, 52, F(bufferlowdirty2), 0, 0, 4294967295},
    {17, "buffercache_iods", "BufCacheIods", 6, 56, F(buffercache_iods), 8, 1, 100},
    {18, "buffercache_readahead", "BufCacheReadAhead", 6, 60, F(buffercache_readahead), 16, 1, 4294967295},
    {19, "max_dma_ios", nullptr, 6, 64, F(max_dma_ios), 0, 0, 4294967295},
    {20, "stripeclusters", nullptr, 6, 68, F(stripeclusters), 8, 1, 8},
    {21, "attrflushsecs", "AttrFlushSecs", 6, 72, F(attrflushsecs), 30, 1, 4294967295},
    {22, "shattrflushsecs", "ShAttrFlushSecs", 6, 76, F(shattrflushsecs), 2, 1, 4294967295},
    {23, "memalign", nullptr, 6, 80, F(memalign), 4, 0, 4294967295},
    {24, "blkbufsize", nullptr, 6, 84, F(blkbufsize), 65536, 1, 4294967295},
    {25, "nrtiotokenhold", "NrtioTokenHold", 6, 88, F(nrtiotokenhold), 60, 1, 10000},
    {26, "dircachesize", "DirCacheSize", 6, 92, F(dircachesize), 10485760, 0, 4294967295},
    {27, "auto_dma_read_length", "BufCacheAutoDmaRdLen", 8, 96, F(auto_dma_read_length), 1048577, 1, 4294967295},
    {28, "auto_dma_write_length", "BufCacheAutoDmaWrtLen", 8, 104, F(auto_dma_write_length), 1048577, 1, 4294967295},
    {29, "iso8859", nullptr, 6, 112, F(iso8859), 0, 0, 15},
    {30, "ingest_max_seg_size", "IngestMaxSegSize", 8, 120, F(ingest_max_seg_size), 0, 0, k999G},
    {31, "ingest_max_seg_age", "IngestMaxSegAge", 6, 128, F(ingest_max_seg_age), 0, 0, 2147483647},
    {32, "fsdispname", "FsDispName", 9, 132, F(fsdispname), 0, 0, 255},
    {33, "fsname", "Fsname", 9, 388, F(fsname), 0, 1, 255},
    {34, "mntpoint", "MntPoint", 9, 644, F(mntpoint), 0, 1, 255},
    {35, "proxypath", "ProxyPath", 6, 908, F(proxypath), 2, 1, 4},
    {36, "numnicargs", "ProxyNumNics", 6, 992, F(numnicargs), 0, 0, 10},
    {37, "rescantimeout", "RescanTimeout", 6, 912, F(rescantimeout), 300, 1, 4294967295},
    {38, "rtreqtimeout", "RtReqTimeout", 6, 900, F(rtreqtimeout), 5, 0, 4294967295},
    {39, "rtreqretry", "RtReqRetry", 6, 904, F(rtreqretry), 10, 0, 4294967295},
    {40, "max_dma", "MaxDma", 8, 920, F(max_dma), 33554432, 0, k999G},
    {41, "max_dev", "MaxIODev", 8, 928, F(max_dev), 0, 0, k999G},
    {42, "dmnfsthreads", "NNfsDmons", 6, 936, F(dmnfsthreads), 0, 0, 128},
    {43, "MaxNPPoolMBs", "MaxNPPoolMBs", 8, 976, F(MaxNPPoolMBs), 0, 0, 4294967295},
    {44, "px_read_timeout", "ProxyReadTimeout", 6, 984, F(px_read_timeout), 15, 1, 120},
    {45, "px_write_timeout", "ProxyWriteTimeout", 6, 988, F(px_write_timeout), 30, 1, 120},
    {46, "IOPenaltyTime", "IOPenaltyTime", 6, 1000, F(IOPenaltyTime), 300, 1, 4294967295},
    {47, "IORetryTime", "IORetryTime", 6, 996, F(IORetryTime), 0, 0, 4294967295},
};
#undef F

// Besides each listed value, this checks that every row has a display name and a help text, and
// that the row just past the last one ends the table.
TEST(MntDescTable, EveryRowAsSpecified) {
  // A row added to or removed from the table without a matching case here fails at compile time.
  static_assert(sizeof kRows / sizeof kRows[0] == MNTDESC_ROWS);
  for (const RowCase& c : kRows) {
    SCOPED_TRACE(c.keyword);
    const MntDesc& row = MntDescTable[c.bit];
    EXPECT_EQ(row.bit, c.bit);
    EXPECT_STREQ(row.keyword, c.keyword);
    if (c.reg)
      EXPECT_STREQ(row.reg_name, c.reg);
    else
      EXPECT_EQ(row.reg_name, nullptr);
    EXPECT_EQ(row.type, c.type);
    EXPECT_EQ(row.offset, c.offset);
    EXPECT_EQ(row.offset, c.field_offset);
    EXPECT_EQ(row.def, c.def);
    EXPECT_EQ(row.min, c.min);
    EXPECT_EQ(row.max, c.max);
    // Every row's flags are 0xFFFFFFFF except rows 35 and 43.
    uint32_t flags = c.bit == 35 ? 0x100001u : c.bit == 43 ? 0x400001u : 0xFFFFFFFFu;
    EXPECT_EQ(row.flags, flags);
    ASSERT_NE(row.display_name, nullptr);
    ASSERT_NE(row.help, nullptr);
  }
  // MNTDESC_END must be the address of this terminating row, which is what lookups return on a
  // miss.
  EXPECT_EQ(MntDescTable[MNTDESC_ROWS].type, MNTDESC_TYPE_END);
  EXPECT_EQ(MNTDESC_END, &MntDescTable[MNTDESC_ROWS]);
}

// Spot-checks a few texts; rows 27 and 28 share the same help text.
TEST(MntDescTable, TextsOfSampleRows) {
  EXPECT_STREQ(MntDescTable[0].display_name, "System Threads");
  EXPECT_STREQ(MntDescTable[0].help, "Number of file system threads for async event handling.\n");
  EXPECT_STREQ(MntDescTable[25].help,
               "Number of seconds to hold Non-realtime IO tokens\non inactivity. This value must "
               "be a multiple of the\nperiodic timer.\n");
  EXPECT_STREQ(MntDescTable[27].help, MntDescTable[28].help);
  EXPECT_STREQ(MntDescTable[5].display_name, "Msg Timeout (1/10 sec)");
  EXPECT_STREQ(MntDescTable[39].help,
               "Number of times to retry token and rtio requests\nwhen the FSM indicates it isn't "
               "in a state to\nhandle them (VOP_EWOULDBLOCK).");
}

// Lookup returns the first row with a matching keyword, so the duplicated keywords resolve to rows
// 10 and 9, never to 15 or 16. A miss, a different case or a null name all give MNTDESC_END rather
// than a null pointer.
TEST(MntDescTable, LookupFindsTheEarlierRowAndIsCaseSensitive) {
  EXPECT_EQ(MntDescLookup("bufferhighdirty"), &MntDescTable[10]);
  EXPECT_EQ(MntDescLookup("bufferhighdirty")->offset, 28u);
  EXPECT_STREQ(MntDescLookup("bufferhighdirty")->reg_name, "CacheHighWaterMark");
  EXPECT_EQ(MntDescLookup("bufferlowdirty"), &MntDescTable[9]);
  EXPECT_EQ(MntDescLookup("THREADS"), MNTDESC_END);
  EXPECT_EQ(MntDescLookup("nosuch"), MNTDESC_END);
  EXPECT_EQ(MntDescLookup(nullptr), MNTDESC_END);
  // Numbering again must leave the bits as built, as the two lookups below confirm.
  MntDescAssignBits();  // the built table is numbered already
  EXPECT_EQ(MntDescLookup("numnicargs")->bit, 36);
  EXPECT_EQ(MntDescLookup("mntpoint")->bit, 34);
}

class MntArgsTest : public MountTest {};

TEST_F(MntArgsTest, NewRecordHoldsEveryDefault) {
  MntArgs* r = MntArgsNew();
  ASSERT_NE(r, nullptr);
  for (const RowCase& c : kRows) {
    // Text rows (type 9) are skipped. The options word (row 8) is skipped because a new record
    // holds 0x80, not the table's 0. The syslog row (row 4) is skipped because it is read from the
    // product key.
    if (c.type == 9 || c.bit == 8 || c.bit == 4) continue;
    EXPECT_EQ(MntDescGet(&MntDescTable[c.bit], r), c.def) << c.keyword;
  }
  EXPECT_STREQ(r->fsdispname, "HYFS");
  EXPECT_STREQ(r->fsname, "");
  EXPECT_STREQ(r->mntpoint, "");
  EXPECT_STREQ(r->fstab_key, "");
  EXPECT_EQ(r->syslog, 6);  // no SysLogLevel in the product key
  EXPECT_EQ(r->mntoptions, 0x80u);
  EXPECT_EQ(r->dlan_global.Windowsize, 64u);
  EXPECT_EQ(r->dlan_global.Sbufsize, 256u);
  EXPECT_EQ(r->dlan_global.Sbufcount, 16u);
  EXPECT_EQ(r->dlan_global.Lbufcount, 8u);
  EXPECT_EQ(r->dlan_global.Ndmons, 8u);
  EXPECT_EQ(r->dlan_global.XferTimeout, 200u);
  EXPECT_EQ(r->dlan_global.ConnectTimeout, 60u);
  EXPECT_EQ(r->numnicargs, 0u);
  MntArgsFree(&r);
  EXPECT_EQ(r, nullptr);
  MntArgsFree(&r);  // none is accepted
}

TEST_F(MntArgsTest, NewRecordTakesTheGlobalLogLevel) {
  // A DWORD of 3 in the product key becomes the new record's level.
  ASSERT_EQ(RegWriteDword(REGROOT_HKLM, XRFS_PRODUCT_KEY, "SysLogLevel", 3), 0);
  MntArgs* r = MntArgsNew();
  EXPECT_EQ(r->syslog, 3);
  MntArgsFree(&r);
  // Read by size as the driver reads it: a 4-byte binary value is a level,
  // an unreadable one (too large) leaves the default.
  BYTE level[4] = {2, 0, 0, 0};
  ASSERT_EQ(RegWriteBinary(REGROOT_HKLM, XRFS_PRODUCT_KEY, "SysLogLevel", 4, level), 0);
  r = MntArgsNew();
  EXPECT_EQ(r->syslog, 2);
  MntArgsFree(&r);
  BYTE wide[8] = {1};
  ASSERT_EQ(RegWriteBinary(REGROOT_HKLM, XRFS_PRODUCT_KEY, "SysLogLevel", 8, wide), 0);
  r = MntArgsNew();
  EXPECT_EQ(r->syslog, 6);
  MntArgsFree(&r);
}

// Only fields whose range excludes 0 are reset. Threads has a minimum of 12, so 0 becomes 12;
// auto_dma_read_length has a minimum of 1, so 0 becomes 1048577; mnt_retrans and dircachesize have
// a minimum of 0 and stay 0.
TEST_F(MntArgsTest, ZeroToDefaultOnlyWhereZeroIsOutOfRange) {
  MntArgs* r = MntArgsNew();
  r->Threads = 0;
  r->mnt_retrans = 0;
  r->dircachesize = 0;
  r->auto_dma_read_length = 0;
  MntArgsZeroToDefault(r);
  EXPECT_EQ(r->Threads, 12);
  EXPECT_EQ(r->mnt_retrans, 0);
  EXPECT_EQ(r->dircachesize, 0u);
  EXPECT_EQ(r->auto_dma_read_length, 1048577u);
  MntArgsFree(&r);
}

// Each change moves one field off its default, and deriving must set that field's options bit.
// Three cache fields share 0x2000000.
TEST_F(MntArgsTest, DerivedBitsFollowTheirFields) {
  struct Case {
    void (*change)(MntArgs*);
    uint64_t bit;
  } const cases[] = {
      {[](MntArgs* r) { r->max_dma_ios = 1; }, 0x1000},
      {[](MntArgs* r) { r->memalign = 8; }, 0x8000},
      {[](MntArgs* r) { r->blkbufsize = 4096; }, 0x10000},
      {[](MntArgs* r) { r->dircachesize = 1; }, 0x100000},
      {[](MntArgs* r) { r->auto_dma_read_length = 1048577ull + (1ull << 32); }, 0x200000},
      {[](MntArgs* r) { r->auto_dma_write_length = 2; }, 0x400000},
      {[](MntArgs* r) { r->buffercache_readahead = 17; }, 0x800000},
      {[](MntArgs* r) { r->xrnode_max = 1; }, 0x2000000},
      {[](MntArgs* r) { r->bufferhighdirty = 1; }, 0x2000000},
      {[](MntArgs* r) { r->bufferlowdirty = 2; }, 0x2000000},
      {[](MntArgs* r) { r->IOPenaltyTime = 301; }, 0x1000000000ull},
      {[](MntArgs* r) { r->IORetryTime = 1; }, 0x2000000000ull},
  };
  for (const Case& c : cases) {
    MntArgs* r = MntArgsNew();
    // The preset bits show that deriving only ORs in its bit. The expected word is the default
    // 0x80, plus 0x1 and 0x80000000, plus the case's bit.
    r->mntoptions |= 0x1 | 0x80000000ull;  // other bits pass through
    c.change(r);
    MntArgsDeriveOptions(r);
    EXPECT_EQ(r->mntoptions, 0x80u | 0x1 | 0x80000000ull | c.bit) << std::hex << c.bit;
    // Only the derived bit's absence is checked, not the rest of the word.
    MntArgsSetDefaults(r);  // back to defaults clears the derived bit again
    EXPECT_EQ(r->mntoptions & c.bit, 0u);
    MntArgsFree(&r);
  }
}

// Diff returns 0 or 1 and always rewrites mask; here the 99 becomes 0 when the records are equal.
TEST_F(MntArgsTest, DiffReportsRowsAndNicsUnderTheirBits) {
  MntArgs* a = MntArgsNew();
  snprintf(a->fsname, sizeof a->fsname, "data1");
  MntArgs* b = MntArgsDup(a);
  uint64_t mask = 99;
  EXPECT_EQ(MntArgsDiff(a, b, &mask), 0);
  EXPECT_EQ(mask, 0u);

  b->dlan_global.XferTimeout = 300;
  EXPECT_EQ(MntArgsDiff(a, b, &mask), 1);
  // A DLAN global setting has no row of its own and is reported under bit 36, the numnicargs row.
  EXPECT_EQ(mask, mnt_bit(36));

  MntArgsCopy(b, a);
  b->Threads = 20;
  snprintf(b->fsname, sizeof b->fsname, "Data1");  // texts compare exactly
  b->bufferhighdirty2 = 5;                          // row 15, same keyword as row 10
  EXPECT_EQ(MntArgsDiff(a, b, &mask), 1);
  // Row 15 is reported under its own bit, not under row 10, whose keyword it shares.
  EXPECT_EQ(mask, mnt_bit(0) | mnt_bit(33) | mnt_bit(15));
  MntArgsFree(&a);
  MntArgsFree(&b);
}

// The NIC blocks are a set: the store gives back in its own order what a
// page wrote in list order, and that is the same record; a block that
// differs, or one more or less, is a change.
TEST_F(MntArgsTest, NicBlocksCompareAsASet) {
  MntArgs* a = MntArgsNew();
  const char* const names[] = {"bbbbbbbbbbbb", "aaaaaaaaaaaa", "cccccccccccc"};
  a->numnicargs = 3;
  for (uint32_t i = 0; i < 3; ++i) {
    snprintf(a->nics[i].name, sizeof a->nics[i].name, "%s", names[i]);
    // Each card gets a distinct last address byte, so blocks differ in more than their names.
    a->nics[i].addr[15] = static_cast<uint8_t>(i + 1);
    a->nics[i].flags = DLAN_NIC_PRESENT;
  }
  MntArgs* b = MntArgsDup(a);
  // After the two swaps, b holds the cards in the order a, c, b: each block is still present
  // exactly once.
  std::swap(b->nics[0], b->nics[1]);
  std::swap(b->nics[1], b->nics[2]);
  uint64_t mask = 99;
  EXPECT_EQ(MntArgsDiff(a, b, &mask), 0);
  EXPECT_EQ(mask, 0u);
  b->nics[2].addr[15] = 9;  // one card's address changed
  EXPECT_EQ(MntArgsDiff(a, b, &mask), 1);
  EXPECT_EQ(mask, mnt_bit(36));
  MntArgsCopy(b, a);
  // b becomes b, a, b: the count still matches but card c is missing, so comparing counts plus
  // membership one way is not enough.
  b->nics[2] = b->nics[0];  // the same count, one card twice
  EXPECT_EQ(MntArgsDiff(a, b, &mask), 1);
  MntArgsFree(&a);
  MntArgsFree(&b);
}

// Ten cards is the numnicargs maximum, so the copy takes them all; eleven is refused with 22,
// after the fixed part has already been copied.
TEST_F(MntArgsTest, CopyResetsNicArrayAndRefusesTooManyNics) {
  MntArgs* src = MntArgsNew();
  MntArgs* dst = MntArgsNew();
  src->numnicargs = 10;
  for (int i = 0; i < 10; ++i) snprintf(src->nics[i].name, sizeof src->nics[i].name, "nic%d", i);
  // A DLAN copy of a record onto itself succeeds.
  ASSERT_EQ(MntArgsCopyDlan(src, src), 0);
  ASSERT_EQ(MntArgsCopy(dst, src), 0);
  EXPECT_STREQ(dst->nics[9].name, "nic9");
  // nic_array holds the address of the record's own first NIC block as an integer, so the copy
  // must point it at the destination's array rather than carry over the source's value.
  EXPECT_EQ(dst->nic_array, reinterpret_cast<uintptr_t>(&dst->nics[0]));

  MntArgs* other = MntArgsNew();
  uint64_t own = other->nic_array;
  src->numnicargs = 11;
  src->Threads = 77;
  EXPECT_EQ(MntArgsCopy(other, src), 22);
  EXPECT_EQ(other->Threads, 77);           // the fixed part is copied
  EXPECT_STREQ(other->nics[0].name, "");   // the DLAN part is not
  EXPECT_EQ(other->nic_array, own);        // and never points into the source
  MntArgsFree(&src);
  MntArgsFree(&dst);
  MntArgsFree(&other);
}

}  // namespace
