// Replay of restore-journal operations found by journal recovery into the
// temporary restore-journal file.
#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "metadata/journal/jrn_recover.h"
#include "metadata/restorejournal/restorejournal.h"
#include "metadata/restorejournal/rj_int.h"
#include "rj_fixture.h"

namespace {

// One item read back from the temporary file; cookie stays 0 unless the item is an inode record
// that decodes.
struct written_item {
  uint32_t type;
  uint64_t lsn;
  uint64_t cookie;  // inode records: their cookie
};

// Each test builds one transaction: add_inode puts INODE operations in ops_, add_item appends
// items to payload_, and replay() appends the DR operation that carries payload_ and replays it.
// Then written() reads back what reached the temporary file.
class RjReplay : public rjt::RjFixture {
 protected:
  void SetUp() override {
    RjFixture::SetUp();
    RJ_Init();
    ASSERT_GE(RestoreJournalFd, 0);
    // Kept so that written() and the checks on size and sync can find the file RJ_Init opened.
    temp_ = RestoreJournalFilePath;
  }

  // An INODE operation holding an image for cookie.
  void add_inode(uint64_t cookie, uint8_t fill) {
    // A std::list never moves its elements, so the data pointer stored in the operation stays
    // valid as more images are added.
    images_.emplace_back(binodeblksize, fill);
    // The operation names where the cookie's image lives (group, block, offset), which is how the
    // replay can find the image by cookie.
    inode_location_t loc = inode_locate(cookie);
    ops_.push_back({RJ_JOP_INODE, loc.sg, loc.fs_block, loc.byte_offset, binodeblksize,
                    images_.back().data()});
  }
  void add_item(uint32_t type, const std::vector<uint8_t>& data) {
    size_t at = payload_.size();
    // Items sit back to back with no padding. For example, an 8-byte item lands at 0 and the next
    // header at 32, given 24-byte headers.
    payload_.resize(at + RJ_ITEM_HDR_SIZE + data.size());
    rj_item_t h{RJ_ITEM_MAGIC, type, 0, static_cast<uint32_t>(data.size()), RJ_ITEM_MAGIC2};
    rj_item_hdr_encode(&h, payload_.data() + at);
    std::copy(data.begin(), data.end(), payload_.begin() + static_cast<long>(at + RJ_ITEM_HDR_SIZE));
  }
  static std::vector<uint8_t> link(uint64_t parent, uint64_t child, const char* name) {
    std::vector<uint8_t> b(rj_link_rec_size(static_cast<uint32_t>(strlen(name))));
    rj_encode_link_rec(b.data(), parent, child, 0, name, static_cast<uint32_t>(strlen(name)));
    return b;
  }
  void replay() {
    // Rounds up to a multiple of 8: 53 bytes become 56, and 56 stays 56.
    payload_.resize((payload_.size() + 7) & ~size_t{7}, 0);  // the DR item's padding
    rj_jop_t dr{RJ_JOP_DR, 0, 0, 0, static_cast<uint32_t>(payload_.size()), payload_.data()};
    ops_.push_back(dr);
    // Every item this transaction writes should carry this LSN, as the tests check.
    rj_jtrans_t t{0x5000000010ull, ops_.data(), ops_.size()};
    // The DR operation is the last in ops_, so the INODE operations before it are the ones the
    // replay can draw images from.
    rj_replay_dr(&ops_.back(), &t);
  }
  std::vector<written_item> written() {
    std::vector<uint8_t> b = slurp(temp_);
    std::vector<written_item> out;
    size_t off = RJ_HEADER_SIZE;
    rj_item_t h;
    const uint8_t* d;
    // Walks from just past the file header until rj_next_item stops giving whole items.
    while (rj_next_item(b.data(), b.size(), &off, &h, &d) == RJ_NEXT_ITEM) {
      written_item w{h.type, h.lsn, 0};
      rj_inode_rec_t r;
      if (rj_item_type_is_inode(h.type) && rj_decode_inode_rec(d, h.length, &r) == 0) {
        w.cookie = r.inode_cookie;
        EXPECT_EQ(r.attr_cksum, 0u);
      }
      out.push_back(w);
    }
    // If the walk stops before the end, the file holds a partial or unreadable item, and the test
    // fails here.
    EXPECT_EQ(off, b.size()) << "bytes after the last whole item";
    return out;
  }

