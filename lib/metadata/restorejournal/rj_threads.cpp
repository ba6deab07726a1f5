// Restore-journal threads: the flush queue filled at commit, the flusher
// that writes and syncs it, the file thread that rolls files on request or
// at the size and age limits, and the hold on the metadata journal's tail.
#include <pthread.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "common/base/alloc.h"
#include "common/base/settings.h"
#include "common/startup/libinit.h"
#include "common/base/log.h"
#include "metadata/sb/clockwatch.h"
#include "metadata/restorejournal/restorejournal.h"
#include "metadata/restorejournal/rj_int.h"
#include "metadata/sb/sb.h"
#include "server/cfgtables.h"
#include "winsim/errors.h"
#include "winsim/status.h"

int rj_threads_running = 0;
int rj_threads_stop = 0;

namespace {

constexpr uint32_t RJ_ROLL_BIT = 0x80000000u;
constexpr uint64_t RJ_SYNC_INTERVAL_US = 1000000;

unsigned long tpx(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

// LSNs compare as signed 64-bit numbers.
int rj_lsn_compare(uint64_t a, uint64_t b) {
  auto x = static_cast<int64_t>(a), y = static_cast<int64_t>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}
#define TRANS_LSN_COMPARE(a, b) rj_lsn_compare((a), (b))

clock_stamp_t g_last_sync = {0, 0};

// A timed wait of the wait period; true when it timed out.
bool timed_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  timespec deadline = rj_deadline();
  int rc = pthread_cond_timedwait(cond, mutex, &deadline);
  return rc != 0;
}

void free_queue_locked() {
  rj_node_t* n = rj_flush_queue.head;
  while (n) {
    rj_node_t* next = n->next;
    rj_node_free(n);
    n = next;
  }
  rj_flush_queue.head = rj_flush_queue.tail = nullptr;
  flush_queue_count = 0;
}

// Whether a flusher thread runs (restore_flusher_lock): without one, a
// thread that must wait for the queue to be synced syncs it itself.
bool g_flusher_running = false;

// Leaves the thread's count and wakes whoever waits for threads to end.
void thread_leaves_locked() {
  --rj_threads_running;
  pthread_cond_broadcast(&restore_flusher_cond);
}
void flusher_leaves_locked() {
  g_flusher_running = false;
  thread_leaves_locked();
}

// Writes the queued items to the open file and hands them to the system.
// false after a severity-1 report (the items not written stay queued).
bool write_queue_locked() {
  while (rj_flush_queue.head) {
    if (!gzRJfilep) {
      RJ_report(1, "Failed to write restore journal data to file %s: %s", RestoreJournalFilePath,
                "no restore journal file is open");
      return false;
    }
    rj_node_t* n = rj_flush_queue.head;
    rj_flush_queue.head = n->next;
    if (!rj_flush_queue.head) rj_flush_queue.tail = nullptr;
    --flush_queue_count;
    uint32_t bytes = RJ_item_bytes(n->item);
    int w = zstream::gzwrite(gzRJfilep, n->item, bytes);
    if (w == static_cast<int>(bytes))
      rj_note_lsn(rj_item_lsn_of(n->item));
    rj_node_free(n);
    if (w < static_cast<int>(bytes)) {
      RJ_report(1, "Failed to write restore journal data to file %s: %s", RestoreJournalFilePath,
                zstream::gzerror(gzRJfilep, nullptr));
      return false;
    }
    RJ_trace("Decremented flush_queue_count to %d.\n ", flush_queue_count);
  }
  rj_flush_queue.tail = nullptr;
  RJ_trace("Flusher: Write completes.\n");
  if (gzRJfilep && zstream::gzflush(gzRJfilep, 2) != 0) {
    RJ_report(1, "Failed to sync flush restore journal file %s: %s", RestoreJournalFilePath,
              zstream::gzerror(gzRJfilep, nullptr));
    return false;
  }
  rj_step(RJ_STEP_WRITE, RestoreJournalFilePath, nullptr, RestoreJournalFd);
  return true;
}

// The open file's length at its last sync, and which file that was.
uint64_t g_synced_ino = 0;
uint64_t g_synced_len = 0;

// The restore journal went off with a file open: what was written to it
// after its last sync was never acknowledged, and may end inside an item;
// it goes now, so that the next start finds the file whole.
void cut_unsynced_locked() {
  if (!gzRJfilep || RestoreJournalFd < 0) return;
  const uint64_t keep = g_synced_ino == RestoreJournalInode ? g_synced_len : 0;
  __fpurge(gzRJfilep);
  struct stat st{};
  if (fstat(RestoreJournalFd, &st) != 0 || uint64_t(st.st_size) <= keep) return;
  if (ftruncate(RestoreJournalFd, off_t(keep)) != 0 || fsync(RestoreJournalFd) != 0) return;
  rj_step(RJ_STEP_SYNC, RestoreJournalFilePath, nullptr, RestoreJournalFd);
  char text[RJ_PATH_SIZE + 160];
  xsnprintf(text, sizeof text,
            "Restore journal file %s: the %" PRIu64 " bytes written after its last sync are cut off.\n",
            RestoreJournalFilePath, uint64_t(st.st_size) - keep);
  xr_msg_text(MSG_WARNING, text);
}

}  // namespace

