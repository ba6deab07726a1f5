// Recovery with the journal area read once into memory (the log image) and
// the replay's blocks read ahead: the same recovery as through the window,
// the log read once in large reads, the fall-back to the window, and blocks
// read ahead that never hide what the cache wrote.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "journal_fixture.h"
#include "metadata/journal/jrn_recover.h"
#include "metadata/journal/jrn_recover_int.h"
#include "winsim/status.h"

namespace {
using jrn_test::abm_entry;
using jrn_test::buf_patch;
using jrn_test::g_events;
using jrn_test::g_msgs;
using jrn_test::JournalTest;
using jrn_test::LogBuf;
using jrn_test::ReadFault;
using jrn_test::sb_image;
using jrn_test::Write;

constexpr uint64_t L(uint32_t seq, uint32_t blk) { return TRANS_LSN_MAKE(seq, blk); }
std::vector<uint8_t> fill(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }

// What a recovery leaves: its result, where the log goes on, what it said,
// and both devices.
struct Outcome {
  int rc = 0;
  uint64_t next = 0;
  std::vector<std::string> msgs, events;
  std::vector<uint8_t> meta, jrn;
  std::vector<Write> reads;
};

class ImageTest : public JournalTest {
 public:
  // For the journal builders below.
  using JournalTest::disk;
  using JournalTest::icb;
  using JournalTest::jbase;
  using JournalTest::kBs;
  using JournalTest::make_journal;
  using JournalTest::place;
  uint64_t area_byte(uint64_t idx) const { return (jbase + idx) * jbs; }
  uint64_t area_bytes() const { return uint64_t(jsize) * jbs; }

 protected:
  void SetUp() override {
    JournalTest::SetUp();
    saved_max = jrnrec_image_max;
    // PartInfo record of group 0: bitmap at block 700 of group 0.
    uint8_t* pi = meta_block(icb.icb_parti_offs);
    md::put_be64(pi, 32, 700);
    md::put_be64(pi, 40, 8192);
    md::put_be32(pi, 64, 0);
  }
  void TearDown() override {
    jrnrec_image_max = saved_max;
    JournalTest::TearDown();
  }
  // Recovers the disks as they are now, then puts them back, so that the
  // same start can be recovered again another way.
  Outcome recover_once(uint64_t image_max, int bufs) {
    const std::vector<uint8_t> meta0 = disk.meta, jrn0 = disk.jrn;
    const ReadFault fault0 = disk.read_fault;
    jrn_recover_reset_for_test();
    jrnrec_image_max = image_max;
    g_msgs.clear();
    g_events.clear();
    disk.reads.clear();
    Outcome o;
    o.rc = recover(&o.next, bufs);
    o.msgs = g_msgs;
    o.events = g_events;
    o.meta = disk.meta;
    o.jrn = disk.jrn;
    o.reads = disk.reads;
    disk.meta = meta0;
    disk.jrn = jrn0;
    disk.read_fault = fault0;
    return o;
  }
  // The reads of descriptor fd, in order.
  static std::vector<Write> reads_of(const Outcome& o, int fd) {
    std::vector<Write> v;
    for (const Write& r : o.reads)
      if (r.fd == fd) v.push_back(r);
    return v;
  }

