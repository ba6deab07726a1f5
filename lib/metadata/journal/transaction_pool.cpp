// The transaction pool: transactions allocated in groups and reused, each
// with a chain of item records that grows 16 at a time and is kept for the
// transaction's life. tfh_lock guards the free list; a record chain belongs
// to its transaction.
#include <atomic>
#include <cstring>

#include "common/base/alloc.h"
#include "common/base/log.h"
#include "metadata/journal/journal_int.h"
#include "metadata/journal/transaction.h"

// Transactions allocated so far: 128 from trans_pool_init, plus 100 for each growth.
uint32_t TransPoolSize = TRANS_POOL_INITIAL;

namespace {

// A FIFO of idle transactions linked by t_fnext: returned ones join at tfh_tail and
// trans_get_pool_entry takes from tfh_head; a null t_fnext ends the list, a self link marks a
// transaction in use.
struct trans_freelist_t {
  trans_t* tfh_head;
  trans_t* tfh_tail;
  pthread_mutex_t tfh_lock;
  uint32_t tfh_count;
};
trans_freelist_t* trans_freelist = nullptr;

// Every allocation of the pool, so a test build can give them back.
struct pool_chunk_t {
  pool_chunk_t* next;
  void* block;
  uint32_t count;   // transactions in block (0: a record block)
};
// Pushed with a compare-exchange loop, so remember needs no lock of its own.
std::atomic<pool_chunk_t*> g_chunks{nullptr};

void remember(void* block, uint32_t count) {
  auto* c = static_cast<pool_chunk_t*>(XR_ALLOC(sizeof(pool_chunk_t)));
  if (!c) return;  // only the test take-down needs the record
  c->block = block;
  c->count = count;
  c->next = g_chunks.load();
  // On failure the exchange reloads c->next with the current head, so the loop retries until c
  // links to it.
  while (!g_chunks.compare_exchange_weak(c->next, c)) {
  }
}

// Entered with tfh_lock held. Only a committed, aborted or new transaction that is marked in use
// and out of the reservation queue may return; it is appended, reset to CLEAN, and keeps its
// record chain, emptied, with t_rec_free back at the first record so the next user starts from it.
void pool_put_locked(trans_t* tp) {
  J_ASSERT_TXT(tp->t_state & (TRANS_STATE_COMMITTED | TRANS_STATE_ABORTED | TRANS_STATE_NEW),
               "tp->t_state & (TRANS_STATE_COMMITTED|TRANS_STATE_ABORTED|TRANS_STATE_NEW)");
  J_ASSERT_TXT(tp->t_fnext == tp, "tp->t_fnext == tp");
  J_ASSERT_TXT(tp->t_rsvq_next == tp && tp->t_rsvq_prev == tp,
               "(tp->t_rsvq_next == tp) && (tp->t_rsvq_prev == tp)");
  trans_freelist_t* fl = trans_freelist;
  tp->t_fnext = nullptr;
  if (fl->tfh_tail)
    fl->tfh_tail->t_fnext = tp;
  else
    fl->tfh_head = tp;
  fl->tfh_tail = tp;
  tp->t_type = 0;
  tp->t_tid = 0;
  tp->t_lsn = 0;
  tp->t_rsvq_request = 0;
  tp->t_rsvq_grant = 0;
  tp->t_alone = 0;
  tp->t_holds_tr_lock = 0;
  tp->t_state = TRANS_STATE_CLEAN;
  for (trans_item_rec_t* r = tp->t_recs; r; r = r->tir_next) {
    r->tir_item = nullptr;
    r->tir_flags = 0;
    r->tir_log_space = 0;
  }
  tp->t_rec_free = tp->t_recs;
  tp->t_rec_last = nullptr;
  ++fl->tfh_count;
  J_ASSERT_TXT(fl->tfh_count <= TransPoolSize + 1, "trans_freelist->tfh_count <= TransPoolSize + 1");
}

void trans_pool_alloc(uint32_t n, int initial) {
  auto* pool = static_cast<trans_t*>(XR_ALLOC(sizeof(trans_t) * n));
  if (!pool) J_PANIC("trans_pool_alloc new_poolp GMalloc");
  std::memset(static_cast<void*>(pool), 0, sizeof(trans_t) * n);
  remember(pool, n);
  // pool_put_locked runs while t_recs is still null, so the block added next becomes both t_recs
  // and t_rec_free.
  for (uint32_t i = 0; i < n; ++i) {
    trans_t* tp = &pool[i];
    if (pthread_cond_init(&tp->t_rsvq_cond, nullptr) != 0)
      J_PANIC("trans_pool_alloc trans THREAD_COND_INIT t_rsvq_cond");
    tp->t_rsvq_next = tp->t_rsvq_prev = tp;
    tp->t_fnext = tp;
    tp->t_state = TRANS_STATE_NEW;
    J_ASSERT_TXT(rdwrlk_init(&tp->t_commit_lock, nullptr) == 0,
                 "rdwrlk_init(&tp->t_commit_lock, NULL) == 0");
    pool_put_locked(tp);
    trans_add_rec_block(tp);
  }
  // Growth adds to TransPoolSize only after the loop; the initial call leaves the size
  // trans_pool_init set.
  if (!initial) {
    TransPoolSize += n;
    jmsg(MSG_INFO, "Transaction Pool expanding by %d to a total size of %d\n", static_cast<int>(n),
         static_cast<int>(TransPoolSize));
  }
}

}  // namespace