  std::string temp_;
  std::list<std::vector<uint8_t>> images_;
  std::vector<rj_jop_t> ops_;
  std::vector<uint8_t> payload_;
};

TEST_F(RjReplay, LinkItemIsFollowedByChildAndParentRecords) {
  add_inode(0x1001, 0xC1);
  add_inode(0x1000, 0xD1);
  add_item(RJ_CREATE, link(0x1000, 0x1001, "file"));
  replay();
  auto w = written();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].type, uint32_t{RJ_CREATE});
  EXPECT_EQ(w[0].lsn, 0x5000000010ull);
  EXPECT_EQ(w[1].type, uint32_t{RJ_CHILD_INODE});
  EXPECT_EQ(w[1].cookie, 0x1001u);
  EXPECT_EQ(w[1].lsn, 0x5000000010ull);
  EXPECT_EQ(w[2].type, uint32_t{RJ_PARENT_INODE});
  EXPECT_EQ(w[2].cookie, 0x1000u);
  // The image is the INODE operation's payload.
  std::vector<uint8_t> b = slurp(temp_);
  // The offset adds the file header, a 24-byte item header, the 29-byte link record for "file",
  // the child record's 24-byte header and the 16 record bytes that come before the image.
  size_t child_image = RJ_HEADER_SIZE + 24 + 29 + 24 + 16;
  EXPECT_EQ(b[child_image], 0xC1);
  EXPECT_TRUE(RJ_enabled());
}

TEST_F(RjReplay, SecondItemWithBadMagicEndsQuietly) {
  add_inode(0x2001, 1);
  std::vector<uint8_t> c(8, 0);
  // Read big-endian, the 8 bytes give 0x2001, the cookie whose image add_inode supplied.
  c[6] = 0x20;
  c[7] = 0x01;
  add_item(RJ_SETATTR, c);
  add_item(RJ_ALLOCSPACE, c);
  // The first item is 24 + 8 = 32 bytes, so the second item's header, which starts with its magic,
  // begins here.
  payload_[32] = 0;  // the second item's magic
  replay();
  auto w = written();
  // The SETATTR item and its inode record are written. The spoiled item ends the replay without
  // switching the journal off or raising an event.
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].type, uint32_t{RJ_SETATTR});
  EXPECT_TRUE(RJ_enabled());
  EXPECT_TRUE(rjt::events().empty());
}

TEST_F(RjReplay, RenameWithinOneDirectoryHasNoParentRecord) {
  add_inode(0x3001, 1);  // renamed object
  add_inode(0x3002, 2);  // object that had the new name
  add_inode(0x3000, 3);  // the directory
  std::vector<uint8_t> r(rj_rename_rec_size(3, 3));
  rj_encode_rename_rec(r.data(), 0x3000, 0x3000, 0x3001, 0x3002, "old", 3, "new", 3);
  add_item(RJ_RENAME, r);
  replay();
  auto w = written();
  // The rename item, then the renamed object, the object that lost the name, and the directory.
  // The directory appears once because old and new parent are the same.
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[1].type, uint32_t{RJ_PREVCHILD_INODE});
  EXPECT_EQ(w[1].cookie, 0x3001u);
  EXPECT_EQ(w[2].type, uint32_t{RJ_CHILD_INODE});
  EXPECT_EQ(w[2].cookie, 0x3002u);
  EXPECT_EQ(w[3].type, uint32_t{RJ_PREVPARENT_INODE});
}

