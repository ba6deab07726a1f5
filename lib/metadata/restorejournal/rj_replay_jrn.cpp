// The journal recovery's entry into the restore-journal replay: a recovered
// transaction's operation list seen as the replay's operation view, built
// once per transaction (at its first DR operation) with the index of its
// inode images, so that its replay costs time linear in its size. RJ_Init
// installs jrnrec_write_dr as the recovery's DR hook.
#include <new>
#include <vector>

#include "metadata/journal/jrn_recover.h"
#include "metadata/restorejournal/restorejournal.h"
#include "metadata/restorejournal/rj_int.h"

namespace {

struct jrn_view_t {
  std::vector<rj_jop_t> ops;
  rj_inode_index_t* index = nullptr;
  rj_jtrans_t trans{};
};

// Recovery drops the view when the transaction's replay has ended: its
// items are whole in the file.
void view_free(void* v) {
  rj_replay_trans_end();
  auto* view = static_cast<jrn_view_t*>(v);
  rj_inode_index_free(view->index);
  delete view;
}

// The view of trans: the one kept for it, else a new one, kept for it when
// keep is set (and there is memory for it), else one that lives for this
// call only (*local).
const rj_jtrans_t* view_of(const jrnrec_trans_t* trans, jrn_view_t* local, bool keep) {
  if (trans && trans->jrt_dr_view) return &static_cast<jrn_view_t*>(trans->jrt_dr_view)->trans;
  jrn_view_t* view = trans && keep ? new (std::nothrow) jrn_view_t : nullptr;
  if (!view) view = local;
  try {
    for (const jrnrec_op_t* op = trans ? trans->jrt_ops_head : nullptr; op; op = op->jro_next)
      view->ops.push_back({op->jro_type, op->jro_sg, op->jro_physblk, op->jro_offset, op->jro_len,
                           op->jro_data});
  } catch (const std::bad_alloc&) {
    view->ops.clear();
  }
  view->trans = {trans ? trans->jrt_lsn : 0, view->ops.data(), view->ops.size()};
  if (view != local) {
    view->index = rj_inode_index_build(&view->trans);
    view->trans.index = view->index;
    jrnrec_dr_view_free_hook = view_free;
    trans->jrt_dr_view = view;
  }
  return &view->trans;
}

}  // namespace

void jrnrec_write_dr(const jrnrec_op_t* op, const jrnrec_trans_t* trans) {
  if (!op) return;
  if (!RJ_enabled()) {
    // Only its LSN is noted: no view is needed.
    rj_jop_t dr{op->jro_type, op->jro_sg, op->jro_physblk, op->jro_offset, op->jro_len, op->jro_data};
    rj_jtrans_t t{trans ? trans->jrt_lsn : 0, nullptr, 0};
    rj_replay_dr(&dr, trans ? &t : nullptr);
    return;
  }
  jrn_view_t local;
  const rj_jtrans_t* view = view_of(trans, &local, true);
  rj_jop_t dr{op->jro_type, op->jro_sg, op->jro_physblk, op->jro_offset, op->jro_len,
              op->jro_data};
  rj_replay_dr(&dr, view);
}

int jrnrec_find_inode(uint64_t inode, const jrnrec_trans_t* trans, void* image) {
  jrn_view_t local;
  return rj_find_inode(inode, view_of(trans, &local, false), image);
}

int rj_write_dr_hook(const jrnrec_op_t* op, jrnrec_trans_t* trans) {
  jrnrec_write_dr(op, trans);
  return 0;
}
