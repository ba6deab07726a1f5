// The journal object and its start: process-wide state, the helpers the
// journal code shares (traces, panics, the lock-held check, pauses and
// parking), ic_journal_init with its buffer ring and threads, and the
// test-build take-down.
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/base/alloc.h"
#include "common/startup/libinit.h"
#include "common/base/settings.h"
#include "metadata/journal/journal.h"
#include "metadata/journal/journal_int.h"
#include "metadata/journal/trans_dr_journal.h"
#include "metadata/journal/transaction.h"
#include "server/cfgtables.h"
#include "server/physio.h"
#include "server/srvruntime.h"
#include "winsim/errors.h"
#include "winsim/status.h"

// The journal object, published by ic_journal_init before any journal thread starts and cleared by
// ic_journal_stop_for_test after it is freed.
xrfs_journal_t* xrfs_journal = nullptr;
journal_writeq_t* journal_writeq = nullptr;
pthread_mutex_t jp_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t jwp_cond = PTHREAD_COND_INITIALIZER;
// Zero while no wake is pending; journal_wake_pusher sets -1, so wakes that come before anything
// resets it to 0 send a single signal.
std::atomic<int> jp_wake{0};
uint64_t jp_rounds_begun = 0;
uint64_t jp_rounds_ended = 0;
pthread_cond_t jp_round_cond = PTHREAD_COND_INITIALIZER;
#ifdef XRFS_TESTING
uint64_t jp_asked_round = 0;
uint64_t jp_asked_high_water = 0;
bool jp_on_request = false;
#endif
pthread_mutex_t df_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t df_cond = PTHREAD_COND_INITIALIZER;
std::atomic<int> df_request{0};
int df_lazy = 0;
// Set by journal_quiescent; once FSM_Shutdown is also set, the worker parks instead of taking a
// queued buffer.
int jwq_quiesced = 0;
std::atomic<int> FSM_Shutdown{0};
// The extent of the latest successful journal write, which ic_journal_doio checks the next write
// against; a size of 0 turns that check off until the first write.
uint32_t last_write_block = 0;
uint64_t last_start_write_byte = 0;
uint32_t last_write_size = 0;
std::atomic<int> ail_push_count{0};
void (*ail_push_hook)() = nullptr;
// Stage 1 ends the pusher and the delayed flusher; stage 2 also ends the worker once nothing is
// queued and it gathers no forcers.
std::atomic<int> journal_threads_stop{0};

namespace {

pthread_mutex_t g_threads_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_threads_cond = PTHREAD_COND_INITIALIZER;
// Journal threads counted in by start_thread and out by journal_thread_leave; wait_threads sleeps
// on g_threads_cond until it drops.
int g_threads_running = 0;
void (*g_pause_hook)(int usecs) = nullptr;
#ifdef XRFS_TESTING
void (*g_park_sleep)(uint32_t ms) = nullptr;
#endif

// A line longer than the 511 characters the buffer holds is cut short by vsnprintf, and nothing is
// formatted when no message hook is installed.
void vtrace(int level, const char* format, va_list ap) {
  msg_hook_fn hook = lib_hooks.msg_hook;
  if (!hook) return;
  char line[512];
  vsnprintf(line, sizeof line, format, ap);
  hook(level, line);
}

}  // namespace

#ifdef XRFS_TESTING
std::atomic<int> journal_parked{0};
std::atomic<int> journal_park_release{0};
#endif

// Traces always go out at MSG_DEBUG, and only when one of the given bits is set in Debug.
void jtrace_bit(int32_t bit, const char* format, ...) {
  if (!(Debug & bit)) return;
  va_list ap;
  va_start(ap, format);
  vtrace(MSG_DEBUG, format, ap);
  va_end(ap);
}

void jmsg(int level, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vtrace(level, format, ap);
  va_end(ap);
}

