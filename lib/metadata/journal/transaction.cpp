// Transactions: start with its reservation, items, commit and the journal's
// callback when the commit is on disk, abort, and the statistics summary.
#include <pthread.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/base/alloc.h"
#include "common/base/log.h"
#include "common/base/timing.h"
#include "metadata/journal/journal.h"
#include "metadata/journal/journal_int.h"
#include "metadata/journal/trans_dr_journal.h"
#include "metadata/restorejournal/restorejournal.h"
#include "metadata/sb/sb.h"
#include "metadata/sb/stats.h"
#include "metadata/journal/transaction.h"
#include "server/cfgtables.h"
#include "server/srvruntime.h"

rdwrlk tr_lock;
uint32_t trans_base_reserve[TRANS_TYPE_MAX] = {};

namespace {

enum { STAT_RESERVE = 0, STAT_COMMIT = 1, STAT_COUNT = 2 };
stats_acc_t g_stats[STAT_COUNT];
// Transactions run on many threads; the accumulators take one at a time.
pthread_mutex_t g_stats_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> g_warned{0};

void stat_add(int which, uint64_t since) {
  uint64_t now = usec_clock();
  mutex_lock(&g_stats_lock);
  stats_update(&g_stats[which], now - since, STATS_NO_VALUE);
  mutex_unlock(&g_stats_lock);
}

void run_release_callbacks(trans_t* tp) {
  if (tp->t_cb1_arg) {
    void* arg = tp->t_cb1_arg;
    tp->t_cb1_arg = nullptr;
    tp->t_cb1_fn(arg);
  }
  if (tp->t_cb2_arg) {
    void* arg = tp->t_cb2_arg;
    tp->t_cb2_arg = nullptr;
    tp->t_cb2_fn(arg);
  }
}

[[noreturn]] void trans_panic(const char* text) { journal_fatal("transaction", text, __LINE__); }

bool panicking() { return __atomic_load_n(&panic_count, __ATOMIC_RELAXED) != 0; }

}  // namespace

void Trans_init() {
  stats_init_array(g_stats, STAT_COUNT);
  journal_init();
  char text[256];
  if (journal_check(text) != 0) {
    jmsg(MSG_ERROR, "%s", text);
    trans_panic("Trans_init:  Journal Descriptor is corrupt.");
  }
  trans_pool_init();
  if (rdwrlk_init(&tr_lock, nullptr) != 0) trans_panic("Trans_init: rdwrlk_init of tr_lock failed!");
  Trans_install_hooks();
}

uint32_t trans_reserve_bytes(uint32_t r) {
  auto b = static_cast<int64_t>(static_cast<uint32_t>(Journal_ic_size) << FsBlockShift);
  int64_t n = (static_cast<int64_t>(r) + 48 + b - 1) / (b - 72);
  uint64_t req = uint64_t{r} + 72 * static_cast<uint64_t>(n) + 48;
  auto bs = static_cast<uint64_t>(FsBlockSize);
  req = (req + bs - 1) / bs * bs;
  // Beyond 32 bits the request stays too large, never wraps to a small one
  // (ic_journal_reserve then stops the journal naming it).
  return req > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(req);
}

trans_t* Trans_start(uint16_t type, uint16_t flags, uint32_t bytes) {
  const uint64_t sum = uint64_t{type < TRANS_TYPE_MAX ? trans_base_reserve[type] : 0} + bytes;
  const uint32_t r = sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
  xrfs_journal_t* j = xrfs_journal;
  J_ASSERT(j != nullptr);
  if (r > j->j_size_bytes / 2 && g_warned.exchange(1) == 0)
    jmsg(MSG_WARNING,
         "A transaction of type %d wants to reserve %d bytes, which is more than half the size of "
         "the journal.\nA larger ondisk journal may be appropriate.",
         type, static_cast<int>(r));
  trans_t* tp = trans_get_pool_entry();
  J_ASSERT_TXT(tp->t_state == TRANS_STATE_CLEAN, "tp->t_state == TRANS_STATE_CLEAN");
  tp->t_rj.head = tp->t_rj.tail = nullptr;
  tp->t_state = TRANS_STATE_STARTED;
  tp->t_owner = pthread_self();
  tp->t_type = type;
  J_ASSERT_TXT(tp->t_state == TRANS_STATE_STARTED, "tp->t_state == TRANS_STATE_STARTED");
  uint64_t t0 = usec_clock();
  tp->t_state = TRANS_STATE_ACTIVE;
  if (rdwrlk_rlock(&tr_lock) != 0) trans_panic("rdwrlk_rlock");
  tp->t_holds_tr_lock = 1;
  if (FSM_Shutdown.load()) journal_park_forever();
  tp->t_rsvq_request = trans_reserve_bytes(r);
  ttrace("Trans_start: tp/0x%lx type/%d bytes/%u reserve/%u\n", ptr(tp), type, bytes,
         tp->t_rsvq_request);
  ic_journal_reserve(tp, flags, tp->t_rsvq_request);
  stat_add(STAT_RESERVE, t0);
  return tp;
}

