// Restore-journal format: golden header and item bytes, record codecs and
// their refusals, the item walker, item sizes and the transaction-side
// builders.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "metadata/restorejournal/restorejournal.h"
#include "rj_fixture.h"

using rjt::fake_trans;
using rjt::tp_of;
using rjt::types_of;

namespace {

// Reads four bytes at off as a big-endian number, so the layout checks below do not rely on the
// codec's own decoders; bytes 00 00 00 2A at off give 42.
uint32_t be32(const uint8_t* b, size_t off) {
  return (uint32_t{b[off]} << 24) | (uint32_t{b[off + 1]} << 16) | (uint32_t{b[off + 2]} << 8) |
         b[off + 3];
}
// The high word comes first: be32 at off is shifted up 32 bits and be32 at off + 4 fills the low
// half.
uint64_t be64(const uint8_t* b, size_t off) { return (uint64_t{be32(b, off)} << 32) | be32(b, off + 4); }

TEST(RjFormat, HeaderGoldenBytesAndRoundTrip) {
  rj_header_t h{};
  h.rjh_magic = RJ_HEADER_MAGIC;
  h.rjh_dump_seqno = 0x01020304;
  h.rjh_seqno = 42;
  h.rjh_flags = RJH_FLAG_FROM_TEMP;
  strcpy(h.rjh_fsname, "fs123");
  h.rjh_epoch = 0xA1A2A3A4A5A6A7A8ull;
  strcpy(h.rjh_ctime, "Thu Jan  1 00:00:00 1970\n");
  h.rjh_major = 3;
  h.rjh_minor = 1;
  uint8_t b[RJ_HEADER_SIZE];
  // Pre-filling with 0xEE makes any byte the encoder skips show up as 0xEE instead of passing as a
  // zero.
  memset(b, 0xEE, sizeof b);
  rj_header_encode(&h, b);
  // Expected start of the encoding: magic, dump_seqno 0x01020304, seqno 42 as 0x2A at byte 8, the
  // flags word at 12, then the file system name from byte 16 with its terminator.
  const uint8_t head[] = {0xC0, 0x01, 0xF0, 0x01, 0x01, 0x02, 0x03, 0x04,
                          0x00, 0x00, 0x00, 0x2A, 0x00, 0x00, 0x00, 0x01, 'f', 's', '1', '2', '3', 0};
  EXPECT_EQ(memcmp(b, head, sizeof head), 0);
  // The byte just before the epoch at 272 must be zero, so the name field is padded with zeros to
  // its end.
  EXPECT_EQ(b[271], 0);
  const uint8_t epoch[] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
  EXPECT_EQ(memcmp(b + 272, epoch, 8), 0);
  // ASSERT inside the loop stops at the first stray byte and reports its offset, instead of
  // flooding the output with one failure per byte.
  for (size_t i = 280; i < 1304; ++i) ASSERT_EQ(b[i], 0) << i;  // rj_text unused: all zero
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 1304)), "Thu Jan  1 00:00:00 1970\n");
  EXPECT_EQ(be32(b, 1336), 3u);
  EXPECT_EQ(be32(b, 1340), 1u);

  rj_header_t back;
  rj_header_decode(b, &back);
  // The comparison covers every byte of the struct, so decode has to rebuild each field exactly as
  // it was set.
  EXPECT_EQ(memcmp(&back, &h, sizeof h), 0);

  // Text fields without a terminator come back cut, never unterminated.
  memset(b + RJH_FSNAME_OFF, 'x', RJH_FSNAME_SIZE);
  rj_header_decode(b, &back);
  // With all RJH_FSNAME_SIZE bytes set to 'x', decode keeps RJH_FSNAME_SIZE - 1 of them and puts
  // the terminator in the last byte.
  EXPECT_EQ(strlen(back.rjh_fsname), RJH_FSNAME_SIZE - 1);
}

TEST(RjFormat, ItemHeaderGoldenBytes) {
  rj_item_t h{RJ_ITEM_MAGIC, RJ_RENAME, 0x0000000500000010ull, 74, RJ_ITEM_MAGIC2};
  uint8_t b[RJ_ITEM_HDR_SIZE];
  rj_item_hdr_encode(&h, b);
  // The 24 header bytes are magic, type (13 here), the LSN split into high word 5 and low word
  // 0x10, the record length 74, then the second magic.
  const uint8_t want[] = {0xFE, 0xED, 0xFA, 0xCE, 0, 0, 0, 13, 0, 0, 0, 5, 0, 0, 0, 0x10,
                          0,    0,    0,    74,   0xBA, 0xAD, 0xF0, 0x0D};
  EXPECT_EQ(memcmp(b, want, sizeof want), 0);
  rj_item_t back;
  rj_item_hdr_decode(b, &back);
  EXPECT_EQ(back.lsn, h.lsn);
  EXPECT_EQ(back.length, 74u);
}

