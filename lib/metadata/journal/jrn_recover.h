// Journal recovery: after an unclean stop, finds the newest log buffer and
// the tail it names, walks the log from the tail to the newest buffer,
// collects the transactions whose start, operations and commit are all
// present, replays their operations onto the metadata through a small
// write-back block cache, marks the superblock clean, re-bases the journal
// block size and writes a truncate record so that the log is not replayed
// again.
//
// The journal is outside input: every buffer is checked (signature, size,
// trailer, checksum) before a record of it is used, each record must lie
// inside its buffer, a walk passes each journal block at most once, and an
// operation is written only when it lies inside one block of a configured
// stripe group (or, for the bitmap, inside the group's bitmap).
//
// Recovery runs once, in the caller's thread, with sb_lock held for writing
// by the caller, before the journal writer starts; two helper threads of its
// own only read the log into memory ahead of it (the log image below), and
// are gone when it returns. Everything below (the window icjrn, the image,
// the transaction list, the cache) is process-wide, owned here, and lives
// only for the call; the journal tools reuse the window the same way.
#pragma once

#include <cstdint>

// ---- Window on the journal device ----
extern uint8_t* icjrn;        // 4096-aligned; null outside a recovery or print
extern int turbio_size;       // bytes of the window in use
extern uint64_t new_jrnloc;   // device byte at which the window starts
constexpr int JRN_TURBIO_STEP = 0x400000;  // 4 MiB

// Allocates icjrn (largest buffer + 4 MiB), sets turbio_size and reads the
// window at the start of the journal area. who names the caller in the
// messages. 0, or -1 (icjrn freed).
int jrnrec_window_setup(const char* who);
void jrnrec_window_free();
// Copies len bytes of the journal device at byte from the window, moving the
// window when needed. len, or -1 when the read fell short. During a recovery
// that holds the log image (below), the bytes come from the image.
int jrnrec_turbio(int sg, uint64_t byte, void* dst, int len);

// ---- Log image ----
// Journal_recover reads a journal area of at most jrnrec_image_max bytes
// once, in large reads by a read-ahead thread, into memory it keeps until
// the replay is done, and serves the scan, the walk and the replay from it;
// the window is then not used. A larger area, or one whose memory or read
// cannot be had, is read through the window as above.
constexpr uint64_t JRN_IMAGE_MAX = uint64_t{256} << 20;
extern uint64_t jrnrec_image_max;  // JRN_IMAGE_MAX unless changed

// Reads the largest buffer size at absolute journal block `block`, wrapping
// at the end of the area. 0, or -1 with errno 5.
int jrnrec_log_read(uint64_t block, uint8_t* buffer);
// Reads and checks one buffer at block (stop: the newest buffer's block).
// 0 with *next (first block after it) and *len (jbh_len); else -1 with
// errno (2 at the end of the written log, otherwise 5 or 22) and the reason
// in errtext (>= 256 bytes). *len is JournalBlkSize when the check failed
// after the read, 0 after a read error.
int jrnrec_log_check(uint64_t block, uint64_t stop, uint8_t* buffer, uint64_t* next, int* len,
                     char* errtext);
// Finds the newest buffer header and its tail (both 0 when none). 0 or -1.
int jrnrec_scan_newest(uint64_t* tail, uint64_t* newest, uint8_t* buffer, char* errtext);

// ---- Recovered transactions ----
struct jrnrec_op_t {
  uint64_t jro_tid;
  uint32_t jro_type;
  uint32_t jro_sg;
  uint64_t jro_physblk;
  uint32_t jro_offset;
  uint32_t jro_len;
  uint8_t* jro_data;      // payload copy as in the log, or null when jro_len is 0
                          // or while the payload is read from the log (below)
  jrnrec_op_t* jro_next;
  // Recovery leaves the payloads it walked in the log and reads them again
  // when their transaction is replayed (see jrnrec_trans_exec), so that a
  // full journal is not copied into memory: jro_in_log is then 1 and
  // jro_logbyte the payload's device byte in the journal area.
  int jro_in_log;
  uint64_t jro_logbyte;
  // An INODE, SB or BUF operation that writes every byte of its block in one
  // piece (set as it is added); and one whose bytes a later operation of the
  // replay writes over whole before anything reads them (set before the
  // replay): its bytes are not copied into the block (jr_mark_overwritten).
  uint8_t jro_whole = 0;
  uint8_t jro_overwritten = 0;
};