void Trans_add_item(trans_t* tp, trans_item_t* tip) {
  for (trans_item_rec_t* r = tp->t_recs; r && r != tp->t_rec_free; r = r->tir_next)
    if (r->tir_item == tip) {
      J_ASSERT_TXT(tip->ti_tirp == r, "tip->ti_tirp == tirp");
      return;
    }
  if (!tp->t_rec_free) trans_add_rec_block(tp);
  trans_item_rec_t* r = tp->t_rec_free;
  tp->t_rec_last = r;
  tp->t_rec_free = r->tir_next;
  r->tir_item = tip;
  r->tir_flags = TIR_INUSE;
  r->tir_log_space = 0;
  tip->ti_tirp = r;
  ttrace("Trans_add_item: tp/0x%lx tip/0x%lx tirp/0x%lx\n", ptr(tp), ptr(tip), ptr(r));
}

void Trans_remove_record(trans_t* tp, trans_item_rec_t* rec) {
  ttrace("Trans_remove_record: tp/0x%lx tirp/0x%lx\n", ptr(tp), ptr(rec));
  rec->tir_flags &= static_cast<uint16_t>(~TIR_DIRTY);
  rec->tir_item = nullptr;
}

void Trans_commit(trans_t* tp, uint16_t flags) {
  int held = tp->t_holds_tr_lock;
  if (panicking()) {
    ttrace("Trans_commit: tp/0x%lx blocked due to panic!\n", ptr(tp));
    journal_park_forever();
  }
  uint64_t t0 = usec_clock();
  if (rdwrlk_wlock(&tp->t_commit_lock) != 0) trans_panic("rdwrlk_wlock");
  run_release_callbacks(tp);
  J_ASSERT_TXT(pthread_equal(tp->t_owner, pthread_self()), "pthread_equal(tp->t_owner, THREAD_SELF())");
  J_ASSERT_TXT(tp->t_state & TRANS_STATE_ACTIVE, "tp->t_state & TRANS_STATE_ACTIVE");
  // 0x1 marks the commit record inside trans_write; a caller must not pass it.
  J_ASSERT_TXT(!(flags & TRANS_COMMIT_RECORD), "!(flags & TRANS_COMMIT_RECORD)");
  if (!(tp->t_state & TRANS_STATE_DIRTY)) trans_panic("Trans_commit - trans not dirty");
  tp->t_state = TRANS_STATE_COMMITTING;

  uint32_t total = 0, count = 0, largest = 0;
  for (trans_item_rec_t* r = tp->t_recs; r && r != tp->t_rec_free; r = r->tir_next) {
    if (!(r->tir_flags & TIR_DIRTY) || !r->tir_item) continue;
    r->tir_log_space = r->tir_item->ti_ops->size(r->tir_item);
    total += r->tir_log_space;
    largest = r->tir_log_space > largest ? r->tir_log_space : largest;
    ++count;
    r->tir_item->ti_ops->pin(r->tir_item);
  }
  J_ASSERT_TXT(total > 0, "log_space_needed > 0");
  total += JOURNAL_TRANS_HEADER_SIZE;
  // A record larger than a log buffer takes can never be written: stop
  // before anything of the transaction is (the item kinds whose record sizes
  // come from outside keep to the room: journal_record_room).
  if (largest > journal_record_room()) {
    char text[256];
    snprintf(text, sizeof text,
             "Trans_commit: a record of %u bytes of a transaction of type %d does not fit in a "
             "log buffer (a record must be at most %u bytes).\n",
             largest, static_cast<int>(tp->t_type), journal_record_room());
    jmsg(MSG_ERROR, "%s", text);
    trans_panic(text);
  }
  // What its records need as formatted decides whether it can commit at all
  // (journal.h: the bound on one transaction).
  uint64_t need = trans_log_need(tp);
  uint32_t limit = journal_need_limit();
  if (need > limit) {
    // The restore journal's copy of the transaction's items is made of
    // records whose sizes come from outside (a client's security descriptor,
    // names): it must never stop the server. Without it the change commits;
    // the restore journal, which no longer holds every change, is switched
    // off with its report, as for its other failures.
    uint32_t dropped = 0, records = 0;
    trans_dr_take_out(tp, &dropped, &records);
    if (records != 0) {
      const uint64_t with_copy = need;
      total -= dropped;
      count -= records;
      need = trans_log_need(tp);
      if (RJ_enabled())
        RJ_report(1,
                  "A transaction of type %d needs %" PRIu64 " bytes of log with the restore "
                  "journal's copy of its changes (%u bytes), more than the journal of %u bytes "
                  "holds for one transaction (%u); the change is not in the restore journal.",
                  static_cast<int>(tp->t_type), with_copy, dropped, xrfs_journal->j_size_bytes,
                  limit);
    }
  }
  if (need > limit) {
    char text[256];
    snprintf(text, sizeof text,
             "Trans_commit: the records of a transaction of type %d need %" PRIu64
             " bytes of log, which the journal of %u bytes can never hold (a transaction's "
             "records must need at most %u bytes).\n",
             static_cast<int>(tp->t_type), need, xrfs_journal->j_size_bytes, limit);
    jmsg(MSG_ERROR, "%s", text);
    trans_panic(text);
  }
  // A grant capped below twice the request does not pay for what other
  // writers' records between these would leave unused: they are written
  // alone, taking exactly what was counted, which the placement rule fits
  // (journal.h: the bound on one transaction).
  tp->t_alone = uint64_t{tp->t_rsvq_grant} < 2 * uint64_t{tp->t_rsvq_request};

  uint64_t commit_lsn = 0;
  int rtn = trans_write(tp, total, flags, &tp->t_lsn, count, nullptr);
  int rtn2 = rtn == 0 ? trans_done(tp, &commit_lsn) : 0;
  if (rtn != 0 || rtn2 != 0) {
    if (FSM_Shutdown.load()) {
      ttrace("Trans_commit: FSM_Shutdown caused THREAD_EXIT().\n");
      pthread_exit(nullptr);
    }
    char text[160];
    snprintf(text, sizeof text, "Trans_commit: trans_write/done error tp(0x%lx) rtn(0x%x) rtn2(0x%x)\n",
             ptr(tp), rtn, rtn2);
    jmsg(MSG_ERROR, "%s", text);
    trans_panic(text);
  }

  for (trans_item_rec_t* r = tp->t_recs; r && r != tp->t_rec_free; r = r->tir_next) {
    trans_item_t* item = r->tir_item;
    if (!item) continue;
    if (r->tir_flags & TIR_DIRTY) {
      if (commit_lsn) item->ti_ops->setcommitlsn(item, commit_lsn);
      item->ti_ops->unlock(item);
    } else if (item->ti_type == 4) {
      item->ti_ops->unlock(item);
    } else if (item->ti_type == TRANS_ITEM_TYPE_SB && RDWRLK_MYWLOCK(&sb_lock)) {
      char text[96];
      snprintf(text, sizeof text, "Trans_commit: tirp left locked and not DIRTY(type %d)\n",
               static_cast<int>(item->ti_type));
      jmsg(MSG_ERROR, "%s", text);
      trans_panic(text);
    }
  }
  if (tp->t_type == 1) flags |= TRANS_LAZY;
  std::memset(&tp->t_owner, 0, sizeof tp->t_owner);
  // From here the journal may complete the transaction and put it back.
  if (rdwrlk_wunlock(&tp->t_commit_lock) != 0) trans_panic("rdwrlk_wunlock");
  Journal_force_buf(flags, commit_lsn);
  stat_add(STAT_COMMIT, t0);
  if (held && rdwrlk_runlock(&tr_lock) != 0) trans_panic("rdwrlk_runlock");
}