TEST(RjFormat, RecordsRoundTripAndGoldenLayout) {
  uint8_t b[512];
  rj_encode_link_rec(b, 0x10, 0x20, 7, "name", 4);
  // The link record is 24 fixed bytes, then the name, then one spare byte: 24 + 4 + 1 = 29.
  EXPECT_EQ(rj_link_rec_size(4), 29u);
  EXPECT_EQ(be64(b, 0), 0x10u);
  EXPECT_EQ(be32(b, 16), 4u);
  EXPECT_EQ(be32(b, 20), 7u);
  EXPECT_EQ(b[28], 0);  // the spare byte
  rj_link_rec_t l;
  ASSERT_EQ(rj_decode_link_rec(b, 29, &l), 0);
  EXPECT_EQ(l.child_cookie, 0x20u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(l.name), l.name_length), "name");

  rj_encode_rename_rec(b, 1, 2, 3, 0, "old", 3, "newer", 5);
  rj_rename_rec_t r;
  ASSERT_EQ(rj_decode_rename_rec(b, rj_rename_rec_size(3, 5), &r), 0);
  EXPECT_EQ(r.to_child_cookie, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.to_name), r.to_name_length), "newer");
  // Both rename names start at byte 40 and sit next to each other with no separator; their lengths
  // in the record tell them apart.
  EXPECT_EQ(memcmp(b + 40, "oldnewer", 8), 0);

  rj_quota_src_t q{};
  q.q64[0] = 0x0102030405060708ull;
  q.q32[1] = 0xCAFEBABE;
  for (int i = 0; i < 72; ++i) q.rest[i] = static_cast<uint8_t>(i);
  rj_encode_quota_rec(b, 9, 10, &q);
  // Quota layout: q64[0] at byte 16, q32[1] at 44, and the 72 rest bytes from 48, so rest[71]
  // lands at 119.
  EXPECT_EQ(be64(b, 16), 0x0102030405060708ull);
  EXPECT_EQ(be32(b, 44), 0xCAFEBABEu);
  EXPECT_EQ(b[48 + 71], 71);
  rj_quota_rec_t qr;
  ASSERT_EQ(rj_decode_quota_rec(b, RJ_QUOTA_REC_SIZE, &qr), 0);
  EXPECT_EQ(memcmp(&qr.quota, &q, sizeof q), 0);

  rj_encode_meta_rec(b, 0x55, RJ_QUOTA_CREATE);
  rj_meta_rec_t m;
  ASSERT_EQ(rj_decode_meta_rec(b, 16, &m), 0);
  EXPECT_EQ(m.type, uint32_t{RJ_QUOTA_CREATE});

  rj_encode_iddb_rec(b, 0x66, 1, "S-1-5", 5);
  rj_iddb_rec_t d;
  ASSERT_EQ(rj_decode_iddb_rec(b, 29, &d), 0);
  EXPECT_EQ(d.strsid_length, 5u);

  rj_encode_ntsec_rec(b, 1, 2, 3, "sd", 2);
  rj_ntsec_rec_t s;
  ASSERT_EQ(rj_decode_ntsec_rec(b, 34, &s), 0);
  EXPECT_EQ(s.key, 3u);
}