struct jrnrec_trans_t {
  uint64_t jrt_lsn;       // jbh_lsn of the buffer that held the start record
  uint64_t jrt_tid;
  int jrt_committed;
  int jrt_numops;
  int jrt_opcount;
  jrnrec_trans_t* jrt_prev;
  jrnrec_trans_t* jrt_next;
  jrnrec_op_t* jrt_ops_head;
  jrnrec_op_t* jrt_ops_tail;
  // What the DR hook built once for the transaction while it is replayed
  // (its view of the operations; null when none): dropped through
  // jrnrec_dr_view_free_hook when the replay of the transaction ends, since
  // the payloads it points at are then read back into the log.
  mutable void* jrt_dr_view;
};
extern jrnrec_trans_t* jr_trans_head;
extern jrnrec_trans_t* jr_trans_tail;

int jrnrec_trans(const uint8_t* record, uint64_t buffer_lsn, int first);
int jrnrec_new_trans(uint64_t tid, uint64_t lsn, uint32_t numops);
int jrnrec_committed_trans(uint64_t tid, int first);
// record: a TO record whose payload (jop_len bytes) follows it in memory.
int jrnrec_add_op(const uint8_t* record, int first);
jrnrec_trans_t* jrnrec_find_trans(uint64_t tid);
// Replays a committed transaction. Payloads still in the log are read into
// scratch memory first (all of the transaction's, since the restore
// journal's replay looks at every operation) and dropped again afterwards.
int jrnrec_trans_exec(jrnrec_trans_t* trans);
void jrnrec_trans_free(jrnrec_trans_t* trans);

// ---- Applying operations ----
int jrnrec_write(int sg, uint64_t physblk, int offset, const void* bytes, int len);
int jrnrec_write_buf(const jrnrec_op_t* op);
int jrnrec_write_subop_buf(const jrnrec_op_t* op);
int jrnrec_write_abm(const jrnrec_op_t* op);
// Restore-journal operations: handed to the restore journal when it has
// installed itself here (it replays them while RestoreJournal is set and
// notes them as unrecorded while it is not); result ignored.
extern int (*jrnrec_write_dr_hook)(const jrnrec_op_t* op, jrnrec_trans_t* trans);
// Frees what the DR hook kept in jrt_dr_view (installed with the DR hook).
extern void (*jrnrec_dr_view_free_hook)(void* view);
// Drops the transaction's DR view: jrnrec_trans_exec and jrnrec_trans_free
// do, and so does a caller that ran the DR hook on a transaction of its own.
void jrnrec_dr_view_release(const jrnrec_trans_t* trans);
// Called once the replay is written in place, while RestoreJournal is set and
// before the truncate record makes the log unreplayable: the restore journal
// makes what it replayed durable.
extern void (*jrnrec_replay_sync_hook)();
// Called once the superblock is marked and the log can no longer be replayed
// (its truncate record written, or the area zeroed by the block-size
// change), with the LSN at which the journal goes on (0 after a re-base):
// the restore journal marks what it replayed as held by itself alone, and
// says what it could not record.
extern void (*jrnrec_replay_done_hook)(uint64_t next_lsn);

// Allocation-bitmap place of a stripe group, read from its PartInfo record.
struct jrnrec_abm_place_t {
  uint64_t bitmap_start;  // first file-system block of the bitmap (0: not known)
  uint64_t word40;        // the record's u64 at offset 40
  uint32_t bitmap_sg;     // stripe group holding the bitmap
};
int jrnrec_abm_locate(int group, jrnrec_abm_place_t* place);

// ---- Write-back block cache ----
constexpr int SSBC_VALID = 0x1;
constexpr int SSBC_DIRTY = 0x2;
constexpr int SSBC_READ = 0x1;    // ssbc_cache mode: read the block on a miss
constexpr int SSBC_NOREAD = 0x2;  // take the entry without reading
struct ssbc_t {
  uint32_t sg;
  uint64_t physblk;
  uint64_t stamp;
  uint8_t* buf;        // FsBlockSize bytes, 4096-aligned
  int ssbc_flags;
  ssbc_t* next;
  ssbc_t** prevp;      // the previous entry's next pointer (or the head)
};
int ssbc_init(int f_buffs);
ssbc_t* ssbc_cache(int sg, uint64_t physblk, int mode, int* err);
int ssbc_wrcache(ssbc_t* entry);
int ssbc_flush();
int ssbc_fini();
// Frees every entry without writing it back.
void ssbc_discard();

// ---- Recovery ----
// 0 after a complete recovery, -1 otherwise. f_buffs: cache entries (at
// least 1 is used). next_lsn (may be null): where the writer continues, 0
// when nothing applies.
int Journal_recover(int f_buffs, uint64_t* next_lsn);

#ifdef XRFS_TESTING
void jrn_recover_reset_for_test();
#endif
