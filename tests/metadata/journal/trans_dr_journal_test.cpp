// The restore-journal item's own operations on a bare log buffer: payload
// rounding, the record it formats, the room it needs and its abort.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "metadata/journal/journal.h"
#include "metadata/journal/journal_format.h"
#include "metadata/journal/trans_dr_journal.h"
#include "metadata/journal/transaction.h"

namespace {

struct DrItem : ::testing::Test {
  trans_t tp{};
  trans_item_rec_t rec{};
  dr_item_t* dr = nullptr;
  // Every byte starts as 0xEE, so any byte the format leaves alone still reads 0xEE afterwards.
  std::vector<uint8_t> buf = std::vector<uint8_t>(1024, 0xEE);
  ic_journal_t ic{};
  void SetUp() override {
    dr = Trans_journal_dr_new_item(&tp, 13);
    ASSERT_NE(dr, nullptr);
    // The payload is 1 to 13, so the tests can find its first and last bytes in the record.
    for (int i = 0; i < 13; ++i) dr->dr_data[i] = uint8_t(i + 1);
    ic.ic_buf = buf.data();
    ic.ic_size = uint32_t(buf.size());
  }
  void TearDown() override {
    // Aborting frees the item the fixture made; a test that aborts its own item must not leave it
    // in `dr`.
    if (dr) trans_dr_abort(&dr->dr_item);
  }
  // Clears `*new_buffer` first, so a test reads only what this one call set.
  int format(uint32_t offset, int* new_buffer) {
    uint32_t split_offset = 0;
    *new_buffer = 0;
    return trans_dr_format(&dr->dr_item, &ic, offset, 0x1234, 0, &split_offset, new_buffer);
  }
};

TEST_F(DrItem, ThirteenBytesBecomeAFiftySixByteRecord) {
  // The 13 bytes round up to 16. The record is the 40-byte header plus those 16 bytes, 56 in all.
  EXPECT_EQ(dr->dr_len, 16u);
  EXPECT_EQ(trans_dr_size(&dr->dr_item), 56u);
  EXPECT_EQ(dr->dr_item.ti_type, TRANS_ITEM_TYPE_DR);
  EXPECT_EQ(dr->dr_item.ti_trans, &tp);
  int nb = 0;
  ASSERT_EQ(format(40, &nb), 0);
  journal_op_header_t op;
  ASSERT_TRUE(journal_op_header_decode(buf.data(), buf.size(), 40, &op));
  EXPECT_EQ(op.jop_std_hdr.type, JOURNAL_TYPE_OP);
  EXPECT_EQ(op.jop_std_hdr.next, 40u + 56);
  EXPECT_EQ(op.jop_tid, 0x1234u);
  EXPECT_EQ(op.jop_type, JOURNAL_OP_DR);
  EXPECT_EQ(op.jop_sg, 0u);
  EXPECT_EQ(op.jop_physblk, 0u);
  EXPECT_EQ(op.jop_len, 16u);
  // The record starts at 40, so the payload starts at 80. Byte 92 holds the 13th value, 93 to 95
  // are the rounding, and the record ends at 96.
  EXPECT_EQ(buf[80], 1);
  EXPECT_EQ(buf[92], 13);
  EXPECT_EQ(buf[93], 0);
  EXPECT_EQ(buf[95], 0) << "the rounding bytes are zero";
  EXPECT_EQ(buf[96], 0xEE) << "nothing past the record";
}

TEST_F(DrItem, NeedsRoomForTheRecordAndTheTrailer) {
  int nb = 0;
  // 1024 - 88 = 936. That leaves exactly the 56-byte record plus a 32-byte trailer, so 8 bytes
  // later does not fit.
  uint32_t exact = uint32_t(buf.size()) - (16 + 72);
  EXPECT_EQ(format(exact + 8, &nb), 1);
  EXPECT_EQ(nb, 1);
  EXPECT_EQ(buf[exact + 8], 0xEE) << "nothing is written";
  EXPECT_EQ(format(exact, &nb), 0);
  EXPECT_EQ(nb, 0);
}

// An item carries at most what one log buffer takes of its record; a larger
// one (up to where its length would wrap in the rounding) is not made.
TEST_F(DrItem, NoItemLargerThanALogBufferTakes) {
  const uint32_t room = trans_dr_room();
  ASSERT_EQ(room, journal_max_buf() - 40 - 32 - 40);
  // Rounding room - 7 up to 8 gives room, so both sizes make the same record.
  for (uint32_t bytes : {room, room - 7}) {
    dr_item_t* d = Trans_journal_dr_new_item(&tp, bytes);
    ASSERT_NE(d, nullptr) << bytes;
    EXPECT_EQ(trans_dr_size(&d->dr_item), room + 40) << bytes;
    trans_dr_abort(&d->dr_item);
  }
  for (uint32_t bytes : {room + 1, 0xFFFFFFF9u, 0xFFFFFFFFu})
    EXPECT_EQ(Trans_journal_dr_new_item(&tp, bytes), nullptr) << bytes;
}

TEST_F(DrItem, MarkingDirtiesTheTransactionAndTheRecord) {
  // The record is attached first, so that marking the item can flag it too.
  dr->dr_item.ti_tirp = &rec;
  Trans_journal_dr(dr);
  EXPECT_TRUE(tp.t_state & TRANS_STATE_DIRTY);
  EXPECT_TRUE(rec.tir_flags & TIR_DIRTY);
  // The committed LSN comes back unchanged.
  EXPECT_EQ(trans_dr_committed(&dr->dr_item, 0x77), 0x77u);
  EXPECT_EQ(trans_dr_trylock(&dr->dr_item), TRANS_ITEM_SUCCESS);
}

TEST(DrItemDeath, FlushbufIsNeverExpected) {
  trans_t tp{};
  dr_item_t* dr = Trans_journal_dr_new_item(&tp, 8);
  EXPECT_DEATH(trans_dr_flushbuf(&dr->dr_item), "trans_dr_flushbuf called - should never be called!");
  trans_dr_abort(&dr->dr_item);
}

}  // namespace