TEST(RjFormat, DecodersRefuseInconsistentLengths) {
  uint8_t b[600] = {};
  struct row {
    const char* what;
    uint32_t field_off;
    uint32_t field;
    uint32_t length;
    int (*decode)(const uint8_t*, uint32_t);
  };
  auto link = [](const uint8_t* d, uint32_t n) { rj_link_rec_t r; return rj_decode_link_rec(d, n, &r); };
  auto ren = [](const uint8_t* d, uint32_t n) { rj_rename_rec_t r; return rj_decode_rename_rec(d, n, &r); };
  auto iddb = [](const uint8_t* d, uint32_t n) { rj_iddb_rec_t r; return rj_decode_iddb_rec(d, n, &r); };
  auto nts = [](const uint8_t* d, uint32_t n) { rj_ntsec_rec_t r; return rj_decode_ntsec_rec(d, n, &r); };
  auto ino = [](const uint8_t* d, uint32_t n) { rj_inode_rec_t r; return rj_decode_inode_rec(d, n, &r); };
  // Each row writes one big-endian length field into an all-zero buffer and hands the decoder a
  // total length that cannot match it. For example, "link length disagrees" names a 4-byte name,
  // which needs 29 bytes, but offers 28. "link name 256" is consistent in size yet is still
  // refused, because names must stay under 256.
  const row rows[] = {
      {"link name 0", 16, 0, 25, link},
      {"link name 256", 16, 256, 24 + 256 + 1, link},
      {"link length disagrees", 16, 4, 28, link},
      {"link shorter than fixed part", 16, 4, 10, link},
      {"rename name past the data", 32, 200, 60, ren},
      {"rename name 256", 32, 256, 40 + 256, ren},
      {"iddb sid 300", 16, 300, 24 + 300, iddb},
      {"ntsec length past the data", 24, 100, 40, nts},
      {"ntsec length huge", 24, 0xFFFFFFF0u, 32, nts},
      {"inode image not binodeblksize", 0, 0, 16 + 512, ino},
  };
  // The inode row needs an inode size other than the 512-byte image it
  // offers, whatever geometry an earlier test left behind.
  const uint32_t saved_blksize = binodeblksize;
  // binodeblksize is global state that other tests read. The test sets it here and puts it back
  // after the loop, so the inode row sees a size that differs from its 512-byte image.
  binodeblksize = 1024;
  for (const auto& r : rows) {
    memset(b, 0, sizeof b);
    b[r.field_off] = static_cast<uint8_t>(r.field >> 24);
    b[r.field_off + 1] = static_cast<uint8_t>(r.field >> 16);
    b[r.field_off + 2] = static_cast<uint8_t>(r.field >> 8);
    b[r.field_off + 3] = static_cast<uint8_t>(r.field);
    // Caps the length at the 600-byte buffer so that no decoder is handed a length past memory the
    // test owns.
    uint32_t len = r.length <= sizeof b ? r.length : static_cast<uint32_t>(sizeof b);
    EXPECT_EQ(r.decode(b, len), RJ_EBADREC) << r.what;
  }
  binodeblksize = saved_blksize;
  // A meta-create record must repeat its item's type.
  rj_encode_meta_rec(b, 1, RJ_IDDB_CREATE);
  rj_item_t h{RJ_ITEM_MAGIC, RJ_QUOTA_CREATE, 0, 16, RJ_ITEM_MAGIC2};
  EXPECT_EQ(rj_item_check(&h, b), RJ_EBADREC);
  h.type = RJ_IDDB_CREATE;
  EXPECT_EQ(rj_item_check(&h, b), 0);
}

// Builds one item: a header with LSN 1 and length equal to data.size(), followed by the data.
std::vector<uint8_t> item_bytes(uint32_t type, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out(RJ_ITEM_HDR_SIZE + data.size());
  rj_item_t h{RJ_ITEM_MAGIC, type, 1, static_cast<uint32_t>(data.size()), RJ_ITEM_MAGIC2};
  rj_item_hdr_encode(&h, out.data());
  std::copy(data.begin(), data.end(), out.begin() + RJ_ITEM_HDR_SIZE);
  return out;
}

// Each item here is a 24-byte header plus an 8-byte cookie, so the first ends at byte 32 and the
// buffer holds 64 bytes.
TEST(RjFormat, WalkerTellsTornFromCorrupt) {
  std::vector<uint8_t> cookie(8, 0);
  cookie[7] = 9;
  std::vector<uint8_t> buf = item_bytes(RJ_SETATTR, cookie);
  std::vector<uint8_t> second = item_bytes(RJ_ALLOCSPACE, cookie);
  buf.insert(buf.end(), second.begin(), second.end());

  size_t off = 0;
  rj_item_t h;
  const uint8_t* d;
  ASSERT_EQ(rj_next_item(buf.data(), buf.size(), &off, &h, &d), RJ_NEXT_ITEM);
  EXPECT_EQ(h.type, uint32_t{RJ_SETATTR});
  ASSERT_EQ(rj_next_item(buf.data(), buf.size(), &off, &h, &d), RJ_NEXT_ITEM);
  EXPECT_EQ(rj_next_item(buf.data(), buf.size(), &off, &h, &d), RJ_NEXT_END);

  // Every cut inside the second item is a torn tail; the first item stands.
  for (size_t cut = 33; cut < buf.size(); ++cut) {
    off = 32;
    EXPECT_EQ(rj_next_item(buf.data(), cut, &off, &h, &d), RJ_NEXT_TORN) << cut;
    EXPECT_EQ(off, 32u);
  }
  struct bad {
    const char* what;
    size_t at;
    uint8_t value;
  };
  // Each entry changes one byte of the second item. A wrong magic, a refused type, a length high
  // byte of 0x7F, or a record length of 7 where RJ_SETATTR carries 8 must be reported as corrupt,
  // not torn.
  const bad bads[] = {{"magic", 32 + 0, 0x00},     {"magic2", 32 + 23, 0x0E},
                      {"type 19", 32 + 7, 19},     {"type 10", 32 + 7, 10},
                      {"length huge", 32 + 16, 0x7F}, {"record length", 32 + 19, 7}};
  for (const auto& b : bads) {
    std::vector<uint8_t> c = buf;
    c[b.at] = b.value;
    off = 32;
    EXPECT_EQ(rj_next_item(c.data(), c.size(), &off, &h, &d), RJ_NEXT_CORRUPT) << b.what;
  }
}

