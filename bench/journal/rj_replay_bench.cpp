// The restore journal's replay of one recovered transaction, at 10 times the
// items against itself: a transaction of n restore-journal items, each a DR
// operation with the INODE operation that supplies its inode image, as
// journal recovery hands them over (jrnrec_write_dr per DR operation); the
// items go to /dev/null, so that what is timed is the replay itself. The
// ratio of the two times is the replay's growth for 10 times the input.
#include "bench/journal/rj_replay_bench.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/base/settings.h"
#include "metadata/inode/binodecnv.h"
#include "metadata/journal/journal_format.h"
#include "metadata/journal/jrn_recover.h"
#include "metadata/restorejournal/restorejournal.h"
#include "server/cfgtables.h"

namespace {

// A recovered transaction of n setattr items, its operations in log order:
// for each item the INODE operation of its inode, then its DR operation.
class RecoveredTrans {
 public:
  explicit RecoveredTrans(uint32_t n) : ops_(2 * size_t(n)), payloads_(2 * size_t(n)) {
    for (uint32_t i = 0; i < n; ++i) {
      const uint64_t cookie = 0x1000 + uint64_t(i);
      const inode_location_t loc = inode_locate(cookie);
      std::vector<uint8_t>& image = payloads_[2 * size_t(i)];
      image.assign(binodeblksize, uint8_t(i));
      set(2 * size_t(i), 1, loc.sg, loc.fs_block, loc.byte_offset, &image);
      std::vector<uint8_t>& item = payloads_[2 * size_t(i) + 1];
      item.resize(RJ_ITEM_HDR_SIZE + RJ_COOKIE_REC_SIZE);
      rj_item_t h{RJ_ITEM_MAGIC, RJ_SETATTR, 0, RJ_COOKIE_REC_SIZE, RJ_ITEM_MAGIC2};
      rj_item_hdr_encode(&h, item.data());
      rj_encode_cookie_rec(item.data() + RJ_ITEM_HDR_SIZE, cookie);
      set(2 * size_t(i) + 1, 5, 0, 0, 0, &item);
    }
    for (size_t k = 0; k + 1 < ops_.size(); ++k) ops_[k].jro_next = &ops_[k + 1];
    trans_.jrt_lsn = TRANS_LSN_MAKE(2, 8);
    trans_.jrt_tid = 7;
    trans_.jrt_committed = 1;
    trans_.jrt_numops = trans_.jrt_opcount = int(ops_.size());
    trans_.jrt_ops_head = &ops_.front();
    trans_.jrt_ops_tail = &ops_.back();
  }

  // Replays the transaction's DR operations as recovery does.
  void replay() {
    for (const jrnrec_op_t& op : ops_)
      if (op.jro_type == 5) jrnrec_write_dr(&op, &trans_);
    jrnrec_dr_view_release(&trans_);
  }

 private:
  void set(size_t k, uint32_t type, uint32_t sg, uint64_t block, uint32_t offset,
           std::vector<uint8_t>* payload) {
    jrnrec_op_t& op = ops_[k];
    op.jro_tid = 7;
    op.jro_type = type;
    op.jro_sg = sg;
    op.jro_physblk = block;
    op.jro_offset = offset;
    op.jro_len = uint32_t(payload->size());
    op.jro_data = payload->data();
  }

  std::vector<jrnrec_op_t> ops_;
  std::vector<std::vector<uint8_t>> payloads_;
  jrnrec_trans_t trans_{};
};

// Milliseconds of one replay of a transaction of n items.
double replay_ms(uint32_t n) {
  RecoveredTrans t(n);
  const double t0 = xrbench::now_seconds();
  t.replay();
  const double ms = (xrbench::now_seconds() - t0) * 1e3;
  if (!RJ_enabled()) {
    std::fprintf(stderr, "the restore journal's replay switched itself off\n");
    std::exit(1);
  }
  return ms;
}

}  // namespace

void rj_replay_rows(const xrbench::Args& args) {
  if (binode_set_geometry_fs(1024, 4096) != 0) {
    std::fprintf(stderr, "binode_set_geometry_fs failed\n");
    std::exit(1);
  }
  set_fs_name("bench");
  RestoreJournal = 1;
  RestoreJournalFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (RestoreJournalFd < 0) {
    std::fprintf(stderr, "open /dev/null failed\n");
    std::exit(1);
  }
  const uint32_t small = args.smoke ? 150 : 1500;
  replay_ms(small);  // warm
  xrbench::Row row{"restore-journal replay of one recovered transaction, 15,000 items vs 1,500",
                   "ms", xrbench::Goal::AtMost, 12.0, {}, {}};
  xrbench::interleave(
      &row, args.reps, [&] { return replay_ms(10 * small); }, [&] { return replay_ms(small); });
  close(RestoreJournalFd);
  RestoreJournalFd = -1;
  RestoreJournal = 0;
  xrbench::print_row(row, "10 times the items");
}