  uint64_t saved_max = 0;
};

// ---- The same recovery either way ----

// Journals and faults that exercise each road of the scan, the walk and the
// replay; each is recovered with the log image and through the window alone.
struct Scenario {
  const char* name;
  int bufs;  // cache entries
  std::function<void(ImageTest*)> make;
};

// Buffer 0: T1 (SB, INODE, BUF) whole, T2 started; buffer 1: T2's bitmap
// change and commit, T3 started and never committed.
void committed_and_open(ImageTest* t) {
  t->make_journal(16, 64, t->kBs);
  superblock_t sb{};
  sb.sb_InodeVersion = 0x205;
  sb.sb_FreeDinodes = 42;
  sb.sb_binodeblksize = 512;
  std::vector<uint8_t> patches;
  buf_patch(&patches, 8, {'a', 'b', 'c'});
  buf_patch(&patches, 4000, fill(96, 0x22));
  LogBuf a(L(1, 0), L(1, 0));
  a.trans(1, JTH_FLAG_START, 3)
      .op(1, JOURNAL_OP_SB, 0, t->icb.icb_sb_offs, 0, sb_image(sb))
      .op(1, JOURNAL_OP_INODE, 0, 600, 512, fill(512, 0x11))
      .op(1, JOURNAL_OP_BUF, 0, 601, 0, patches)
      .trans(1, JTH_FLAG_COMMIT, 0)
      .trans(2, JTH_FLAG_START, 1);
  t->place(a.finish(), 0);
  std::vector<uint8_t> abm;
  abm_entry(&abm, JOURNAL_ABM_SET, 0, 3, 20);
  LogBuf b(L(1, 1), L(1, 0));
  b.op(2, JOURNAL_OP_ABM, 0, 0, 0, abm)
      .trans(2, JTH_FLAG_COMMIT, 0)
      .trans(3, JTH_FLAG_START, 1)
      .op(3, JOURNAL_OP_INODE, 0, 602, 0, fill(512, 0x33));
  t->place(b.finish(), 1);
}

// A stale buffer of the previous cycle, and the newest buffer running from
// two blocks before the end of the area round to its start.
void wrapped(ImageTest* t) {
  t->make_journal(16, 8, t->kBs);
  LogBuf stale(L(1, 2), L(1, 2));
  stale.trans(50, JTH_FLAG_START, 1).op(50, JOURNAL_OP_INODE, 0, 610, 0, fill(512, 0x66))
      .trans(50, JTH_FLAG_COMMIT, 0);
  t->place(stale.finish(), 2);
  LogBuf w(L(2, 6), L(2, 6));
  w.trans(60, JTH_FLAG_START, 4);
  for (int i = 0; i < 4; ++i) {
    std::vector<uint8_t> p;
    buf_patch(&p, 0, fill(3000, uint8_t(0x70 + i)));
    w.op(60, JOURNAL_OP_BUF, 0, 630 + i, 0, p);
  }
  w.trans(60, JTH_FLAG_COMMIT, 0);
  t->place(w.finish(), 6);
}

// A buffer whose checksum is broken, a good one behind it and, at the head,
// one whose trailer never reached the disk.
void damaged_and_torn(ImageTest* t) {
  t->make_journal(16, 64, t->kBs);
  LogBuf a(L(1, 0), L(1, 0));
  a.trans(1, JTH_FLAG_START, 1).op(1, JOURNAL_OP_INODE, 0, 640, 0, fill(512, 0x41))
      .trans(1, JTH_FLAG_COMMIT, 0);
  t->place(a.finish(), 0);
  LogBuf x(L(1, 1), L(1, 0));
  x.trans(2, JTH_FLAG_START, 1).op(2, JOURNAL_OP_BUF, 0, 641, 0, fill(3 * t->kBs, 0))
      .trans(2, JTH_FLAG_COMMIT, 0);
  auto bad = x.finish();
  bad[100] ^= 0xFF;
  t->place(bad, 1);
  LogBuf c(L(1, 5), L(1, 0));
  c.trans(3, JTH_FLAG_START, 1).op(3, JOURNAL_OP_INODE, 0, 642, 0, fill(512, 0x43))
      .trans(3, JTH_FLAG_COMMIT, 0);
  t->place(c.finish(), 5);
  LogBuf d(L(1, 6), L(1, 0));
  d.trans(4, JTH_FLAG_START, 1).op(4, JOURNAL_OP_INODE, 0, 643, 0, fill(512, 0x44))
      .trans(4, JTH_FLAG_COMMIT, 0);
  auto torn = d.finish();
  std::fill(torn.end() - 32, torn.end(), 0);
  t->place(torn, 6);
}

// An area larger than the window, with a transaction that starts at its
// beginning and ends 6 MiB in.
constexpr uint32_t kFar = 1536;
void far_apart(ImageTest* t) {
  t->make_journal(16, 2048, t->kBs);
  LogBuf a(L(1, 0), L(1, 0));
  a.trans(1, JTH_FLAG_START, 2).op(1, JOURNAL_OP_INODE, 0, 660, 0, fill(512, 0x11));
  t->place(a.finish(), 0);
  LogBuf b(L(1, kFar), L(1, 0));
  b.op(1, JOURNAL_OP_INODE, 0, 661, 1024, fill(512, 0x22)).trans(1, JTH_FLAG_COMMIT, 0);
  t->place(b.finish(), kFar);
}

// T1 writes over the journal block that holds T3's operation and, through
// a one-entry cache, reaches the device before T3 is replayed.
void replay_over_the_log(ImageTest* t) {
  t->make_journal(16, 2048, t->kBs);
  const uint64_t far_blk = t->jbase + kFar;
  LogBuf a(L(1, 0), L(1, 0));
  a.trans(1, JTH_FLAG_START, 1)
      .op(1, JOURNAL_OP_INODE, 1, far_blk, 0, fill(t->kBs, 0xEE))
      .trans(1, JTH_FLAG_COMMIT, 0)
      .trans(2, JTH_FLAG_START, 1)
      .op(2, JOURNAL_OP_INODE, 0, 650, 0, fill(512, 0x44))
      .trans(2, JTH_FLAG_COMMIT, 0)
      .trans(3, JTH_FLAG_START, 1);
  t->place(a.finish(), 0);
  LogBuf b(L(1, kFar), L(1, 0));
  b.op(3, JOURNAL_OP_INODE, 0, 651, 0, fill(512, 0x5A)).trans(3, JTH_FLAG_COMMIT, 0);
  t->place(b.finish(), kFar);
}

const Scenario kScenarios[] = {
    {"committed and open transactions", 4, committed_and_open},
    {"a buffer wrapping round the area", 4, wrapped},
    {"a damaged buffer and a torn head", 4, damaged_and_torn},
    {"an area larger than the window", 4, far_apart},
    {"a replay that writes over the log", 1, replay_over_the_log},
    {"the area unreadable near its start",
     4,
     [](ImageTest* t) {
       far_apart(t);
       t->disk.read_fault = {1, t->area_byte(10), t->area_byte(11), -1};
     }},
    {"the area unreadable in its middle",
     4,
     [](ImageTest* t) {
       far_apart(t);
       t->disk.read_fault = {1, t->area_byte(1500), t->area_byte(1501), -1};
     }},
    {"a replayed block unreadable",
     4,
     [](ImageTest* t) {
       committed_and_open(t);
       t->disk.read_fault = {0, 601 * uint64_t(t->kBs), 602 * uint64_t(t->kBs), -1};
     }},
};

TEST_F(ImageTest, ImageAndWindowRecoverAlike) {
  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(s.name);
    s.make(this);
    const Outcome image = recover_once(JRN_IMAGE_MAX, s.bufs);
    const Outcome window = recover_once(0, s.bufs);
    EXPECT_EQ(image.rc, window.rc);
    EXPECT_EQ(image.next, window.next);
    EXPECT_EQ(image.msgs, window.msgs);
    EXPECT_EQ(image.events, window.events);
    EXPECT_TRUE(image.meta == window.meta) << "metadata device";
    EXPECT_TRUE(image.jrn == window.jrn) << "journal device";
    disk.read_fault = {};
  }
}