class RjBuild : public rjt::RjFixture {};

TEST_F(RjBuild, ItemSizes) {
  // These sizes are pinned as fixed values. Type 19 ends the process, and with RestoreJournal at 0
  // every size is 0.
  EXPECT_EQ(RJ_item_size(RJ_RENAME, 10), 74u);
  EXPECT_EQ(RJ_item_size(RJ_CHILD_INODE, 0), 4136u);
  EXPECT_EQ(RJ_item_size(RJ_SETATTR, 0), 8u);
  EXPECT_EQ(RJ_item_size(RJ_QUOTA, 1), 145u);
  EXPECT_DEATH(RJ_item_size(19, 0), "Bad restore journal type");
  RestoreJournal = 0;
  EXPECT_EQ(RJ_item_size(RJ_RENAME, 10), 0u);
}

TEST_F(RjBuild, LinkNamesAtTheirLimits) {
  fake_trans t;
  std::string n255(255, 'a'), n256(256, 'b');
  RestoreJournalLinkTrans(tp_of(&t), RJ_CREATE, 3, 0x10, 0x20, n255.c_str());
  ASSERT_EQ(types_of(t.list), std::vector<uint32_t>{RJ_CREATE});
  // A 255-byte name gives item length 24 + 255 + 1 = 280. A 256-byte name and an empty name each
  // trip an assertion.
  EXPECT_EQ(rj_item_length_of(t.list.head->item), 24u + 255 + 1);
  EXPECT_DEATH(RestoreJournalLinkTrans(tp_of(&t), RJ_CREATE, 3, 0x10, 0x20, n256.c_str()),
               "child_name_length < 256");
  EXPECT_DEATH(RestoreJournalLinkTrans(tp_of(&t), RJ_CREATE, 3, 0x10, 0x20, ""),
               "child_name_length != 0");
  // A rename whose from_parent_cookie is 0 ends the process. With cookie 1 the item is appended
  // after the earlier create.
  EXPECT_DEATH(RestoreJournalRenameTrans(tp_of(&t), 0, 1, 2, 0, "a", "b"), "from_parent_cookie");
  RestoreJournalRenameTrans(tp_of(&t), 1, 1, 2, 0, "a", "b");
  EXPECT_EQ(types_of(t.list), (std::vector<uint32_t>{RJ_CREATE, RJ_RENAME}));
  rjt::free_list(&t);
}

TEST_F(RjBuild, OffTouchesNothing) {
  RestoreJournal = 0;
  fake_trans t;
  idinode_t ino{};
  // With the switch off, none of these builders allocate or link an item, so the list's head stays
  // null.
  RestoreJournalLinkTrans(tp_of(&t), RJ_CREATE, 0, 1, 2, "x");
  RestoreJournalInodeOp(tp_of(&t), RJ_SETATTR, RJ_CHILD_INODE, 5, &ino);
  RestoreJournalNTsecTrans(tp_of(&t), 1, 2, 3, 2, "sd");
  EXPECT_EQ(t.list.head, nullptr);
}