// Links the 16 new records to each other; the last keeps the null tir_next from the memset, ending
// the chain. A first block starts the chain, a later one follows t_rec_last, which must be set,
// and the next record is taken from it.
void trans_add_rec_block(trans_t* tp) {
  size_t bytes = sizeof(trans_item_rec_t) * TRANS_RECS_PER_BLOCK;
  auto* recs = static_cast<trans_item_rec_t*>(XR_ALLOC(bytes));
  if (!recs) J_PANIC("trans_pool_alloc: tirp GMalloc");
  std::memset(static_cast<void*>(recs), 0, bytes);
  remember(recs, 0);
  for (uint32_t i = 0; i + 1 < TRANS_RECS_PER_BLOCK; ++i) recs[i].tir_next = &recs[i + 1];
  if (!tp->t_recs) {
    tp->t_recs = recs;
    tp->t_rec_free = recs;
  } else {
    J_ASSERT(tp->t_rec_last != nullptr);
    tp->t_rec_last->tir_next = recs;
    tp->t_rec_free = recs;
  }
}

void trans_pool_init() {
  auto* fl = static_cast<trans_freelist_t*>(XR_ALLOC(sizeof(trans_freelist_t)));
  if (!fl) J_PANIC("trans_pool_init trans_freelist GMalloc");
  std::memset(fl, 0, sizeof *fl);
  if (pthread_mutex_init(&fl->tfh_lock, nullptr) != 0)
    J_PANIC("trans_pool_init THREAD_MUTEX_INIT of tfh_lock,");
  trans_freelist = fl;
  TransPoolSize = TRANS_POOL_INITIAL;
  // Held because pool_put_locked expects the free-list lock.
  mutex_lock(&fl->tfh_lock);
  trans_pool_alloc(TransPoolSize, 1);
  mutex_unlock(&fl->tfh_lock);
}

trans_t* trans_get_pool_entry() {
  trans_freelist_t* fl = trans_freelist;
  J_ASSERT(fl != nullptr);
  mutex_lock(&fl->tfh_lock);
  while (!fl->tfh_head) trans_pool_alloc(TRANS_POOL_GROW, 0);
  trans_t* tp = fl->tfh_head;
  fl->tfh_head = tp->t_fnext;
  if (!fl->tfh_head) {
    J_ASSERT_TXT(fl->tfh_tail == tp, "trans_freelist->tfh_tail == tp");
    fl->tfh_tail = nullptr;
  }
  // Self links mark it in use and out of the reservation queue, as pool_put_locked requires when
  // it returns.
  tp->t_fnext = tp;
  J_ASSERT_TXT(fl->tfh_count > 0 && fl->tfh_count <= TransPoolSize,
               "(trans_freelist->tfh_count > 0) && (trans_freelist->tfh_count <= TransPoolSize)");
  --fl->tfh_count;
  tp->t_rsvq_next = tp->t_rsvq_prev = tp;
  mutex_unlock(&fl->tfh_lock);
  return tp;
}

void trans_pool_free(trans_t* tp) {
  trans_freelist_t* fl = trans_freelist;
  mutex_lock(&fl->tfh_lock);
  pool_put_locked(tp);
  mutex_unlock(&fl->tfh_lock);
}

#ifdef XRFS_TESTING
// No transaction may be in use. Blocks of transactions have each one's condition variable and
// commit lock destroyed; record blocks (count 0) are only freed.
void trans_pool_reset_for_test() {
  pool_chunk_t* c = g_chunks.exchange(nullptr);
  while (c) {
    pool_chunk_t* next = c->next;
    auto* pool = static_cast<trans_t*>(c->block);
    for (uint32_t i = 0; i < c->count; ++i) {
      pthread_cond_destroy(&pool[i].t_rsvq_cond);
      rdwrlk_destroy(&pool[i].t_commit_lock);
    }
    XR_FREE(c->block);
    XR_FREE(c);
    c = next;
  }
  if (trans_freelist) {
    pthread_mutex_destroy(&trans_freelist->tfh_lock);
    XR_FREE(trans_freelist);
    trans_freelist = nullptr;
  }
  TransPoolSize = TRANS_POOL_INITIAL;
}
#endif