// A read of the area that falls short for good ends the recovery as the
// window's reads report it, wherever the read-ahead met it first.
TEST_F(ImageTest, AShortReadOfTheAreaGivesTheWindowsMessages) {
  far_apart(this);
  disk.read_fault = {1, area_byte(1500), area_byte(1501), -1};
  const Outcome o = recover_once(JRN_IMAGE_MAX, 4);
  EXPECT_EQ(o.rc, -1);
  // The window moves past its first 4 MiB and its read there falls short.
  const char* const want[] = {
      "3:jrnrec_turbio: Cannot read into icjrn space! - Input/output error (2113536)",
      "4:Journal_recover: Detection of oldest log record FAILED - [Log block 0x418 read IO error!]",
      "7:Journal_recover: There were errors in the journal recovery - Invalid argument.",
  };
  ASSERT_EQ(o.msgs.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(o.msgs[i].rfind(want[i], 0), 0u) << o.msgs[i];
  ASSERT_EQ(o.events.size(), 1u);
  EXPECT_NE(o.events[0].find("Journal error: Journal_recover: There were errors"), std::string::npos);
  EXPECT_TRUE(o.meta == disk.meta) << "nothing replayed";
}

// ---- How the log is read ----

TEST_F(ImageTest, TheLogIsReadOnceInLargeReads) {
  far_apart(this);
  const Outcome o = recover_once(JRN_IMAGE_MAX, 4);
  ASSERT_EQ(o.rc, 0);
  EXPECT_EQ(meta_block(660)[0], 0) << "the disks were put back";
  EXPECT_EQ(o.meta[660 * kBs], 0x11);
  EXPECT_EQ(o.meta[661 * kBs + 1024], 0x22);
  // From the area's start to its end, each byte once, in reads of the
  // read-ahead's size.
  uint64_t at = area_byte(0);
  for (const Write& r : reads_of(o, 1)) {
    EXPECT_EQ(r.offset, at);
    EXPECT_EQ(r.length, JRN_IMAGE_READ);
    at += uint64_t(r.length);
  }
  EXPECT_EQ(at, area_byte(0) + area_bytes());
}

TEST_F(ImageTest, AboveTheCapTheLogIsReadThroughTheWindow) {
  far_apart(this);
  const Outcome o = recover_once(area_bytes() - 1, 4);
  ASSERT_EQ(o.rc, 0);
  EXPECT_EQ(o.meta[661 * kBs + 1024], 0x22);
  const std::vector<Write> r = reads_of(o, 1);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r[0].offset, area_byte(0));
  EXPECT_EQ(uint64_t(r[0].length), journal_max_buf() + uint64_t(JRN_TURBIO_STEP)) << "the window";
  uint64_t total = 0;
  for (const Write& w : r) total += uint64_t(w.length);
  EXPECT_GT(total, area_bytes()) << "the window's passes read the log more than once";
}