TEST_F(RjBuild, InodeOpAppendsOperationThenInode) {
  fake_trans t;
  idinode_t before{}, after{};
  after.idi_size = 4096;
  t.before[5] = before;
  RestoreJournalInodeOp(tp_of(&t), RJ_SETATTR, RJ_CHILD_INODE, 5, &after);
  ASSERT_EQ(types_of(t.list), (std::vector<uint32_t>{RJ_SETATTR, RJ_CHILD_INODE}));
  const uint8_t* rec = t.list.tail->item + RJ_ITEM_HDR_SIZE;
  // The inode record is a 16-byte fixed part followed by one on-disk inode image of binodeblksize
  // bytes.
  EXPECT_EQ(rj_item_length_of(t.list.tail->item), 16u + binodeblksize);
  rj_inode_rec_t r;
  ASSERT_EQ(rj_decode_inode_rec(rec, 16 + binodeblksize, &r), 0);
  EXPECT_EQ(r.inode_cookie, 5u);
  std::vector<uint8_t> img(binodeblksize);
  idinode_to_binode(&before, img.data());
  // The checksum comes from the copy held in t.before, the inode as it was before the transaction,
  // not from the inode passed in.
  EXPECT_EQ(r.attr_cksum, inode_attr_cksum(img.data()));

  EXPECT_DEATH(RestoreJournalInodeOp(tp_of(&t), RJ_SETATTR, RJ_PARENT_INODE, 5, &after),
               "Bad combination of transaction and inode: 16:2");
  EXPECT_DEATH(RestoreJournalInodeOp(tp_of(&t), RJ_SETATTR, RJ_CHILD_INODE, 6, &after),
               "Inode not found in transaction");
  rjt::free_list(&t);
}