// The abort ends the process whatever assert_fail does, as the [[noreturn]] declaration requires.
void journal_fatal(const char* source, const char* text, int line) {
  assert_fail("", text, 1, source, line);
  abort();
}

namespace {

bool held_by_caller(pthread_mutex_t* mutex) {
  // The mutex checks its owner: a lock by the thread that holds it fails at
  // once (EDEADLK). A time limit already past keeps the probe from waiting
  // when another thread holds it; a free mutex is taken and given back.
  static const timespec past = {0, 0};
  int rc = pthread_mutex_timedlock(mutex, &past);
  // The pthread result is mapped through winsim before it is compared, since the code compares it
  // with the W_ error number.
  if (winsim::crt_errno_from_linux(rc) == W_EDEADLK) return true;
  if (rc == 0) pthread_mutex_unlock(mutex);
  return false;
}

}  // namespace

// Fails both when the mutex is free and when another thread holds it.
void journal_assert_held(pthread_mutex_t* mutex, const char* text, const char* source, int line) {
  if (!held_by_caller(mutex)) assert_fail("ASSERT failed ", text, 1, source, line);
}

void journal_pause_usecs(int usecs) {
  if (g_pause_hook)
    g_pause_hook(usecs);
  else
    sleep_usecs(usecs);
}

// A relaxed read: the physical I/O layer updates the value concurrently, and no ordering with
// other data is needed.
uint64_t journal_latest_write_usecs() {
  return __atomic_load_n(&pio_last_hipri_write_usecs, __ATOMIC_RELAXED);
}

// The check and the store are done together under jp_lock, so a signal is sent only when the state
// moves from 0 to -1.
void journal_wake_pusher() {
  mutex_lock(&jp_lock);
  if (jp_wake.load() == 0) THREAD_COND_SIGNAL(&jwp_cond);
  jp_wake.store(-1);
  mutex_unlock(&jp_lock);
}

// Never returns in a normal build; a test build counts each pass in journal_parked so a test can
// see the thread parked, and ends the thread once journal_park_release is set.
void journal_park_forever() {
  for (;;) {
#ifdef XRFS_TESTING
    journal_parked.fetch_add(1);
    if (journal_park_release.load()) pthread_exit(nullptr);
    if (g_park_sleep) {
      g_park_sleep(JOURNAL_PARK_MS);
      continue;
    }
#endif
    // Milliseconds split into seconds and nanoseconds, for example 1500 ms becomes 1 s and
    // 500000000 ns.
    timespec ts{static_cast<time_t>(JOURNAL_PARK_MS / 1000),
                static_cast<long>(JOURNAL_PARK_MS % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
  }
}

void journal_thread_enter() {
  mutex_lock(&g_threads_lock);
  ++g_threads_running;
  mutex_unlock(&g_threads_lock);
}

void journal_thread_leave() {
  // The broadcast lets wait_threads check the lowered count.
  Pio_thread_clear();
  mutex_lock(&g_threads_lock);
  --g_threads_running;
  pthread_cond_broadcast(&g_threads_cond);
  mutex_unlock(&g_threads_lock);
}

bool journal_timed_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  abstime_t at;
  // The deadline is 1000000000 ns, one second, from now.
  abstime_after(&at, 1000000000u, 1);
  timespec deadline = abstime_to_timespec(at);
  int rc = pthread_cond_timedwait(cond, mutex, &deadline);
  return rc != 0;  // only the time-out ends a wait with a non-zero result
}

// ---- Building the journal ----

namespace {

// A default mutex: J_ASSERT_HELD depends on the error-check type, which only init_checked_mutex
// sets.
void init_mutex(pthread_mutex_t* m, const char* text) {
  if (pthread_mutex_init(m, nullptr) != 0) J_PANIC(text);
}
// A lock whose holder is checked (J_ASSERT_HELD): it knows its owner, so a
// second lock by its holder and an unlock by another thread fail (and
// mutex_lock and mutex_unlock end the process) instead of going unnoticed.
void init_checked_mutex(pthread_mutex_t* m, const char* text) {
  pthread_mutexattr_t a;
  if (pthread_mutexattr_init(&a) != 0) J_PANIC(text);
  int rc = pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ERRORCHECK);
  // The mutex is created only if the type was set; rc carries either failure to the single panic,
  // after the attribute is destroyed on both paths.
  if (rc == 0) rc = pthread_mutex_init(m, &a);
  pthread_mutexattr_destroy(&a);
  if (rc != 0) J_PANIC(text);
}
void init_cond(pthread_cond_t* c, const char* text) {
  if (pthread_cond_init(c, nullptr) != 0) J_PANIC(text);
}

// The thread is counted before it exists, so wait_threads sees it even before it runs. A creation
// interrupted by a signal is retried; any other failure takes the count back and panics. Threads
// are detached and get no argument; they read the published globals.
void start_thread(void* (*body)(void*), const char* text) {
  journal_thread_enter();
  for (;;) {
    pthread_t t;
    int rc = pthread_create(&t, thread_attr_detached(), body, nullptr);
    if (rc == 0) return;
    if (winsim::crt_errno_from_linux(rc) == W_EINTR) continue;
    journal_thread_leave();
    J_PANIC(text);
  }
}

}  // namespace

