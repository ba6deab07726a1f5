// What a start of the restore journal leaves in the completed files when
// the folder holds more than the files of one clean life: files of an
// earlier epoch of the file system, the leftovers of many dead starts, the
// open file of another live process, a file damaged in its tail, a stray
// file with a large number. The completed files are read here by their
// record layout alone (big-endian item headers, the cookie first in every
// record), not through the restore journal's own reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <list>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "metadata/journal/jrn_recover.h"
#include "metadata/restorejournal/restorejournal.h"
#include "metadata/restorejournal/rj_int.h"
#include "rj_fixture.h"

namespace {

namespace fs = std::filesystem;

uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

// One item of a file as its bytes say.
struct item_t {
  uint32_t type;
  uint64_t lsn;
  uint64_t cookie;  // the first u64 of its record
  uint8_t fill;     // inode records: the first byte of the image
};
struct file_t {
  std::string name;
  uint32_t number = 0;  // from the name
  uint32_t seqno = 0;   // from the header
  uint64_t epoch = 0;
  std::vector<item_t> items;
  bool whole = true;  // the items end where the file ends
};

class RjStartFaults : public rjt::RjFixture {
 protected:
  static constexpr uint64_t kOtherEpoch = 0x0BADCAFE00000001ull;

  std::vector<uint8_t> inode_item(uint64_t lsn, uint64_t cookie, uint8_t fill) {
    std::vector<uint8_t> b(RJ_ITEM_HDR_SIZE + RJ_INODE_REC_HDR + binodeblksize, 0);
    rj_item_t h{RJ_ITEM_MAGIC, RJ_CHILD_INODE, lsn, uint32_t(b.size() - RJ_ITEM_HDR_SIZE),
                RJ_ITEM_MAGIC2};
    rj_item_hdr_encode(&h, b.data());
    std::vector<uint8_t> image(binodeblksize, fill);
    rj_encode_inode_rec(b.data() + RJ_ITEM_HDR_SIZE, cookie, 0, image.data(), binodeblksize);
    return b;
  }
  static std::vector<uint8_t> setattr_item(uint64_t lsn, uint64_t cookie) {
    std::vector<uint8_t> b(RJ_ITEM_HDR_SIZE + 8);
    rj_item_t h{RJ_ITEM_MAGIC, RJ_SETATTR, lsn, 8, RJ_ITEM_MAGIC2};
    rj_item_hdr_encode(&h, b.data());
    rj_encode_cookie_rec(b.data() + RJ_ITEM_HDR_SIZE, cookie);
    return b;
  }

  // A completed file as an earlier life left it.
  void write_completed(uint32_t seq, uint64_t epoch, const std::vector<std::vector<uint8_t>>& items) {
    fs::create_directories(dir_);
    rj_header_t h;
    RJ_fill_header(7, seq, epoch, &h);
    std::vector<uint8_t> b(RJ_HEADER_SIZE);
    rj_header_encode(&h, b.data());
    for (auto& i : items) b.insert(b.end(), i.begin(), i.end());
    char p[RJ_PATH_SIZE];
    ASSERT_EQ(rj_completed_name(seq, p), 0);
    spit(p, b);
  }

  // A transaction that recovery hands to the replay: the INODE operation of
  // the cookie's inode (its image filled with fill) and a DR operation with
  // a setattr item.
  void replay_setattr(uint64_t lsn, uint64_t cookie, uint8_t fill) {
    images_.emplace_back(binodeblksize, fill);
    inode_location_t loc = inode_locate(cookie);
    std::vector<uint8_t> item = setattr_item(0, cookie);
    payloads_.push_back(item);
    rj_jop_t ops[2] = {
        {RJ_JOP_INODE, loc.sg, loc.fs_block, loc.byte_offset, binodeblksize, images_.back().data()},
        {RJ_JOP_DR, 0, 0, 0, uint32_t(payloads_.back().size()), payloads_.back().data()}};
    rj_jtrans_t t{lsn, ops, 2};
    rj_replay_dr(&ops[1], &t);
    rj_replay_trans_end();
  }

  // The mount's part: the superblock lock held for write.
  static void start() {
    rdwrlk_wlock(&sb_lock);
    RJ_start();
    rdwrlk_wunlock(&sb_lock);
  }
  // A process that dies: its files stay as they are, its memory is gone.
  static void die() {
    rj_reset_for_test();
    rjt::install_hooks();
    RestoreJournal = 1;
  }