// A read-ahead that falls short once is not an error of the recovery: the
// window reads the log again and the recovery completes.
TEST_F(ImageTest, AReadAheadThatFallsShortGivesWayToTheWindow) {
  far_apart(this);
  disk.read_fault = {1, area_byte(1000), area_byte(1001), 1};
  const Outcome o = recover_once(JRN_IMAGE_MAX, 4);
  ASSERT_EQ(o.rc, 0);
  EXPECT_TRUE(o.msgs.empty()) << o.msgs.front();
  EXPECT_EQ(o.meta[660 * kBs], 0x11);
  EXPECT_EQ(o.meta[661 * kBs + 1024], 0x22);
  const std::vector<Write> r = reads_of(o, 1);
  size_t window = 0;
  while (window < r.size() && r[window].length == JRN_IMAGE_READ) ++window;
  ASSERT_LT(window, r.size());
  EXPECT_EQ(r[window].offset, area_byte(0)) << "the window starts over at the area's start";
  EXPECT_EQ(uint64_t(r[window].length), journal_max_buf() + uint64_t(JRN_TURBIO_STEP));
}

// ---- The replay's blocks read ahead ----

// One transaction per block, in this order, each patching its first bytes.
void patch_each(ImageTest* t, const std::vector<uint64_t>& blocks, uint8_t value) {
  uint64_t tid = 100;
  LogBuf a(L(1, 0), L(1, 0));
  for (uint64_t blk : blocks) {
    std::vector<uint8_t> p;
    buf_patch(&p, 0, fill(16, value));
    a.trans(tid, JTH_FLAG_START, 1).op(tid, JOURNAL_OP_BUF, 0, blk, 0, p).trans(tid, JTH_FLAG_COMMIT, 0);
    ++tid;
  }
  t->place(a.finish(), 0);
}

TEST_F(ImageTest, ReplayReadsNeighbouringBlocksInOneTransfer) {
  make_journal(16, 64, kBs);
  patch_each(this, {683, 680, 687, 681, 682, 684, 686, 685}, 0x5C);
  const Outcome o = recover_once(JRN_IMAGE_MAX, 16);
  ASSERT_EQ(o.rc, 0);
  std::vector<Write> replay;
  for (const Write& r : reads_of(o, 0))
    if (r.offset >= 680 * uint64_t(kBs) && r.offset < 688 * uint64_t(kBs)) replay.push_back(r);
  ASSERT_EQ(replay.size(), 1u);
  EXPECT_EQ(replay[0].offset, 680 * uint64_t(kBs));
  EXPECT_EQ(replay[0].length, int(8 * kBs));
  for (uint64_t blk = 680; blk < 688; ++blk) EXPECT_EQ(o.meta[blk * kBs + 15], 0x5C) << blk;
}