TEST_F(RjReplay, RenameToAnotherDirectoryWritesBothParents) {
  add_inode(0x3001, 1);
  add_inode(0x3000, 3);
  add_inode(0x4000, 4);
  std::vector<uint8_t> r(rj_rename_rec_size(1, 1));
  rj_encode_rename_rec(r.data(), 0x3000, 0x4000, 0x3001, 0, "a", 1, "b", 1);
  add_item(RJ_RENAME, r);
  replay();
  auto w = written();
  // The new child cookie is 0, so there is no CHILD record. Instead each directory gets its own
  // record.
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[1].type, uint32_t{RJ_PREVCHILD_INODE});
  EXPECT_EQ(w[2].type, uint32_t{RJ_PREVPARENT_INODE});
  EXPECT_EQ(w[3].type, uint32_t{RJ_PARENT_INODE});
  EXPECT_EQ(w[3].cookie, 0x4000u);
}

TEST_F(RjReplay, MissingParentImageSwitchesOffAndWritesNothing) {
  add_inode(0x1001, 1);
  add_item(RJ_CREATE, link(0x1000, 0x1001, "x"));
  add_item(RJ_CREATE, link(0x1000, 0x1001, "y"));
  replay();
  // Nothing is written, not even the first item, and the two items that lack the image give a
  // single event.
  EXPECT_TRUE(written().empty());
  EXPECT_FALSE(RJ_enabled());
  EXPECT_TRUE(any_message("Missing inode 0x1000"));
  ASSERT_EQ(rjt::events().size(), 1u);
}

// The replay stops inside a transaction (an inode image missing from its
// second operation, or the disk full): the transactions replayed whole
// before it stay in the temporary file, synced; the part of the stopped one
// goes, so that no transaction is left cut.
TEST_F(RjReplay, AStoppedReplayKeepsOnlyWholeTransactions) {
  // A nonzero stamp shows the file RJ_Init opened is a temporary file with a stamp.
  const uint64_t stamp = rj_temp_stamp(temp_.c_str());
  ASSERT_NE(stamp, 0u);
  add_inode(0x1001, 1);
  add_inode(0x1000, 2);
  add_item(RJ_CREATE, link(0x1000, 0x1001, "a"));
  replay();
  // Ends the first transaction, so it counts as whole when the second one stops.
  rj_replay_trans_end();
  const std::vector<written_item> first = written();
  ASSERT_EQ(first.size(), 3u);
  const uint64_t whole = slurp(temp_).size();

  ops_.clear();
  payload_.clear();
  add_inode(0x2001, 3);
  add_item(RJ_CREATE, link(0x1000, 0x2001, "b"));  // its directory's image is there...
  add_inode(0x1000, 4);
  // Directory 0x3000 has no image, so the replay stops part way through this transaction, after
  // the "b" item could already be written.
  add_item(RJ_CREATE, link(0x3000, 0x2001, "c"));  // ...this one's is not
  // Static so that the captureless lambda can reach it.
  static std::vector<std::string> synced;
  synced.clear();
  rj_step_hook = [](int step, const char* path, const char*, int) {
    if (step == RJ_STEP_SYNC) synced.push_back(path);
  };
  replay();
  rj_step_hook = nullptr;
  EXPECT_FALSE(RJ_enabled());
  // The file is cut back to the length after the first transaction, and that cut is synced exactly
  // once.
  EXPECT_EQ(slurp(temp_).size(), whole);
  EXPECT_EQ(synced, std::vector<std::string>{temp_});
}

TEST_F(RjReplay, WopenCreateIsPassedOver) {
  add_inode(0x6000, 1);
  std::vector<uint8_t> m(RJ_META_REC_SIZE);
  rj_encode_meta_rec(m.data(), 0x6000, RJ_WOPEN_CREATE);
  add_item(RJ_WOPEN_CREATE, m);
  rj_encode_meta_rec(m.data(), 0x6000, RJ_QUOTA_CREATE);
  add_item(RJ_QUOTA_CREATE, m);
  replay();
  auto w = written();
  ASSERT_EQ(w.size(), 2u);
  // The WOPEN_CREATE item is skipped. Only QUOTA_CREATE and its inode record are written.
  EXPECT_EQ(w[0].type, uint32_t{RJ_QUOTA_CREATE});
  EXPECT_EQ(w[1].type, uint32_t{RJ_QUOTA_INODE});
}

