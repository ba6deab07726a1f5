// Restore-journal files and threads: the directory and the temporary file
// at start, the first numbered file of a mount, the flush queue, the flusher
// and file threads, rolling to the next file, and the hold on the metadata
// journal's tail.
//
// The process-wide state below keeps the names the rest of the server knows.
// restore_flusher_lock guards the flush queue and its count, the LSN marks,
// rj_flush_requested, RJ_file_op and, while the threads run, the open file
// (RestoreJournalFd, gzRJfilep, RestoreJournalFilePath, RestoreJournalInode,
// rj_file_start_time, rj_file_size); RJ_file_request_lock guards
// RJ_file_request. Order: RJ_file_request_lock before restore_flusher_lock.
// Before the threads start (RJ_Init, recovery, RJ_start) one thread owns it all.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "metadata/restorejournal/rj_format.h"
#include "metadata/restorejournal/zstream.h"

// ---- Files and threads ----
// Directory, side file, temporary file; failures switch the restore journal
// off. The threads and open file an earlier start in this process left are
// ended and closed first (see rj_end_earlier_start). It also installs the
// replay's hooks into journal recovery: the replay writes into the
// temporary file, and the sync hook forces it to disk and records its
// synced length before recovery truncates the metadata journal.
void RJ_Init();
// At mount, sb_lock held for write: every file of this file system in the
// folder is settled (a numbered file an earlier start left is completed or
// taken over; temporary files are taken over; what is damaged or foreign is
// kept and said), the transactions the completed files lack become one
// completed numbered file (each once, whatever kill came between), and the
// next numbered file is opened. See rj_takeover.cpp.
void RJ_start();
// Creates the flusher and file threads (detached, the library's attributes).
void StartRestoreJournalThreads();
// Ends both threads (the current file stays open and is flushed and synced
// first) and waits for them at most timeout_ms; 0 when both ended, -1 when
// the wait timed out. For an orderly process end and for tests.
int RestoreJournalStopThreads(uint32_t timeout_ms);
void RestoreJournalRequestFlush(uint64_t tail_lsn);
void RestoreJournalCheckTail(uint64_t tail_lsn);
void RestoreJournalAssertTail(uint64_t tail_lsn);
// File-thread operations: roll to the next file, or stop (completes the
// current file and ends the flusher).
constexpr int RJ_UNDEFINED = 0;
constexpr int RJ_FILE_ROLL = 1;
constexpr int RJ_FILE_STOP = 3;
// Hands op to the file thread, waits until it is done; sb_RJseqno; 0 while off.
uint32_t RestoreJournalFileRequest(int op);
void RJ_bump_seqno();
// 1 good, 0 bad (reported at message level 3 or 2).
int RJ_verify_file(const char* path, uint64_t epoch, uint32_t dump_seqno, uint32_t seqno);

// File names under RestoreJournalDir (system paths, at most 1023 bytes): the
// numbered and completed names of seq for the current file-system name.
// 0, or -1 when the directory or the file-system name is unusable (empty, a
// name with a path separator, "." or "..", control characters) or the path
// does not fit.
constexpr size_t RJ_PATH_SIZE = 1024;
int rj_numbered_name(uint32_t seq, char out[RJ_PATH_SIZE]);
int rj_completed_name(uint32_t seq, char out[RJ_PATH_SIZE]);
int rj_fsname_valid(const char* name);

// ---- Reading a restore-journal file ----
struct rj_file_summary_t {
  rj_header_t header;
  uint64_t items;       // good items read
  uint64_t good_bytes;  // header and good items: where a torn tail starts
  int end;              // RJ_NEXT_END, RJ_NEXT_TORN or RJ_NEXT_CORRUPT
};
// Reads a file (system path) through the stream layer: the header must have
// the magic and major version 3; then items one by one, each checked
// (rj_next_item's rules), handed to each_item when given (its non-zero
// result stops the walk), until the end of the file, a torn tail or a bad
// item. 0 with the summary filled (also after a torn or bad tail: the items
// before it stand), -1 when the file cannot be opened or its header is short
// or wrong.
int RJ_read_file(const char* path, rj_file_summary_t* summary,
                 int (*each_item)(void* ctx, const rj_item_t* hdr, const uint8_t* data),
                 void* ctx);

// ---- Process-wide state ----
extern int RestoreJournalFd;
extern zstream::gzFile gzRJfilep;
extern char RestoreJournalFilePath[RJ_PATH_SIZE];
extern uint64_t RestoreJournalInode;
extern int64_t rj_file_start_time;   // seconds (xr_clock_seconds)
extern uint64_t rj_file_size;
extern rj_list_t rj_flush_queue;
extern int flush_queue_count;
extern uint64_t oldest_queued_lsn;
extern uint64_t last_requested_lsn;
extern uint64_t rj_stall_lsn;
extern int rj_flush_requested;
extern int RJ_file_op;
extern int RJ_file_request;
extern pthread_mutex_t restore_flusher_lock;
extern pthread_cond_t restore_flusher_cond;
extern pthread_mutex_t RJ_file_request_lock;
extern pthread_cond_t RJ_file_request_cond;