  // A transaction of the running restore journal: a setattr with its
  // inode record, committed at lsn.
  void commit_setattr(uint64_t lsn, uint64_t cookie, uint8_t fill) {
    rjt::fake_trans t;
    t.lsn = lsn;
    idinode_t before{};
    before.idi_marker_st = 0x4E6F;
    before.idi_marker_en = 0x4465;
    t.before[cookie] = before;
    idinode_t after = before;
    after.idi_size = fill;
    ASSERT_EQ(RestoreJournalInodeOp(rjt::tp_of(&t), RJ_SETATTR, RJ_CHILD_INODE, cookie, &after), 0);
    RestoreJournalCommit(rjt::tp_of(&t));
  }

  std::vector<file_t> files() {
    std::vector<file_t> out;
    const std::regex pat("restore_journal-fsone\\.(\\d{6,10})(\\.completed)?");
    for (auto& e : fs::directory_iterator(dir_)) {
      std::smatch m;
      const std::string name = e.path().filename().string();
      if (!std::regex_match(name, m, pat) || !e.is_regular_file()) continue;
      file_t f;
      f.name = name;
      f.number = uint32_t(std::stoull(m[1]));
      std::vector<uint8_t> b = slurp(e.path().string());
      if (b.size() < RJ_HEADER_SIZE) {
        f.whole = false;
        out.push_back(f);
        continue;
      }
      f.seqno = be32(&b[8]);
      f.epoch = be64(&b[272]);
      size_t off = RJ_HEADER_SIZE;
      while (off + RJ_ITEM_HDR_SIZE <= b.size()) {
        const uint8_t* p = &b[off];
        uint32_t len = be32(p + 16);
        if (be32(p) != RJ_ITEM_MAGIC || be32(p + 20) != RJ_ITEM_MAGIC2 ||
            off + RJ_ITEM_HDR_SIZE + len > b.size() || len < 8)
          break;
        item_t it{be32(p + 4), be64(p + 8), be64(p + 24), 0};
        if (it.type < 10 && len >= RJ_INODE_REC_HDR + 1) it.fill = p[24 + RJ_INODE_REC_HDR];
        f.items.push_back(it);
        off += RJ_ITEM_HDR_SIZE + len;
      }
      f.whole = off == b.size();
      out.push_back(f);
    }
    return out;
  }
  // Setattr operations at lsn in the completed files of this epoch.
  int setattrs_at(uint64_t lsn) {
    int n = 0;
    for (const file_t& f : files())
      if (f.name.find(".completed") != std::string::npos && f.epoch == icSB->sb_Epoch)
        for (const item_t& i : f.items) n += i.type == RJ_SETATTR && i.lsn == lsn;
    return n;
  }