void Trans_committed(trans_t* tp, int aborted) {
  if (rdwrlk_wlock(&tp->t_commit_lock) != 0) trans_panic("rdwrlk_wlock");
  J_ASSERT_TXT(tp->t_state & TRANS_STATE_COMMITTING, "tp->t_state & TRANS_STATE_COMMITTING");
  tp->t_state = TRANS_STATE_COMMITTED;
  xrfs_journal_t* j = xrfs_journal;
  ttrace("Trans_committed: tp/0x%lx lsn/0x%" PRIx64 " aborted/%d\n", ptr(tp), tp->t_lsn, aborted);
  for (trans_item_rec_t* r = tp->t_recs; r && r != tp->t_rec_free; r = r->tir_next) {
    trans_item_t* item = r->tir_item;
    if (!item || !(r->tir_flags & TIR_DIRTY)) continue;
    // Once listed the item may be pushed (and a DR item freed) at any time.
    uint32_t type = item->ti_type;
    const trans_item_ops_t* ops = item->ti_ops;
    uint64_t lsn = ops->committed(item, tp->t_lsn);
    mutex_lock(&j->j_ail_lock);
    if (aborted) item->ti_state |= TRANS_ITEM_ABORTED;
    if (lsn_above(lsn, item->ti_lsn))
      trans_ail_move_forward(item, lsn);
    else
      mutex_unlock(&j->j_ail_lock);
    if (type != TRANS_ITEM_TYPE_DR) ops->unpin(item);
  }
  RestoreJournalCommit(tp);
  // Its items hold the tail now (and its restore-journal items are queued).
  journal_release_tail(tp);
  if (rdwrlk_wunlock(&tp->t_commit_lock) != 0) trans_panic("rdwrlk_wunlock");
  trans_pool_free(tp);
  Journal_move_tail(0, 0x13);
}