// The flusher's sync: what was written reaches the disk with one forced
// write, and nothing else; what a start must know of the file it learns by
// reading it (rj_takeover.cpp).
int rj_sync_locked() {
  if (!gzRJfilep) {
    RJ_report(1, "Failed to fsync restore journal file %s: %s", RestoreJournalFilePath,
              "no restore journal file is open");
    return -1;
  }
  if (zstream::gzflush(gzRJfilep, 3) != 0) {
    RJ_report(1, "Failed to full flush restore journal file %s: %s", RestoreJournalFilePath,
              zstream::gzerror(gzRJfilep, nullptr));
    return -1;
  }
  if (fsync(RestoreJournalFd) != 0) {
    RJ_report(1, "Failed to fsync restore journal file %s: %s", RestoreJournalFilePath,
              strerror(errno));
    return -1;
  }
  rj_step(RJ_STEP_SYNC, RestoreJournalFilePath, nullptr, RestoreJournalFd);
  const off_t at = lseek(RestoreJournalFd, 0, SEEK_CUR);
  g_synced_ino = RestoreJournalInode;
  g_synced_len = at > 0 ? uint64_t(at) : 0;
  return 0;
}

namespace {

void* RJ_flusher_thread(void*) {
  mutex_lock(&restore_flusher_lock);
  for (;;) {
    XR_ASSERT(RestoreJournalFd >= 0);
    bool timed_out = false;
    if (!rj_threads_stop && !RJ_file_op)
      timed_out = timed_wait(&restore_flusher_cond, &restore_flusher_lock);
    rj_flush_requested = 0;
    bool stop = rj_threads_stop != 0;
    bool wake = false;
    RJ_trace("Flusher: Write starts.\n");

    bool failed = !write_queue_locked();

    if (!failed) {
      bool long_ago = !clock_stamp_is_set(g_last_sync.set) ||
                      clock_usecs_since(g_last_sync) > RJ_SYNC_INTERVAL_US;
      bool requested = rj_lsn_compare(rj_stall_lsn, oldest_queued_lsn) > 0;
      bool due = timed_out || requested || long_ago || RJ_file_op != RJ_UNDEFINED || stop;
      if (due && oldest_queued_lsn != 0) {
        RJ_trace("Flusher: Syncing from 0x%" PRIx64 ".\n", oldest_queued_lsn);
        if (timed_out || long_ago)
          RJ_trace("Flushing due to timeout.\n");
        else
          RJ_trace("Flushing due to request 0x%" PRIx64 " > 0x%" PRIx64 ".\n", rj_stall_lsn,
                   oldest_queued_lsn);
        if (rj_sync_locked() != 0) {
          failed = true;
        } else {
          wake = true;
          g_last_sync = clock_stamp_now();
          oldest_queued_lsn = 0;
        }
      }
    }

    // (A transaction's builder may have switched the restore journal off
    // meanwhile: nothing is rolled any more, the exit below follows.)
    if (!failed && RJ_enabled()) {
      int r = RJ_roll_file();
      if (r < 0) {
        oldest_queued_lsn = 0;
        RJ_file_op = RJ_UNDEFINED;
        rj_switch_off();
      } else if (r == 1) {
        // The stop operation completed the file and switched us off.
        free_queue_locked();
        mutex_unlock(&restore_flusher_lock);
        // Reported before the thread counts as gone, so a stop that waits for
        // it also waits for its last message.
        RJ_report(0, "Restore journal thread shutting down due to client request.\n");
        mutex_lock(&restore_flusher_lock);
        flusher_leaves_locked();
        mutex_unlock(&restore_flusher_lock);
        return nullptr;
      }
    }

    bool on = RJ_enabled() != 0;
    if (wake || !on) {
      RJ_trace("Waking waiters if sleeping.\n");
      pthread_cond_broadcast(&restore_flusher_cond);
    }
    if (!on) {
      // Nothing queued can be written any more; no one may wait for it.
      cut_unsynced_locked();
      free_queue_locked();
      oldest_queued_lsn = 0;
      RJ_file_op = RJ_UNDEFINED;
      mutex_unlock(&restore_flusher_lock);
      xr_msg_text(MSG_ERROR, "Restore journal thread exiting.\n");
      mutex_lock(&restore_flusher_lock);
      flusher_leaves_locked();
      mutex_unlock(&restore_flusher_lock);
      return nullptr;
    }
    if (stop) {
      flusher_leaves_locked();
      mutex_unlock(&restore_flusher_lock);
      return nullptr;
    }
  }
}

bool size_exceeded_locked() {
  return RestoreJournalMaxMB != 0 &&
         rj_file_size > static_cast<uint64_t>(static_cast<uint32_t>(RestoreJournalMaxMB)) * 1048576u;
}

bool age_exceeded_locked() {
  return RestoreJournalMaxHours != 0 &&
         xr_clock_seconds() > rj_file_start_time + int64_t{RestoreJournalMaxHours} * 3600;
}

void sb_set_roll(superblock_t* sb) { sb->sb_RJseqno |= RJ_ROLL_BIT; }
// The number of the file the roll opened (the file thread's own copy): the
// folder's next free number, which another process of the file system may
// have moved past ours + 1. A roll that opened none leaves the number.
uint32_t g_roll_target = 0;
void sb_end_roll(superblock_t* sb) {
  sb->sb_RJseqno &= ~RJ_ROLL_BIT;
  if (g_roll_target) sb->sb_RJseqno = g_roll_target;
}

// One pass of the file thread (RJ_file_request_lock held).
void RJ_file_check() {
  if (!RJ_enabled()) {
    // Nothing is rolled any more; a waiting requester is released.
    if (RJ_file_request) {
      RJ_file_request = 0;
      pthread_cond_broadcast(&RJ_file_request_cond);
    }
    return;
  }
  int op = RJ_file_request;
  bool sb_steps = op == RJ_FILE_ROLL;
  if (!op) {
    mutex_lock(&restore_flusher_lock);
    sb_steps = size_exceeded_locked() || age_exceeded_locked();
    mutex_unlock(&restore_flusher_lock);
    if (!sb_steps) return;
    op = RJ_FILE_ROLL;
  }
  if (sb_steps) {
    XR_ASSERT(rj_hooks.sb_trans != nullptr);
    rj_hooks.sb_trans(sb_set_roll);
    if (rj_hooks.journal_force) rj_hooks.journal_force();
  }
  mutex_lock(&restore_flusher_lock);
  XR_ASSERT(RJ_file_op == RJ_UNDEFINED);
  rj_rolled_to = 0;
  RJ_file_op = op;
  pthread_cond_broadcast(&restore_flusher_cond);  // the flusher acts at once
  while (RJ_file_op != RJ_UNDEFINED) {
    if (!RJ_enabled() || rj_threads_running < 2) {
      // The flusher is gone: no one will carry the operation out.
      RJ_file_op = RJ_UNDEFINED;
      break;
    }
    timed_wait(&restore_flusher_cond, &restore_flusher_lock);
  }
  g_roll_target = rj_rolled_to;
  mutex_unlock(&restore_flusher_lock);
  if (sb_steps) rj_hooks.sb_trans(sb_end_roll);
  RJ_file_request = 0;
  pthread_cond_broadcast(&RJ_file_request_cond);
}

void* RJ_file_thread(void*) {
  mutex_lock(&RJ_file_request_lock);
  for (;;) {
    if (rj_threads_stop) break;
    if (!RJ_file_request) timed_wait(&RJ_file_request_cond, &RJ_file_request_lock);
    if (rj_threads_stop) break;
    RJ_file_check();
  }
  if (RJ_file_request) {
    RJ_file_request = 0;
    pthread_cond_broadcast(&RJ_file_request_cond);
  }
  mutex_lock(&restore_flusher_lock);
  thread_leaves_locked();
  mutex_unlock(&restore_flusher_lock);
  mutex_unlock(&RJ_file_request_lock);
  return nullptr;
}

void start_one(void* (*body)(void*), const char* fatal_text) {
  const bool flusher = body == RJ_flusher_thread;
  mutex_lock(&restore_flusher_lock);
  ++rj_threads_running;
  if (flusher) g_flusher_running = true;
  mutex_unlock(&restore_flusher_lock);
  for (int start = 0;; ++start) {
    pthread_t t;
    int rc = pthread_create(&t, thread_attr_detached(), body, nullptr);
    if (rc == 0) return;
    if (winsim::crt_errno_from_linux(rc) == W_EINTR) {
      RJ_trace("StartRestoreJournalThreads: start %d\n", start);
      continue;
    }
    mutex_lock(&restore_flusher_lock);
    --rj_threads_running;
    if (flusher) g_flusher_running = false;
    mutex_unlock(&restore_flusher_lock);
    XR_PANIC(fatal_text);
    return;
  }
}

void RestoreJournalDRJournalItems(trans_t* tp, uint64_t lsn) {
  rj_list_t* l = rj_hooks.trans_list(tp);
  if (!l || !l->head) {
    RJ_trace("RestoreJournalDRJournalItems: no items. tp/0x%lx type %d  lsn 0x%" PRIx64 ".\n",
             tpx(tp), 0, lsn);
    return;
  }
  mutex_lock(&restore_flusher_lock);
  if (rj_flush_queue.tail)
    rj_flush_queue.tail->next = l->head;
  else
    rj_flush_queue.head = l->head;
  rj_flush_queue.tail = l->tail;
  RJ_trace("Currently %d items on flush queue.\n", flush_queue_count);
  for (rj_node_t* n = l->head; n; n = n->next) {
    rj_item_set_lsn(n->item, lsn);
    ++flush_queue_count;
    RJ_trace("RestoreJournalDRJournalItems: lsn  0x%" PRIx64 " Type %d Len %d.\n", lsn,
             static_cast<int>(rj_item_type_of(n->item)), static_cast<int>(rj_item_length_of(n->item)));
  }
  if (oldest_queued_lsn == 0 || rj_lsn_compare(oldest_queued_lsn, lsn) > 0) oldest_queued_lsn = lsn;
  RJ_trace("Now %d items on flush queue. oldest_queued_lsn 0x%" PRIx64 ".\n", flush_queue_count,
           oldest_queued_lsn);
  mutex_unlock(&restore_flusher_lock);
  l->head = l->tail = nullptr;
}

}  // namespace