// Header and trailer images of an empty buffer.
void ic_journal_reset_images(ic_journal_t* ic) {
  // Zeroing first leaves every field that is not set here at 0.
  std::memset(&ic->ic_buf_hdr, 0, sizeof ic->ic_buf_hdr);
  std::memset(&ic->ic_trailer, 0, sizeof ic->ic_trailer);
  ic->ic_buf_hdr.jbh_std_hdr.signature = JOURNAL_LOG_SIGNATURE;
  ic->ic_buf_hdr.jbh_std_hdr.type = JOURNAL_TYPE_REC_HEADER;
  ic->ic_buf_hdr.jbh_version = JOURNAL_VERSION;
  ic->ic_trailer.jbt_std_hdr.signature = JOURNAL_LOG_SIGNATURE;
  ic->ic_trailer.jbt_std_hdr.type = JOURNAL_TYPE_REC_TRAILER;
}

void ic_journal_init(uint64_t start_lsn) {
  // The writer puts every log buffer where the descriptor says: only one
  // that passes the descriptor check of every journal tool is used.
  char why[256];
  if (journal_desc_check(why, sizeof why) != 0) {
    jmsg(MSG_ERROR, "ic_journal_init: %s\n", why);
    J_PANIC("ic_journal_init: Journal Descriptor is corrupt.");
  }
  // Zeroed, so every field not set below (counters, AIL list ends, waiter counts) starts at 0.
  auto* j = static_cast<xrfs_journal_t*>(XR_ALLOC(sizeof(xrfs_journal_t)));
  if (!j) J_PANIC("ic_journal_init: xrfs_journal GMalloc failed");
  std::memset(j, 0, sizeof *j);
  j->j_next_tid = 1;
  // j_lock, j_rsvq_lock and j_ail_lock are created as checked locks; the other journal locks are
  // plain.
  init_checked_mutex(&j->j_lock, "ic_journal_init: THREAD_MUTEX_INIT of xrfs_journal->j_lock");
  init_checked_mutex(&j->j_rsvq_lock,
                     "ic_journal_init: THREAD_MUTEX_INIT xrfs_journal->j_rsvq_lock");
  init_cond(&j->j_force_cond, "ic_journal_init: THREAD_COND_INIT xrfs_journal->j_force_cond");
  init_cond(&j->j_ic_cond, "ic_journal_init: THREAD_COND_INIT xrfs_journal->j_ic_cond");
  init_mutex(&j->j_ail_pinned_lock,
             "ic_journal_init: THREAD_MUTEX_INIT xrfs_journal->j_ail_pinned_lock");
  init_cond(&j->j_ail_pinned_cond,
            "ic_journal_init: THREAD_COND_INIT xrfs_journal->j_ail_pinned_cond");
  init_checked_mutex(&j->j_ail_lock, "ic_journal_init: THREAD_MUTEX_INIT xrfs_journal->j_ail_lock");
  init_mutex(&j->j_cmt_lock, "ic_journal_init: THREAD_MUTEX_INIT xrfs_journal->j_cmt_lock");

  const journal_desc_t* d = icJournal_desc;
  // j_start becomes a byte offset while j_end stays a block number: ic_journal_doio takes (j_end +
  // 1) << JournalBlkShift as the byte end of the area.
  j->j_start = d->journal_base << JournalBlkShift;
  j->j_end = d->journal_end;
  j->j_root = d->journal_root;
  j->j_size_blocks = d->journal_size;
  j->j_size_bytes = d->journal_size << JournalBlkShift;
  j->j_rsvq_bytes = 0;

  // A start LSN of 0 means a fresh journal, starting at TRANS_LSN_MAKE(1, 0).
  j->j_tail_lsn = start_lsn ? start_lsn : TRANS_LSN_MAKE(1, 0);
  // The start LSN names the first buffer still to be written, so nothing of
  // this life is on disk yet: a force of that buffer must wait for it.
  j->j_sync_lsn = 0;
  // The first buffer is placed at the cycle and block of the tail LSN.
  j->j_current_seq = TRANS_LSN_SEQ(j->j_tail_lsn);
  j->j_current_block = TRANS_LSN_BLOCK(j->j_tail_lsn);

  // The completion code asserts that a buffer is never its own successor, so the ring needs two
  // buffers at least.
  J_ASSERT_TXT(Journal_ic_num >= 2, "Journal_ic_num >= 2");
  j->j_num_iclogs = Journal_ic_num;
  ic_journal_t* first = nullptr;
  ic_journal_t* prev = nullptr;
  uint32_t size = static_cast<uint32_t>(Journal_ic_size) << FsBlockShift;
  for (int i = 0; i < Journal_ic_num; ++i) {
    auto* ic = static_cast<ic_journal_t*>(XR_ALLOC(sizeof(ic_journal_t)));
    if (!ic) J_PANIC("ic_journal_init: GMalloc of ic_journal failed");
    std::memset(ic, 0, sizeof *ic);
    ic->ic_buf = static_cast<uint8_t*>(alloc_page_zeroed(size));
    if (!ic->ic_buf) J_PANIC("ic_journal_init: AllocAndPinMemory of ic_buf failed");
    init_cond(&ic->ic_force_cond, "ic_journal_init: THREAD_COND_INIT ic_journal->ic_force_cond");
    ic->ic_state = IC_AVAILABLE;
    // The buffer has no LSN yet, so ic_journal_is_lsn_written skips it.
    ic->ic_lsn_needed = 1;
    ic->ic_size = size;
    ic->ic_offset = IC_EMPTY_OFFSET;
    ic_journal_reset_images(ic);
    if (prev) {
      prev->ic_next = ic;
      ic->ic_prev = prev;
    } else {
      first = ic;
    }
    prev = ic;
  }
  // The ring is closed. With three buffers a, b and c, a and c each link to the other, and
  // j_ic_journal, the current buffer, is a.
  prev->ic_next = first;
  first->ic_prev = prev;
  j->j_ic_journal = first;

  // Zeroed: an empty queue whose turn counter jwq_next starts at 0, which take_next matches
  // against each buffer's ic_write_seq.
  auto* q = static_cast<journal_writeq_t*>(XR_ALLOC(sizeof(journal_writeq_t)));
  if (!q) J_PANIC("ic_journal_init: GMalloc of journal_writeq failed");
  std::memset(q, 0, sizeof *q);
  init_mutex(&q->jwq_lock, "ic_journal_init: THREAD_MUTEX_INIT journal_writeq->jwq_lock");
  init_cond(&q->jwq_cond, "ic_journal_init: THREAD_COND_INIT journal_writeq->jwq_cond");

  // Published before any thread runs; the threads and every transaction
  // read the object through this pointer.
  xrfs_journal = j;
  journal_writeq = q;
  // Per-life state is reset, so an init after ic_journal_stop_for_test starts like the first one.
  last_write_block = 0;
  last_start_write_byte = 0;
  last_write_size = 0;
  jwq_quiesced = 0;
  journal_threads_stop.store(0);
  // This must follow the publication of the object: at take-down the hooks are found bound to this
  // journal's j_ail_lock.
  Trans_install_hooks();

  init_mutex(&jp_lock, "ic_journal_init: THREAD_MUTEX_INIT jp_lock");
  init_cond(&jwp_cond, "ic_journal_init: THREAD_COND_INIT jwp_cond");
  // Zero, so the first journal_wake_pusher signals.
  jp_wake.store(0);
  // The pusher starts first, then the delayed flusher, then the worker, which writes what they
  // queue.
  start_thread(ic_journal_pusher, "ic_journal_init: THREAD_CREATE of ic_pusher_thread failed");

  init_mutex(&df_lock, "ic_journal_init: THREAD_MUTEX_INIT df_lock");
  init_cond(&df_cond, "ic_journal_init: THREAD_COND_INIT jwp_cond");
  df_request.store(0);
  df_lazy = 0;
  start_thread(ic_journal_delayed_flusher,
               "ic_journal_init: THREAD_CREATE of delayed flusher failed");

  start_thread(ic_journal_worker, "ic_journal_init: THREAD_CREATE of ic_worker_thread failed");
}

