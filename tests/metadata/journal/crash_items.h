// What the crash-point harness commits: an item kind standing for one
// on-disk inode of 4096 bytes (the server's inode items, kind 1: an INODE
// operation record of 40 + 4096 = 4136 bytes, written in place by the push)
// with the superblock item beside it, and a workload of transactions over a
// set of such items run on one or more threads, sync and async mixed. Every
// transaction is recorded (its id, a unique stamp written into every block
// it changes, and the per-item order of the changes) so that a model can
// say what a crash state must show after recovery.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "common/base/alloc.h"
#include "metadata/sb/icb.h"
#include "metadata/journal/journal.h"
#include "metadata/journal/journal_format.h"
#include "metadata/sb/sb.h"
#include "metadata/sb/trans_sb.h"
#include "metadata/journal/transaction.h"
#include "server/srvruntime.h"

namespace crash {

constexpr uint32_t kInodeBytes = 4096;
constexpr uint32_t kInodeRecord = JOURNAL_OP_HEADER_SIZE + kInodeBytes;  // 4136

// The contents of item idx after the change stamped `stamp` (0: as made):
// 64-bit words that never read as a log record header.
inline void inode_image(uint32_t idx, uint64_t stamp, uint8_t* out) {
  for (uint32_t k = 0; k < kInodeBytes / 8; ++k) {
    uint64_t v = (uint64_t{0xA5} << 56) ^ (stamp * 0x9E3779B97F4A7C15ull) ^ (uint64_t{idx} << 40) ^ k;
    v |= uint64_t{0x80} << 56;
    std::memcpy(out + 8 * k, &v, 8);
  }
}

struct InodeItem {
  trans_item_t ti{};  // first: the transaction layer sees this
  uint32_t idx = 0;
  uint64_t physblk = 0;
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;   // the changer's, or the push's
  pthread_mutex_t state = PTHREAD_MUTEX_INITIALIZER;  // pincount, flushing
  int pincount = 0;
  int flushing = 0;
  uint64_t stamp = 0;      // in core (under lock)
  uint64_t log_stamp = 0;  // as journaled: what the push writes
  uint64_t rollback = 0;
  uint64_t version = 0;    // changes so far (under lock)
};
inline InodeItem* inode_of(trans_item_t* t) { return reinterpret_cast<InodeItem*>(t); }

inline void inode_wait_unpin(InodeItem* it) {
  pthread_mutex_t* plock = trans_layer.ail_pinned_lock;
  mutex_lock(plock);
  for (;;) {
    mutex_lock(&it->state);
    int pins = it->pincount;
    mutex_unlock(&it->state);
    if (pins == 0) break;
    ++*trans_layer.ail_pinned_waiter;
    THREAD_COND_WAIT(trans_layer.ail_pinned_cond, plock);
    --*trans_layer.ail_pinned_waiter;
  }
  mutex_unlock(plock);
}

inline const trans_item_ops_t inode_ops = {
    // pin
    [](trans_item_t* t) {
      InodeItem* it = inode_of(t);
      mutex_lock(&it->state);
      ++it->pincount;
      mutex_unlock(&it->state);
    },
    // unpin
    [](trans_item_t* t) {
      InodeItem* it = inode_of(t);
      mutex_lock(&it->state);
      --it->pincount;
      mutex_unlock(&it->state);
    },
    // trylock (the AIL lock held)
    [](trans_item_t* t) {
      InodeItem* it = inode_of(t);
      mutex_lock(&it->state);
      if (it->pincount) {
        mutex_unlock(&it->state);
        mutex_unlock(trans_layer.ail_lock);
        inode_wait_unpin(it);
        mutex_lock(trans_layer.ail_lock);
        return int(TRANS_ITEM_PINNED);
      }
      bool flushing = it->flushing;
      mutex_unlock(&it->state);
      if (flushing) return int(TRANS_ITEM_FLUSHING);
      if (pthread_mutex_trylock(&it->lock) != 0) return int(TRANS_ITEM_LOCKED);
      mutex_lock(&it->state);
      it->flushing = 1;
      mutex_unlock(&it->state);
      return int(TRANS_ITEM_SUCCESS);
    },
    // unlock (the changer's, at commit or abort)
    [](trans_item_t* t) {
      InodeItem* it = inode_of(t);
      mutex_unlock(&it->lock);
      if (trans_layer.item_unlocked) trans_layer.item_unlocked(t);
    },
    // committed
    [](trans_item_t*, uint64_t lsn) { return lsn; },
    // setcommitlsn
    [](trans_item_t* t, uint64_t lsn) { t->ti_commit_lsn = lsn; },
    // format
    [](trans_item_t* t, ic_journal_t* ic, uint32_t offset, uint64_t tid, uint16_t, uint32_t*,
       int* new_buffer) {
      InodeItem* it = inode_of(t);
      uint32_t size = 0;
      uint8_t* buf = trans_layer.log_buffer(ic, &size);
      if (offset > size || size - offset < kInodeRecord + JOURNAL_BUF_TRAILER_SIZE) {
        *new_buffer = 1;
        return 1;
      }
      journal_op_header_t op{};
      op.jop_std_hdr = {JOURNAL_LOG_SIGNATURE, JOURNAL_TYPE_OP, offset + kInodeRecord};
      op.jop_tid = tid;
      op.jop_type = JOURNAL_OP_INODE;
      op.jop_sg = 0;
      op.jop_physblk = it->physblk;
      op.jop_offset = 0;
      op.jop_len = kInodeBytes;
      journal_op_header_encode(&op, buf, offset);
      inode_image(it->idx, it->log_stamp, buf + offset + JOURNAL_OP_HEADER_SIZE);
      return 0;
    },
    // flush: the journaled contents in place; the item leaves the AIL only
    // once they are written
    [](trans_item_t* t) {
      InodeItem* it = inode_of(t);
      auto* blk = static_cast<uint8_t*>(XR_ALLOC_ALIGNED(4096, kInodeBytes));
      inode_image(it->idx, it->log_stamp, blk);
      bool ok = meta_io(0, it->physblk * kInodeBytes, blk, int(kInodeBytes), PIO_WRITE) ==
                int(kInodeBytes);
      XR_FREE(blk);
      mutex_lock(trans_layer.ail_lock);
      mutex_lock(&it->state);
      it->flushing = 0;
      mutex_unlock(&it->state);
      if (ok)
        trans_layer.ail_delete(t);
      else
        mutex_unlock(trans_layer.ail_lock);
      mutex_unlock(&it->lock);
    },
    // flushbuf
    [](trans_item_t*) { abort(); },
    // abort
    [](trans_item_t* t) {
      InodeItem* it = inode_of(t);
      it->stamp = it->log_stamp = it->rollback;
      mutex_unlock(&it->lock);
    },
    // size
    [](trans_item_t*) { return kInodeRecord; },
};

// One committed transaction as the harness saw it.
struct TxRec {
  uint64_t tid = 0;
  uint64_t stamp = 0;
  std::vector<std::pair<uint32_t, uint64_t>> items;  // (item, version)
  bool sb = false;
  uint64_t sb_version = 0;
  bool sync = false;
};

struct Workload {
  const char* name;
  int threads;
  int per_thread;       // transactions per thread
  int min_items, max_items;
  int sync_percent;     // share of synchronous commits
  int sb_percent;       // share that also change the superblock
  uint32_t seed;
};

// The harness's items and the stamp counter, shared by every life.
class Items {
 public:
  Items(uint32_t n, uint64_t first_block) : items_(n) {
    for (uint32_t i = 0; i < n; ++i) {
      items_[i].idx = i;
      items_[i].physblk = first_block + i;
      items_[i].ti.ti_type = TRANS_ITEM_TYPE_INODE;
      items_[i].ti.ti_ops = &inode_ops;
    }
  }
  ~Items() {
    for (auto& it : items_) {
      pthread_mutex_destroy(&it.lock);
      pthread_mutex_destroy(&it.state);
    }
  }
  uint32_t size() const { return uint32_t(items_.size()); }
  InodeItem& operator[](uint32_t i) { return items_[i]; }
  uint64_t next_stamp() { return ++stamp_; }
  uint64_t next_sb_version() { return ++sb_version_; }
  // A new life: the in-core contents are what the device holds (after
  // recovery), nothing is pinned, listed or being written.
  void reset(const std::vector<uint64_t>& stamps) {
    for (uint32_t i = 0; i < size(); ++i) {
      InodeItem& it = items_[i];
      it.stamp = it.log_stamp = it.rollback = stamps[i];
      it.pincount = it.flushing = 0;
      it.ti.ti_next = it.ti.ti_prev = nullptr;
      it.ti.ti_lsn = 0;
      it.ti.ti_state = 0;
      it.ti.ti_tirp = nullptr;
    }
  }