// A block read ahead is handed out once, and never after the cache wrote
// it: what the cache reads again is what it wrote.
TEST_F(ImageTest, ABlockTheCacheWroteIsReadAgainFromTheDevice) {
  struct Case {
    const char* name;
    std::function<void(ImageTest*)> make;
    std::function<void(const Outcome&)> check;
  };
  const Case cases[] = {
      {"written back by an eviction",
       [](ImageTest* t) {
         // One entry: T2 evicts block 680 with T1's patch; T3 reads it again.
         std::vector<uint8_t> p1, p2, p3;
         buf_patch(&p1, 0, fill(100, 0x11));
         buf_patch(&p2, 0, fill(100, 0x22));
         buf_patch(&p3, 200, fill(100, 0x33));
         LogBuf a(L(1, 0), L(1, 0));
         a.trans(1, JTH_FLAG_START, 1).op(1, JOURNAL_OP_BUF, 0, 680, 0, p1).trans(1, JTH_FLAG_COMMIT, 0)
             .trans(2, JTH_FLAG_START, 1).op(2, JOURNAL_OP_BUF, 0, 681, 0, p2).trans(2, JTH_FLAG_COMMIT, 0)
             .trans(3, JTH_FLAG_START, 1).op(3, JOURNAL_OP_BUF, 0, 680, 0, p3).trans(3, JTH_FLAG_COMMIT, 0);
         t->place(a.finish(), 0);
       },
       [](const Outcome& o) {
         EXPECT_EQ(o.meta[680 * 4096 + 99], 0x11) << "T1's patch survives T3";
         EXPECT_EQ(o.meta[680 * 4096 + 299], 0x33);
         EXPECT_EQ(o.meta[681 * 4096 + 99], 0x22);
       }},
      {"written whole without a read",
       [](ImageTest* t) {
         // T1 sets a whole bitmap block (block 700, taken without reading and
         // written at the end of the operation); T2 then patches it.
         std::vector<uint8_t> abm, p;
         abm_entry(&abm, JOURNAL_ABM_SET, 0, 0, 4096 * 8 - 1);
         buf_patch(&p, 0, fill(4, 0x00));
         LogBuf a(L(1, 0), L(1, 0));
         a.trans(1, JTH_FLAG_START, 1).op(1, JOURNAL_OP_ABM, 0, 0, 0, abm).trans(1, JTH_FLAG_COMMIT, 0)
             .trans(2, JTH_FLAG_START, 1).op(2, JOURNAL_OP_BUF, 0, 700, 0, p).trans(2, JTH_FLAG_COMMIT, 0);
         t->place(a.finish(), 0);
       },
       [](const Outcome& o) {
         EXPECT_EQ(o.meta[700 * 4096 + 3], 0x00);
         EXPECT_EQ(o.meta[700 * 4096 + 4], 0xFF) << "the bitmap's bits survive T2";
         EXPECT_EQ(o.meta[700 * 4096 + 4095], 0xFF);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_journal(16, 64, kBs);
    c.make(this);
    const Outcome o = recover_once(JRN_IMAGE_MAX, 1);
    ASSERT_EQ(o.rc, 0) << o.msgs.front();
    c.check(o);
  }
}

TEST_F(ImageTest, AReadAheadThatFallsShortLeavesEachBlockToItsOwnRead) {
  make_journal(16, 64, kBs);
  patch_each(this, {680, 681, 682, 683}, 0x6D);
  disk.read_fault = {0, 680 * uint64_t(kBs), 684 * uint64_t(kBs), 1};
  const Outcome o = recover_once(JRN_IMAGE_MAX, 16);
  ASSERT_EQ(o.rc, 0);
  EXPECT_TRUE(o.msgs.empty()) << o.msgs.front();
  for (uint64_t blk = 680; blk < 684; ++blk) EXPECT_EQ(o.meta[blk * kBs + 15], 0x6D) << blk;
  int singles = 0;
  for (const Write& r : reads_of(o, 0))
    if (r.offset >= 680 * uint64_t(kBs) && r.offset < 684 * uint64_t(kBs) && r.length == int(kBs))
      ++singles;
  EXPECT_EQ(singles, 4);
}

}  // namespace