#ifdef XRFS_TESTING

namespace {

// The deadline is absolute CLOCK_REALTIME time with the nanoseconds carried over; for example,
// 600000000 ns plus 1500 ms gives 2100000000 ns, so 2 s is added and 100000000 ns remain. The wait
// ends when the count is reached or on a timeout, and the result tells which.
bool wait_threads(int at_most, uint32_t timeout_ms) {
  timespec end;
  clock_gettime(CLOCK_REALTIME, &end);
  uint64_t ns = static_cast<uint64_t>(end.tv_nsec) + uint64_t{timeout_ms} * 1000000u;
  end.tv_sec += static_cast<time_t>(ns / 1000000000u);
  end.tv_nsec = static_cast<long>(ns % 1000000000u);
  mutex_lock(&g_threads_lock);
  int rc = 0;
  while (g_threads_running > at_most && rc == 0)
    rc = pthread_cond_timedwait(&g_threads_cond, &g_threads_lock, &end);
  bool ok = g_threads_running <= at_most;
  mutex_unlock(&g_threads_lock);
  return ok;
}

}  // namespace

// Returns 0 when no journal exists or once it is taken down, and -1 when a stage's threads are
// still running after timeout_ms; the journal is then left in place.
int ic_journal_stop_for_test(uint32_t timeout_ms) {
  xrfs_journal_t* j = xrfs_journal;
  journal_writeq_t* q = journal_writeq;
  if (!j) return 0;
  // The pusher and the flusher first: either may still queue buffers.
  journal_threads_stop.store(1);
  mutex_lock(&jp_lock);
  pthread_cond_broadcast(&jwp_cond);
  mutex_unlock(&jp_lock);
  mutex_lock(&df_lock);
  pthread_cond_broadcast(&df_cond);
  mutex_unlock(&df_lock);
  // At most one thread, the worker, may still run.
  if (!wait_threads(1, timeout_ms)) return -1;
  // Then the worker, once it has written what is queued.
  journal_threads_stop.store(2);
  mutex_lock(&q->jwq_lock);
  pthread_cond_broadcast(&q->jwq_cond);
  mutex_unlock(&q->jwq_lock);
  if (!wait_threads(0, timeout_ms)) return -1;

  // Items still listed outlive this journal (the superblock item lives for
  // the process): they leave the list; restore-journal items, which the
  // list owns, are freed.
  for (trans_item_t* tip = j->j_ail_tail; tip;) {
    trans_item_t* next = tip->ti_next;
    tip->ti_next = tip->ti_prev = nullptr;
    tip->ti_lsn = 0;
    tip->ti_state &= ~(TRANS_ITEM_IN_AIL | TRANS_ITEM_NO_RELOG);
    if (tip->ti_type == TRANS_ITEM_TYPE_DR) trans_dr_abort(tip);
    tip = next;
  }
  j->j_ail_head = j->j_ail_tail = nullptr;

  ic_journal_t* ic = j->j_ic_journal;
  // The ring is circular, so it is freed by count, not until a null link.
  for (int i = 0; i < j->j_num_iclogs; ++i) {
    ic_journal_t* next = ic->ic_next;
    pthread_cond_destroy(&ic->ic_force_cond);
    XR_FREE(ic->ic_buf);
    XR_FREE(ic);
    ic = next;
  }
  pthread_mutex_destroy(&j->j_lock);
  pthread_mutex_destroy(&j->j_rsvq_lock);
  pthread_mutex_destroy(&j->j_ail_lock);
  pthread_mutex_destroy(&j->j_ail_pinned_lock);
  pthread_mutex_destroy(&j->j_cmt_lock);
  pthread_cond_destroy(&j->j_ic_cond);
  pthread_cond_destroy(&j->j_force_cond);
  pthread_cond_destroy(&j->j_ail_pinned_cond);
  pthread_mutex_destroy(&q->jwq_lock);
  pthread_cond_destroy(&q->jwq_cond);
  XR_FREE(q);
  // Read before j is freed, since it compares against j's own lock.
  const bool bound = trans_layer.ail_lock == &j->j_ail_lock;
  XR_FREE(j);
  xrfs_journal = nullptr;
  journal_writeq = nullptr;
  // The item kinds no longer reach the locks of the journal just freed.
  if (bound) Trans_install_hooks();
  FSM_Shutdown.store(0);
  journal_threads_stop.store(0);
  jp_wake.store(0);
  mutex_lock(&jp_lock);
  // Reset under jp_lock, the lock the pusher reads these under.
  jp_asked_round = 0;
  jp_on_request = false;
  mutex_unlock(&jp_lock);
  df_request.store(0);
  df_lazy = 0;
  jwq_quiesced = 0;
  ail_push_count.store(0);
  ail_push_hook = nullptr;
  last_write_block = 0;
  last_start_write_byte = 0;
  last_write_size = 0;
  return 0;
}