void RestoreJournalCommit(trans_t* tp) {
  if (!RJ_enabled()) {
    // Items built before the switch went off are never written; they go
    // with the transaction instead of staying on its list.
    if (rj_hooks.trans_list && rj_hooks.trans_list(tp)) {
      rj_list_t* l = rj_hooks.trans_list(tp);
      for (rj_node_t* n = l->head; n;) {
        rj_node_t* next = n->next;
        rj_node_free(n);
        n = next;
      }
      l->head = l->tail = nullptr;
    }
    return;
  }
  RJ_trace("RestoreJournalCommit: START tp(0x%lx)\n", tpx(tp));
  XR_ASSERT(rj_hooks.trans_list != nullptr && rj_hooks.trans_lsn != nullptr);
  uint64_t lsn = rj_hooks.trans_lsn(tp);
  if (!lsn) assert_fail("ASSERT failed ", "tp->t_lsn", 1, XR_SOURCE_NAME, __LINE__);
  RestoreJournalDRJournalItems(tp, lsn);
  if (Debug & RJ_DEBUG_BIT) {
    // The flusher changes the mark under its lock; read it there.
    mutex_lock(&restore_flusher_lock);
    const uint64_t oldest = oldest_queued_lsn;
    mutex_unlock(&restore_flusher_lock);
    RJ_trace("RestoreJournalCommit: END tp(0x%lx). oldest queued lsn/0x%" PRIx64 "\n", tpx(tp),
             oldest);
  }
}