TEST_F(RjReplay, LengthsThatDoNotFitThePayloadEndTheReplay) {
  struct row {
    const char* what;
    void (*spoil)(std::vector<uint8_t>&);
  };
  const row rows[] = {
      {"length past the payload", [](std::vector<uint8_t>& p) { p[16] = 0x10; }},
      {"magic2", [](std::vector<uint8_t>& p) { p[23] = 0; }},
      {"record length", [](std::vector<uint8_t>& p) { p[24 + 19] = 200; }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // The previous row switched the journal off, so it is switched back on for this row.
    RestoreJournal = 1;
    ops_.clear();
    payload_.clear();
    add_inode(0x1001, 1);
    add_inode(0x1000, 1);
    add_item(RJ_CREATE, link(0x1000, 0x1001, "file"));
    r.spoil(payload_);
    off_t before = lseek(RestoreJournalFd, 0, SEEK_END);
    replay();
    // A rejected payload must leave the file at exactly its earlier length.
    EXPECT_EQ(lseek(RestoreJournalFd, 0, SEEK_END), before);
    EXPECT_FALSE(RJ_enabled());
    EXPECT_TRUE(any_message("Corrupt restore journal entry, can't replay."));
  }
}

TEST_F(RjReplay, RecoveryListsReachTheReplay) {
  // The recovery's own records, as jrn_recover keeps them.
  std::vector<uint8_t> img(binodeblksize, 0xAB);
  std::vector<uint8_t> c(8, 0);
  c[6] = 0x10;
  c[7] = 0x01;
  add_item(RJ_SETATTR, c);
  inode_location_t loc = inode_locate(0x1001);
  // Before the image, an INODE operation at its place too short to hold one.
  std::vector<uint8_t> cut(binodeblksize / 2, 0xCD);
  // The lists are linked by hand as jrn_recover keeps them: short_ino, then ino, then dr, with dr
  // as the tail.
  jrnrec_op_t dr{}, ino{}, short_ino{};
  short_ino.jro_type = RJ_JOP_INODE;
  short_ino.jro_sg = loc.sg;
  short_ino.jro_physblk = loc.fs_block;
  short_ino.jro_offset = loc.byte_offset;
  short_ino.jro_len = static_cast<uint32_t>(cut.size());
  short_ino.jro_data = cut.data();
  short_ino.jro_next = &ino;
  ino.jro_type = RJ_JOP_INODE;
  ino.jro_sg = loc.sg;
  ino.jro_physblk = loc.fs_block;
  ino.jro_offset = loc.byte_offset;
  ino.jro_len = binodeblksize;
  ino.jro_data = img.data();
  dr.jro_type = RJ_JOP_DR;
  dr.jro_len = static_cast<uint32_t>(payload_.size());
  dr.jro_data = payload_.data();
  ino.jro_next = &dr;
  jrnrec_trans_t t{};
  t.jrt_lsn = 0x77;
  t.jrt_ops_head = &short_ino;
  t.jrt_ops_tail = &dr;
  EXPECT_EQ(rj_write_dr_hook(&dr, &t), 0);
  auto w = written();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[1].cookie, 0x1001u);
  // The item LSN comes from the transaction's jrt_lsn.
  EXPECT_EQ(w[1].lsn, 0x77u);
  std::vector<uint8_t> out(binodeblksize);
  // Through the view the replay kept for the transaction, and without it.
  for (bool kept : {true, false}) {
    SCOPED_TRACE(kept);
    EXPECT_EQ(t.jrt_dr_view != nullptr, kept);
    // Returns 0 and the full image, not the half-length one placed before it. A cookie with no
    // INODE operation returns 2.
    EXPECT_EQ(jrnrec_find_inode(0x1001, &t, out.data()), 0);
    EXPECT_EQ(out, img);
    EXPECT_EQ(jrnrec_find_inode(0x1002, &t, out.data()), 2);
    // After release on the first pass, the second pass checks the lookup without the kept view.
    jrnrec_dr_view_release(&t);
  }
}

}  // namespace