  std::list<std::vector<uint8_t>> images_, payloads_;
};

// A file system made again under the same name keeps its restore-journal
// folder: the completed files of the earlier epoch are only read. A
// transaction of the new epoch that recovery replays is written once, even
// when an earlier epoch's file holds an operation of the same bytes at the
// same LSN (a new journal counts its LSNs from the start again).
TEST_F(RjStartFaults, ACompletedFileOfAnEarlierEpochHidesNoReplayedTransaction) {
  const uint64_t lsn = 0x100000002ull, cookie = 0x2001;
  write_completed(2, kOtherEpoch, {setattr_item(lsn, cookie), inode_item(lsn, cookie, 0x0A)});
  RJ_Init();
  ASSERT_GE(RestoreJournalFd, 0);
  replay_setattr(lsn, cookie, 0x0B);
  jrnrec_replay_sync_hook();
  start();
  ASSERT_TRUE(RJ_enabled());
  EXPECT_EQ(setattrs_at(lsn), 1) << "the acknowledged transaction of this epoch";
}

// Starts that die after recovery and before the take-over, one after the
// other (a start that crashes, restarted by its service manager): each
// leaves its temporary file. Once the cause is gone, the next start takes
// them all over, and the transactions the first of them replayed (recovery
// truncated the metadata journal behind them) reach the completed files.
TEST_F(RjStartFaults, ManyDeadStartsInARowDoNotSwitchTheRestoreJournalOffForGood) {
  const uint64_t lsns[3] = {0x100000002ull, 0x100000003ull, 0x100000004ull};
  RJ_Init();
  ASSERT_GE(RestoreJournalFd, 0);
  for (int i = 0; i < 3; ++i) replay_setattr(lsns[i], 0x3001 + i, uint8_t(i + 1));
  jrnrec_replay_sync_hook();
  die();
  for (int dead = 0; dead < 70; ++dead) {
    RJ_Init();
    jrnrec_replay_sync_hook();  // nothing left to replay
    die();
  }
  rjt::clear_captured();
  RJ_Init();
  jrnrec_replay_sync_hook();
  start();
  EXPECT_TRUE(RJ_enabled()) << (rjt::events().empty() ? "" : rjt::events().back());
  for (uint64_t lsn : lsns) EXPECT_EQ(setattrs_at(lsn), 1) << std::hex << lsn;
}

// Two processes start on one folder: the second start must not take over,
// complete or remove the file the first one still has open and writes.
TEST_F(RjStartFaults, AStartLeavesTheOpenFileOfAnotherLiveProcessAlone) {
  int up[2], down[2];
  ASSERT_EQ(pipe(up), 0);
  ASSERT_EQ(pipe(down), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The first process: started, one transaction committed and synced
    // (the metadata journal may let it go), still running.
    RJ_Init();
    start();
    commit_setattr(0x100000010ull, 0x4001, 1);
    RestoreJournalCheckTail(0x100000011ull);
    char c = RJ_enabled() ? '1' : '0';
    if (write(up[1], &c, 1) != 1) _exit(2);
    if (read(down[0], &c, 1) < 0) _exit(2);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(up[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  std::string open_file;
  for (const file_t& f : files())
    if (f.name.find(".completed") == std::string::npos) open_file = dir_ + "/" + f.name;
  ASSERT_FALSE(open_file.empty());
  struct stat before{};
  ASSERT_EQ(stat(open_file.c_str(), &before), 0);

  RJ_Init();
  start();

  struct stat after{};
  const bool there = stat(open_file.c_str(), &after) == 0;
  c = 'x';
  EXPECT_EQ(write(down[1], &c, 1), 1);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(there) << open_file << " of the live process was taken";
  if (there) {
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
}

// A numbered file left by a start that died, damaged from outside in its
// last transaction. Read to its synced length, the damaged transaction must
// not reach a completed file as if it were whole (an operation whose inode
// record names another inode or another LSN), and the whole transaction
// before it, of another LSN, is taken.
TEST_F(RjStartFaults, ADamagedLastTransactionIsNotCompletedAsWhole) {
  struct damage {
    const char* what;
    size_t at;  // offset in the second transaction (setattr item, then its inode record)
  };
  const size_t inode_hdr = RJ_ITEM_HDR_SIZE + 8;
  const damage cases[] = {
      {"the inode record's cookie", inode_hdr + RJ_ITEM_HDR_SIZE + 7},
      {"the inode item's LSN", inode_hdr + 8 + 7},
      {"the operation's cookie", RJ_ITEM_HDR_SIZE + 7},
      {"the inode item's magic", inode_hdr},
  };
  const uint64_t lsn_a = 0x100000010ull, lsn_b = 0x100000011ull;
  const uint64_t cookie_a = 0x5001, cookie_b = 0x5002;
  for (const damage& d : cases) {
    SCOPED_TRACE(d.what);
    die();
    fs::remove_all(dir_);
    RJ_Init();
    start();
    commit_setattr(lsn_a, cookie_a, 1);
    commit_setattr(lsn_b, cookie_b, 2);
    RestoreJournalCheckTail(lsn_b + 1);  // both synced
    std::string path;
    for (const file_t& f : files())
      if (f.name.find(".completed") == std::string::npos) path = dir_ + "/" + f.name;
    ASSERT_FALSE(path.empty());
    die();

    std::vector<uint8_t> b = slurp(path);
    const size_t second = RJ_HEADER_SIZE + RJ_ITEM_HDR_SIZE + 8 + RJ_ITEM_HDR_SIZE +
                          RJ_INODE_REC_HDR + binodeblksize;
    ASSERT_EQ(b.size(), 2 * (second - RJ_HEADER_SIZE) + RJ_HEADER_SIZE);
    b[second + d.at] ^= 0x40;
    spit(path, b);

    RJ_Init();
    start();
    EXPECT_EQ(setattrs_at(lsn_a), 1) << "the whole transaction before the damage";
    for (const file_t& f : files()) {
      if (f.name.find(".completed") == std::string::npos) continue;
      for (size_t k = 0; k < f.items.size(); ++k) {
        const item_t& op = f.items[k];
        if (op.type != RJ_SETATTR) continue;
        ASSERT_LT(k + 1, f.items.size()) << f.name << ": an operation without its inode record";
        const item_t& rec = f.items[k + 1];
        EXPECT_EQ(rec.type, uint32_t{RJ_CHILD_INODE}) << f.name;
        EXPECT_EQ(rec.cookie, op.cookie) << f.name << ": the record names another inode";
        EXPECT_EQ(rec.lsn, op.lsn) << f.name << ": the record has another LSN";
      }
    }
  }
}

// A stray file in the folder with a number near the top of the 31 bits the
// numbers have: the start must not number a file beyond them (bit 31 of the
// superblock's word says a roll is in progress) nor give a file a header
// that names another number than its name.
TEST_F(RjStartFaults, AStrayFileWithTheHighestNumberDoesNotWrapTheNumbering) {
  fs::create_directories(dir_);
  spit(dir_ + "/restore_journal-fsone.2147483647.completed", {});
  RJ_Init();
  ASSERT_GE(RestoreJournalFd, 0);
  replay_setattr(0x100000002ull, 0x6001, 1);
  jrnrec_replay_sync_hook();
  start();
  EXPECT_EQ(icSB->sb_RJseqno & 0x80000000u, 0u) << std::hex << icSB->sb_RJseqno;
  EXPECT_EQ(icSB->sb_RJseqno, 6u) << "the numbering goes on from the superblock's";
  // The open file's header reaches the disk when it is completed.
  ASSERT_EQ(RJ_complete_file(), 0);
  for (const file_t& f : files()) {
    if (f.number != 2147483647u) {
      EXPECT_EQ(f.seqno, f.number) << f.name;
    }
  }
}

}  // namespace

// A start whose folder cannot be written: the restore journal switches off
// before recovery, which then replays and truncates transactions no file
// will hold. That is said as an error, with the LSNs it concerns, not
// passed over in silence.
TEST_F(RjStartFaults, ARecoveryWithoutTheRestoreJournalSaysWhatNoFileHolds) {
  fs::remove_all(dir_);
  spit(dir_, {1});  // a plain file where the folder should be
  RJ_Init();
  ASSERT_FALSE(RJ_enabled());
  rjt::clear_captured();
  replay_setattr(0x20, 0x3001, 1);
  replay_setattr(0x22, 0x3002, 2);
  ASSERT_NE(jrnrec_replay_done_hook, nullptr);
  jrnrec_replay_done_hook(0x23);
  EXPECT_TRUE(any_message("LSN 0x20 to 0x22")) << (rjt::messages().empty() ? "" : rjt::messages().back().second);
  ASSERT_EQ(rjt::events().size(), 1u);
  EXPECT_EQ(rjt::events()[0].rfind("SL_EVT_FS_META_BAD|", 0), 0u);
  // A restore journal switched off in the configuration replays nothing and
  // says nothing.
  fs::remove_all(dir_);
  RestoreJournal = 0;
  RJ_Init();
  EXPECT_EQ(jrnrec_replay_done_hook, nullptr);
  EXPECT_EQ(jrnrec_write_dr_hook, nullptr);
}

// The metadata journal made again within one epoch (zeroed, or re-based): it
// counts its LSNs from the start again. A transaction of the new life that
// recovery replays is written, though a completed file of the earlier life
// holds an operation of the same bytes at the same LSN; and a later start
// of the new life still finds its own transactions there only once.
TEST_F(RjStartFaults, AJournalThatCountsItsLsnsAgainHidesNoReplayedTransaction) {
  const uint64_t lsn = 0x20, later = 0x900, cookie = 0x6001;
  RJ_Init();
  jrnrec_replay_done_hook(0x20);
  start();
  commit_setattr(lsn, cookie, 1);
  commit_setattr(later, cookie + 1, 2);
  RestoreJournalCheckTail(later + 1);  // both synced
  ASSERT_EQ(RJ_complete_file(), 0);
  die();
  ASSERT_EQ(setattrs_at(lsn), 1);

  // The journal was zeroed: recovery replays what its new life holds.
  RJ_Init();
  replay_setattr(lsn, cookie, 1);
  jrnrec_replay_sync_hook();
  jrnrec_replay_done_hook(lsn + 1);
  start();
  ASSERT_TRUE(RJ_enabled());
  EXPECT_EQ(setattrs_at(lsn), 2) << "one of each life";
  commit_setattr(lsn + 1, cookie + 2, 3);
  RestoreJournalCheckTail(lsn + 2);
  die();

  // A start of the new life that replays the same transaction again (its
  // tail had not passed it) writes it no second time.
  RJ_Init();
  replay_setattr(lsn + 1, cookie + 2, 3);
  jrnrec_replay_sync_hook();
  jrnrec_replay_done_hook(lsn + 2);
  start();
  ASSERT_TRUE(RJ_enabled());
  EXPECT_EQ(setattrs_at(lsn), 2);
  EXPECT_EQ(setattrs_at(lsn + 1), 1);
}