void RestoreJournalRequestFlush(uint64_t tail_lsn) {
  if (!RJ_enabled()) return;
  mutex_lock(&restore_flusher_lock);
  RJ_trace("RestoreJournalRequestFlush: tail_lsn/0x%" PRIx64 ".\n", tail_lsn);
  if (static_cast<int64_t>(tail_lsn - last_requested_lsn) > 0) {
    RJ_trace("flush request: tail lsn 0x%" PRIx64 ", last_requested_lsn: 0x%" PRIx64 ".\n",
             tail_lsn, last_requested_lsn);
    if (rj_flush_requested == 0) {
      rj_flush_requested = 1;
      pthread_cond_broadcast(&restore_flusher_cond);
      RJ_trace("Request flush for tail_lsn 0x%" PRIx64 ".\n", tail_lsn);
    }
    last_requested_lsn = tail_lsn;
  }
  mutex_unlock(&restore_flusher_lock);
}

void RestoreJournalCheckTail(uint64_t tail_lsn) {
  if (!RJ_enabled()) return;
  mutex_lock(&restore_flusher_lock);
  if (oldest_queued_lsn != 0 && rj_lsn_compare(oldest_queued_lsn, tail_lsn) < 0) {
    RJ_trace("Tail of journal 0x%" PRIx64 " moving past oldest_queued_lsn 0x%" PRIx64
             ", need to sync",
             tail_lsn, oldest_queued_lsn);
    while (RJ_enabled() && oldest_queued_lsn != 0 &&
           rj_lsn_compare(oldest_queued_lsn, tail_lsn) < 0) {
      if (!g_flusher_running) {
        // No flusher will sync them (its threads not started yet, or
        // ended): the waiter does. A failure switches the restore journal
        // off, which ends the wait.
        if (write_queue_locked() && rj_sync_locked() == 0) {
          g_last_sync = clock_stamp_now();
          oldest_queued_lsn = 0;
        }
        continue;
      }
      rj_stall_lsn = tail_lsn;
      RJ_trace("STALL: tail_lsn is 0x%" PRIx64 ", waiting for oldest_queued_lsn  0x%" PRIx64
               " to be synced. \n",
               tail_lsn, oldest_queued_lsn);
      if (rj_flush_requested == 0) {
        rj_flush_requested = 1;
        pthread_cond_broadcast(&restore_flusher_cond);
      }
      timed_wait(&restore_flusher_cond, &restore_flusher_lock);
    }
    RJ_trace("Wait for sync in verify completed.\n");
  }
  // Once the restore journal is off nothing holds the tail any more.
  if (RJ_enabled() && oldest_queued_lsn != 0)
    XR_ASSERT(TRANS_LSN_COMPARE(tail_lsn, oldest_queued_lsn) <= 0);
  mutex_unlock(&restore_flusher_lock);
}