void (*journal_completion_hook_for_test)(uint64_t lsn) = nullptr;
void (*journal_force_woken_hook_for_test)(uint64_t lsn) = nullptr;
void journal_pause_for_test(void (*pause_usecs)(int usecs)) { g_pause_hook = pause_usecs; }

// Asks for the round after the ones already begun, for example round 5 when 4 have begun, and
// waits until the ended count reaches it or the threads are told to stop.
void journal_push_round_for_test(uint64_t high_water) {
  mutex_lock(&jp_lock);
  const uint64_t round = jp_rounds_begun + 1;
  jp_asked_round = round;
  jp_asked_high_water = high_water;
  THREAD_COND_BROADCAST(&jwp_cond);
  while (jp_rounds_ended < round && !journal_threads_stop.load())
    THREAD_COND_WAIT(&jp_round_cond, &jp_lock);
  mutex_unlock(&jp_lock);
}

void journal_push_on_request_for_test(bool on) {
  mutex_lock(&jp_lock);
  jp_on_request = on;
  // The broadcast makes the pusher look at the new mode at once.
  THREAD_COND_BROADCAST(&jwp_cond);
  mutex_unlock(&jp_lock);
}
void journal_park_sleep_for_test(void (*sleep_ms)(uint32_t ms)) { g_park_sleep = sleep_ms; }

#endif