 private:
  std::vector<InodeItem> items_;
  std::atomic<uint64_t> stamp_{0};
  uint64_t sb_version_ = 0;  // under sb_lock
};

// Runs the workload on the running journal; note_returned is told each
// synchronous commit that has returned. The transactions come back in no
// particular order.
template <class NoteReturned>
std::vector<TxRec> run_workload(Items& items, const Workload& w, NoteReturned note_returned) {
  std::mutex m;
  std::vector<TxRec> out;
  std::vector<std::thread> threads;
  for (int t = 0; t < w.threads; ++t)
    threads.emplace_back([&, t] {
      std::mt19937 rng(w.seed * 7919u + uint32_t(t));
      for (int n = 0; n < w.per_thread; ++n) {
        int k = std::uniform_int_distribution<int>(w.min_items, w.max_items)(rng);
        std::vector<uint32_t> pick(items.size());
        for (uint32_t i = 0; i < items.size(); ++i) pick[i] = i;
        std::shuffle(pick.begin(), pick.end(), rng);
        pick.resize(size_t(k));
        std::sort(pick.begin(), pick.end());  // one lock order for every thread
        bool sb = int(rng() % 100) < w.sb_percent;
        bool sync = int(rng() % 100) < w.sync_percent;
        TxRec rec;
        rec.stamp = items.next_stamp();
        rec.sync = sync;
        uint32_t bytes = uint32_t(k) * kInodeRecord + (sb ? TRANS_SB_RECORD_SIZE : 0);
        trans_t* tp = Trans_start(7, 0, bytes);
        rec.tid = tp->t_tid;
        for (uint32_t i : pick) {
          InodeItem& it = items[i];
          mutex_lock(&it.lock);
          it.rollback = it.stamp;
          it.stamp = it.log_stamp = rec.stamp;
          rec.items.push_back({i, ++it.version});
          Trans_add_item(tp, &it.ti);
          it.ti.ti_tirp->tir_flags |= TIR_DIRTY;
          tp->t_state |= TRANS_STATE_DIRTY;
        }
        if (sb) {
          sb_rwlock(tp, SB_LOCK_WRITE);
          rec.sb = true;
          rec.sb_version = items.next_sb_version();
          icSB->sb_FreeDinodes = rec.stamp;
          sb_put(tp);
          sb_rwunlock(tp, SB_LOCK_WRITE);
        }
        {
          std::lock_guard<std::mutex> g(m);
          out.push_back(rec);
        }
        Trans_commit(tp, sync ? TRANS_SYNC : 0);
        if (sync) note_returned(rec.tid);
      }
    });
  for (auto& t : threads) t.join();
  return out;
}

}  // namespace crash