void RestoreJournalAssertTail(uint64_t tail_lsn) {
  if (!RJ_enabled()) return;
  mutex_lock(&restore_flusher_lock);
  if (oldest_queued_lsn != 0) XR_ASSERT(TRANS_LSN_COMPARE(tail_lsn, oldest_queued_lsn) <= 0);
  mutex_unlock(&restore_flusher_lock);
}

uint32_t RestoreJournalFileRequest(int op) {
  if (!RJ_enabled()) return 0;
  mutex_lock(&RJ_file_request_lock);
  auto file_thread_gone = [] {
    mutex_lock(&restore_flusher_lock);
    bool gone = rj_threads_running == 0 || rj_threads_stop;
    mutex_unlock(&restore_flusher_lock);
    return gone;
  };
  while (RJ_file_request != 0 && !file_thread_gone())
    timed_wait(&RJ_file_request_cond, &RJ_file_request_lock);
  if (!file_thread_gone()) {
    RJ_file_request = op;
    pthread_cond_broadcast(&RJ_file_request_cond);
    while (RJ_file_request != 0) {
      if (file_thread_gone()) {
        RJ_file_request = 0;
        break;
      }
      timed_wait(&RJ_file_request_cond, &RJ_file_request_lock);
    }
  }
  uint32_t seq = icSB ? icSB->sb_RJseqno : 0;
  mutex_unlock(&RJ_file_request_lock);
  return seq;
}

