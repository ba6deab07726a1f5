// The journal recovery's entry into the restore-journal replay: a recovered
// transaction's operation list seen as the replay's operation view. RJ_Init
// installs jrnrec_write_dr as the recovery's DR hook.
#include <vector>

#include "metadata/journal/jrn_recover.h"
#include "metadata/restorejournal/restorejournal.h"

namespace {

// The operations of trans in log order, pointing at its payloads.
std::vector<rj_jop_t> ops_of(const jrnrec_trans_t* trans) {
  std::vector<rj_jop_t> ops;
  for (const jrnrec_op_t* op = trans ? trans->jrt_ops_head : nullptr; op; op = op->jro_next)
    ops.push_back({op->jro_type, op->jro_sg, op->jro_physblk, op->jro_offset, op->jro_len,
                   op->jro_data});
  return ops;
}

}  // namespace

void jrnrec_write_dr(const jrnrec_op_t* op, const jrnrec_trans_t* trans) {
  if (!RJ_enabled() || !op) return;
  std::vector<rj_jop_t> ops = ops_of(trans);
  rj_jtrans_t view{trans ? trans->jrt_lsn : 0, ops.data(), ops.size()};
  rj_jop_t dr{op->jro_type, op->jro_sg, op->jro_physblk, op->jro_offset, op->jro_len,
              op->jro_data};
  rj_replay_dr(&dr, &view);
}

int jrnrec_find_inode(uint64_t inode, const jrnrec_trans_t* trans, void* image) {
  std::vector<rj_jop_t> ops = ops_of(trans);
  rj_jtrans_t view{trans ? trans->jrt_lsn : 0, ops.data(), ops.size()};
  return rj_find_inode(inode, &view, image);
}

int rj_write_dr_hook(const jrnrec_op_t* op, jrnrec_trans_t* trans) {
  jrnrec_write_dr(op, trans);
  return 0;
}