void Trans_abort(trans_t* tp) {
  int held = tp->t_holds_tr_lock;
  J_ASSERT_TXT(pthread_equal(tp->t_owner, pthread_self()), "pthread_equal(tp->t_owner, THREAD_SELF())");
  J_ASSERT_TXT(tp->t_state & (TRANS_STATE_STARTED | TRANS_STATE_ACTIVE),
               "tp->t_state & (TRANS_STATE_STARTED|TRANS_STATE_ACTIVE)");
  ttrace("Trans_abort: tp/0x%lx\n", ptr(tp));
  tp->t_state = TRANS_STATE_ABORTED;
  run_release_callbacks(tp);
  for (trans_item_rec_t* r = tp->t_recs; r && r != tp->t_rec_free; r = r->tir_next)
    if (r->tir_item) r->tir_item->ti_ops->abort(r->tir_item);
  ic_journal_unreserve(tp);
  RestoreJournalAbort(tp);
  trans_pool_free(tp);
  if (held && rdwrlk_runlock(&tr_lock) != 0) trans_panic("rdwrlk_runlock");
}

void Trans_summary() {
  static const char* names[STAT_COUNT] = {"Reserve", "Commit"};
  if (rdwrlk_rlock(&tr_lock) != 0) trans_panic("rdwrlk_rlock");
  mutex_lock(&g_stats_lock);
  stats_report("FSM Trans SUMMARY", STAT_COUNT, names, g_stats);
  mutex_unlock(&g_stats_lock);
  if (rdwrlk_runlock(&tr_lock) != 0) trans_panic("rdwrlk_runlock");
}

#ifdef XRFS_TESTING
void trans_pool_reset_for_test();
void trans_reset_for_test() {
  trans_pool_reset_for_test();
  rdwrlk_destroy(&tr_lock);
  std::memset(&tr_lock, 0, sizeof tr_lock);
  g_warned.store(0);
  stats_init_array(g_stats, STAT_COUNT);
  std::memset(trans_base_reserve, 0, sizeof trans_base_reserve);
}
#endif