void StartRestoreJournalThreads() {
  if (!RJ_enabled()) return;
  mutex_lock(&restore_flusher_lock);
  rj_threads_stop = 0;
  mutex_unlock(&restore_flusher_lock);
  start_one(RJ_flusher_thread, "RestoreJournalFlusherThread flusher THREAD_CREATE");
  start_one(RJ_file_thread, "RestoreJournalFlusherThread file THREAD_CREATE");
}

int RestoreJournalStopThreads(uint32_t timeout_ms) {
  mutex_lock(&RJ_file_request_lock);
  mutex_lock(&restore_flusher_lock);
  rj_threads_stop = 1;
  pthread_cond_broadcast(&restore_flusher_cond);
  mutex_unlock(&restore_flusher_lock);
  pthread_cond_broadcast(&RJ_file_request_cond);
  mutex_unlock(&RJ_file_request_lock);

  timespec end;
  clock_gettime(CLOCK_REALTIME, &end);
  uint64_t ns = static_cast<uint64_t>(end.tv_nsec) + uint64_t{timeout_ms} * 1000000u;
  end.tv_sec += static_cast<time_t>(ns / 1000000000u);
  end.tv_nsec = static_cast<long>(ns % 1000000000u);
  mutex_lock(&restore_flusher_lock);
  int rc = 0;
  while (rj_threads_running > 0 && rc == 0)
    rc = pthread_cond_timedwait(&restore_flusher_cond, &restore_flusher_lock, &end);
  int left = rj_threads_running;
  mutex_unlock(&restore_flusher_lock);
  return left == 0 ? 0 : -1;
}

int rj_end_earlier_start() {
  mutex_lock(&restore_flusher_lock);
  const bool running = rj_threads_running > 0;
  mutex_unlock(&restore_flusher_lock);
  if (running && RestoreJournalStopThreads(RJ_END_WAIT_MS) != 0) {
    RJ_report(1, "Restore journal threads of the earlier start did not end.");
    return -1;
  }
  mutex_lock(&restore_flusher_lock);
  if (gzRJfilep) {
    // What was written reaches the disk; the file keeps its name, as a stop
    // of the process would leave it, and this start completes it.
    if (zstream::gzflush(gzRJfilep, 3) == 0 && fsync(RestoreJournalFd) == 0)
      rj_step(RJ_STEP_SYNC, RestoreJournalFilePath, nullptr, RestoreJournalFd);
    zstream::gzclose(gzRJfilep);
  } else if (RestoreJournalFd >= 0) {
    close(RestoreJournalFd);
  }
  gzRJfilep = nullptr;
  RestoreJournalFd = -1;
  RestoreJournalFilePath[0] = '\0';
  RestoreJournalInode = 0;
  rj_file_size = 0;
  rj_open_identity(0, 0, 0);
  free_queue_locked();
  // The new start's journal may count its LSNs from anywhere.
  oldest_queued_lsn = last_requested_lsn = rj_stall_lsn = 0;
  rj_flush_requested = 0;
  RJ_file_op = RJ_UNDEFINED;
  mutex_unlock(&restore_flusher_lock);
  mutex_lock(&RJ_file_request_lock);
  RJ_file_request = 0;
  mutex_unlock(&RJ_file_request_lock);
  return 0;
}

#ifdef XRFS_TESTING
void rj_reset_for_test() {
  mutex_lock(&restore_flusher_lock);
  free_queue_locked();
  if (gzRJfilep)
    zstream::gzclose(gzRJfilep);
  else if (RestoreJournalFd >= 0)
    close(RestoreJournalFd);
  gzRJfilep = nullptr;
  RestoreJournalFd = -1;
  RestoreJournalFilePath[0] = '\0';
  RestoreJournalInode = 0;
  rj_file_start_time = 0;
  rj_file_size = 0;
  oldest_queued_lsn = last_requested_lsn = rj_stall_lsn = 0;
  rj_flush_requested = 0;
  RJ_file_op = RJ_UNDEFINED;
  rj_threads_running = 0;
  rj_threads_stop = 0;
  g_flusher_running = false;
  g_last_sync = {0, 0};
  mutex_unlock(&restore_flusher_lock);
  mutex_lock(&RJ_file_request_lock);
  RJ_file_request = 0;
  mutex_unlock(&RJ_file_request_lock);
  rj_hooks = {};
  rj_open_identity(0, 0, 0);
  rj_side_close();
  rj_text[0] = '\0';
  rj_wait_period_for_test(0);
}
#endif
