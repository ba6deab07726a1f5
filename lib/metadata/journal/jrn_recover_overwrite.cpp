// Copies the replay does not need: an operation whose block a later
// operation of the replay writes whole leaves nothing of its own bytes in
// the block, so they are not copied there. The cache is still asked for the
// block and marks it dirty, as for any operation, so what is read, written
// back and reported is the same; only the bytes in the cache's copy differ,
// and only until the whole-block write, which nothing reads before: an
// allocation-bitmap change (which reads the bitmap's place and bits through
// the cache) ends every such span. A log that rewrites the same metadata
// blocks over and over (the usual case) is so replayed at the cost of its
// last image of each block.
#include <cstdint>
#include <cstring>

#include "common/base/alloc.h"
#include "metadata/journal/journal_format.h"
#include "metadata/journal/jrn_recover.h"
#include "metadata/journal/jrn_recover_int.h"

namespace {

bool writes_block(const jrnrec_op_t* op) {
  return (op->jro_type == JOURNAL_OP_INODE || op->jro_type == JOURNAL_OP_SB ||
          op->jro_type == JOURNAL_OP_BUF) &&
         op->jro_len != 0;
}

// The blocks written whole later in the replay, with no bitmap change since:
// open addressing, an entry counting only while its generation is the
// table's (a bitmap change empties the table by moving on a generation).
struct entry_t {
  uint64_t physblk;
  uint32_t sg;
  uint32_t gen;  // 0: never used
};

class whole_set {
 public:
  bool init(size_t ops) {
    size_t n = 16;
    while (n < 2 * ops) n <<= 1;
    t_ = static_cast<entry_t*>(XR_ALLOC(n * sizeof(entry_t)));
    if (!t_) return false;
    std::memset(t_, 0, n * sizeof(entry_t));
    mask_ = n - 1;
    return true;
  }
  ~whole_set() {
    if (t_) XR_FREE(t_);
  }
  void clear() { ++gen_; }
  // Whether the block is in the set; with add, puts it there.
  bool find(uint32_t sg, uint64_t physblk, bool add) {
    const uint64_t h = (physblk ^ (uint64_t{sg} << 40)) * 0x9E3779B97F4A7C15ull;
    for (size_t i = static_cast<size_t>(h >> 32) & mask_;; i = (i + 1) & mask_) {
      entry_t& e = t_[i];
      if (e.gen == gen_ && e.sg == sg && e.physblk == physblk) return true;
      // Entries of past generations are free; the table never fills, as it
      // has twice the slots of the operations put in it.
      if (e.gen != gen_) {
        if (add) e = {physblk, sg, gen_};
        return false;
      }
    }
  }

 private:
  entry_t* t_ = nullptr;
  size_t mask_ = 0;
  uint32_t gen_ = 1;
};

}  // namespace

void jr_mark_overwritten() {
  size_t ops = 0, most = 0;
  for (const jrnrec_trans_t* t = jr_trans_head; t; t = t->jrt_next) {
    if (!t->jrt_committed) continue;
    size_t n = 0;
    for (const jrnrec_op_t* op = t->jrt_ops_head; op; op = op->jro_next) ++n;
    ops += n;
    if (n > most) most = n;
  }
  whole_set later;
  if (ops == 0 || !later.init(ops)) return;
  auto** v = static_cast<jrnrec_op_t**>(XR_ALLOC(most * sizeof(jrnrec_op_t*)));
  if (!v) return;
  // From the last operation of the replay back to the first.
  for (jrnrec_trans_t* t = jr_trans_tail; t; t = t->jrt_prev) {
    if (!t->jrt_committed) continue;
    size_t n = 0;
    for (jrnrec_op_t* op = t->jrt_ops_head; op; op = op->jro_next) v[n++] = op;
    while (n > 0) {
      jrnrec_op_t* op = v[--n];
      if (op->jro_type == JOURNAL_OP_ABM) {
        later.clear();
      } else if (writes_block(op)) {
        op->jro_overwritten = later.find(op->jro_sg, op->jro_physblk, op->jro_whole) ? 1 : 0;
      }
    }
  }
  XR_FREE(v);
}
