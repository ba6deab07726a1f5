// A running metadata journal on a local device file: configuration, I/O
// layer, ICB, superblock, journal descriptor and area, transactions,
// recovery and the journal's threads, as a server's start lays them out.
#pragma once

#include <cstring>
#include <string>

#include "local_fs.h"
#include "metadata/journal/journal.h"
#include "metadata/journal/journal_dump.h"
#include "metadata/journal/journal_format.h"
#include "metadata/journal/jrn_recover.h"
#include "metadata/journal/transaction.h"
#include "metadata/sb/sb.h"
#include "metadata/sb/trans_sb.h"

namespace journalfs {

struct Layout {
  int block_size = 4096;
  uint64_t sectors = 262144;   // 512-byte sectors of the one disk
  uint32_t journal_blocks = 64;
  uint32_t breadth = 1;        // stripe breadth in blocks
  bool aligned = false;        // made with forced stripe alignment
};

// Lays out a new file system on dev (made here) and loads its configuration.
// Returns the configuration text.
inline std::string make(const std::string& dev_name, const Layout& l, std::string* dev_out) {
  const std::string dev = localfs::device_file(dev_name, l.sectors * 512 + l.block_size);
  if (dev_out) *dev_out = dev;
  const std::string text =
      localfs::one_disk_config(l.block_size, 512, l.sectors, dev, static_cast<int>(l.breadth));
  std::string messages;
  EXPECT_EQ(localfs::load(text, &messages), 0) << messages;
  force_stripe_alignment = l.aligned ? 1 : 0;
  char msg[PIO_MSG_SIZE];
  EXPECT_EQ(Physio_init(msg, 0), 0) << msg;
  Pio_thread_setup();
  EXPECT_EQ(binode_set_geometry(512), 0);
  const int fd = pio_table_fd(meta_sg_index);
  EXPECT_EQ(icb_build(fd, static_cast<uint32_t>(NumParts), 1, 0), 0);
  sb_init();
  sb_rwlock(nullptr, SB_LOCK_WRITE);
  icSB->sb_NumDinodes = 1;
  EXPECT_EQ(sb_put(nullptr), 0);
  sb_rwunlock(nullptr, SB_LOCK_WRITE);
  journal_init();
  journal_desc_t* d = icJournal_desc;
  std::memset(d, 0, sizeof *d);
  d->journal_root = static_cast<uint32_t>(journal_sg_index);
  d->journal_blksize = static_cast<uint32_t>(l.block_size);
  d->journal_base = icb_layout(static_cast<uint32_t>(l.block_size)).data / l.block_size;
  d->journal_size = l.journal_blocks;
  d->journal_end = d->journal_base + l.journal_blocks - 1;
  EXPECT_EQ(journal_put(JOURNAL_MARKER_21_VALUE), 0);
  EXPECT_EQ(journal_get(), 0);
  EXPECT_GE(Journal_reformat(), 0);
  return text;
}

// The server's start over a laid-out file system: transactions, recovery,
// the journal's threads. Returns the recovery's result.
inline int start() {
  Trans_init();
  uint64_t lsn = 0;
  sb_rwlock(nullptr, SB_LOCK_WRITE);
  int rc = Journal_recover(4, &lsn);
  sb_rwunlock(nullptr, SB_LOCK_WRITE);
  ic_journal_init(lsn);
  return rc;
}

// One superblock transaction setting the inode count; synchronous when asked.
inline void set_count(uint64_t value, bool sync) {
  trans_t* tp = Trans_start(TRANS_SB_TYPE, 0, TRANS_SB_RECORD_SIZE);
  sb_rwlock(tp, SB_LOCK_WRITE);
  icSB->sb_NumDinodes = value;
  sb_put(tp);
  Trans_commit(tp, sync ? TRANS_SYNC : 0);
}

inline void stop() {
  if (xrfs_journal) {
    EXPECT_EQ(ic_journal_stop_for_test(20000), 0);
  }
  trans_reset_for_test();
  sb_reset_for_test();
  journal_format_reset_for_test();
  jrn_recover_reset_for_test();
  trans_layer_reset_for_test();
}

}  // namespace journalfs