// An inode that holds a value the on-disk inode cannot store (an extent
// block beyond 56 bits, a link text longer than a container keeps), whether
// as it is after the transaction or in its copy from before, makes no
// record: the builder reports it, the restore journal switches itself off,
// the call returns -1, and the transaction's list is exactly as it was, so
// nothing of the change reaches the metadata journal or a file. No assertion
// stops the process.
TEST_F(RjBuild, InodeTheEncoderRefusesIsReportedAndLeavesTheListAsItWas) {
  idinode_t good{};
  idinode_t wide{};
  wide.idi_u.x.idi_ext[0] = idinode_ext_t{1, 1, 0, uint64_t{1} << 56, (uint64_t{1} << 56) + 3};
  idinode_t long_link{};
  long_link.idi_mode = IFLNK | 0777;
  memset(long_link.idi_u.idi_symlink, 'l', IDI_AREA_SIZE);
  // These two checks first confirm that the encoder refuses both inodes, so each case tests how
  // the builder reacts to a refusal.
  ASSERT_NE(idinode_to_binode(&wide, std::vector<uint8_t>(binodeblksize).data()), 0);
  ASSERT_NE(idinode_to_binode(&long_link, std::vector<uint8_t>(binodeblksize).data()), 0);

  enum Call { SETATTR, QUOTA_CREATE, DINODE, BULK };
  struct Case {
    const char* what;
    const idinode_t* before;
    const idinode_t* after;
    Call call;
  } cases[] = {
      {"set-attribute, extent beyond its field after", &good, &wide, SETATTR},
      {"set-attribute, extent beyond its field before", &wide, &good, SETATTR},
      {"quota-file create, link text too long", &good, &long_link, QUOTA_CREATE},
      {"parent inode item, copy before refused", &long_link, &good, DINODE},
      {"bulk parent records, extent beyond its field", &good, &wide, BULK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case turns the switch back on, because the case before it left the journal switched
    // off.
    RestoreJournal = 1;
    rjt::clear_captured();
    fake_trans t;
    // Cookie 5's before copy is the case's own, so a refusal of the before image is hit as well as
    // one of the after image.
    t.before[5] = *c.before;
    t.before[6] = good;
    // Two items built beforehand make the list non-empty and fix its tail, so the checks below can
    // tell that the failed call added nothing.
    ASSERT_EQ(RestoreJournalLinkTrans(tp_of(&t), RJ_CREATE, 0, 5, 6, "a"), 0);
    ASSERT_EQ(RestoreJournalDinodeTrans(tp_of(&t), RJ_CHILD_INODE, 6, &good), 0);
    const std::vector<uint32_t> was = types_of(t.list);
    const rj_node_t* const tail = t.list.tail;
    int r = 0;
    switch (c.call) {
      case SETATTR:
        r = RestoreJournalInodeOp(tp_of(&t), RJ_SETATTR, RJ_CHILD_INODE, 5, c.after);
        break;
      case QUOTA_CREATE:
        r = RestoreJournalInodeOp(tp_of(&t), RJ_QUOTA_CREATE, RJ_QUOTA_INODE, 5, c.after);
        break;
      case DINODE:
        r = RestoreJournalDinodeTrans(tp_of(&t), RJ_PARENT_INODE, 5, c.after);
        break;
      case BULK:
        r = RestoreJournalBulkDinodeTrans(tp_of(&t), 5, c.after);
        break;
    }
    EXPECT_EQ(r, -1);
    EXPECT_EQ(types_of(t.list), was);
    EXPECT_EQ(t.list.tail, tail);
    EXPECT_EQ(t.list.tail->next, nullptr);
    EXPECT_EQ(RJ_enabled(), 0);
    EXPECT_TRUE(any_message("the change is not in the restore journal")) << c.what;
    // Nothing of it reaches the metadata journal, and the commit drops the
    // items built before the switch went off.
    RestoreJournalMDJournalItems(tp_of(&t));
    EXPECT_TRUE(t.dr.empty());
    // The commit drops the two items built earlier, because the journal is now off.
    RestoreJournalCommit(tp_of(&t));
    EXPECT_EQ(t.list.head, nullptr);
  }
}

TEST_F(RjBuild, BulkDinodeInsertsOneParentAfterFirstChild) {
  fake_trans t;
  idinode_t dir{}, child{};
  t.before[0x100] = dir;
  t.before[0x201] = child;
  t.before[0x202] = child;
  RestoreJournalLinkTrans(tp_of(&t), RJ_CREATE, 0, 0x100, 0x201, "a");
  RestoreJournalDinodeTrans(tp_of(&t), RJ_CHILD_INODE, 0x201, &child);
  RestoreJournalLinkTrans(tp_of(&t), RJ_CREATE, 0, 0x100, 0x202, "b");
  RestoreJournalDinodeTrans(tp_of(&t), RJ_CHILD_INODE, 0x202, &child);
  // The explicit parent item lands at the end. The bulk call then inserts one parent right after
  // the first child, giving a parent after each child.
  RestoreJournalDinodeTrans(tp_of(&t), RJ_PARENT_INODE, 0x100, &dir);
  RestoreJournalBulkDinodeTrans(tp_of(&t), 0x100, &dir);
  EXPECT_EQ(types_of(t.list),
            (std::vector<uint32_t>{RJ_CREATE, RJ_CHILD_INODE, RJ_PARENT_INODE, RJ_CREATE,
                                   RJ_CHILD_INODE, RJ_PARENT_INODE}));
  // Inserted at the end, the new item becomes the tail.
  fake_trans u;
  u.before[0x100] = dir;
  u.before[0x201] = child;
  RestoreJournalLinkTrans(tp_of(&u), RJ_CREATE, 0, 0x100, 0x201, "a");
  RestoreJournalDinodeTrans(tp_of(&u), RJ_CHILD_INODE, 0x201, &child);
  RestoreJournalBulkDinodeTrans(tp_of(&u), 0x100, &dir);
  // Here the first child is the last item, so the inserted parent must also move the list's tail
  // pointer.
  EXPECT_EQ(rj_item_type_of(u.list.tail->item), uint32_t{RJ_PARENT_INODE});
  rjt::free_list(&t);
  rjt::free_list(&u);
}

TEST_F(RjBuild, MetadataJournalGetsOperationItemsOnly) {
  fake_trans t;
  idinode_t ino{};
  t.before[5] = ino;
  RestoreJournalInodeOp(tp_of(&t), RJ_QUOTA_CREATE, RJ_QUOTA_INODE, 5, &ino);
  rj_quota_src_t q{};
  RestoreJournalQuotaTrans(tp_of(&t), 5, 1, &q);
  RestoreJournalMDJournalItems(tp_of(&t));
  // Only operation items reach the metadata journal: RJ_QUOTA_CREATE, whose 16-byte meta record
  // gives 24 + 16, and RJ_QUOTA. The RJ_QUOTA_INODE item between them is left out.
  ASSERT_EQ(t.dr.size(), 2u);
  EXPECT_EQ(t.dr[0].size(), 24u + 16);
  EXPECT_EQ(be32(t.dr[0].data(), 4), uint32_t{RJ_QUOTA_CREATE});
  EXPECT_EQ(be32(t.dr[1].data(), 4), uint32_t{RJ_QUOTA});
  // Abort frees every item and resets both head and tail to null.
  RestoreJournalAbort(tp_of(&t));
  EXPECT_EQ(t.list.head, nullptr);
  EXPECT_EQ(t.list.tail, nullptr);
}

}  // namespace
