// The hold a label change takes on its LUN, between processes.
//
// A label is changed by one writer at a time: a labeler holds the LUN from
// its check of what the disk holds to the end of its write, and every
// XrWriteLabel holds it from its reads of the areas it changes to its last
// write or restore. So a second labeler (another process, or another path
// to the same LUN) never writes between another's check and write, and
// never has its label written over by another's restore.
//
// The two paths of one LUN take one lock: its key is the LUN's identity
// (serial and inquiry texts, see disk_same_lun). Every LUN whose identity is
// not known (no serial, or one of its model alone) takes one and the same
// lock: its paths are devices with nothing to tell they meet, so nothing
// finer keeps two writers through two of them apart; such writers are only
// serialised. The lock is an advisory lock on a file
// in the host folder's "locks" folder, named by a hash of the key (two keys
// that share a name are held together, which only serialises them): it ends
// with its holder, a killed one too, and leaves nothing to clean up. A
// label change's hold is bounded by its device time-outs; a process that
// keeps a LUN longer (the wizard across a file system's creation, or one
// stopped) has it in use: a wait for a hold ends after
// FILE_LOCK_WAIT_LUN_MS (common/sysutil/filelock.h) with EBUSY.
//
// Beside it, every label change of this host takes one host-wide hold
// (label_change_hold): a labeler from its read that checks what the disk
// holds to the end of its write, every XrWriteLabel from its reads to its
// last write or restore. Two paths of one LUN may tell its identity
// differently (one answers no identification pages), and so take two LUN
// holds; the host-wide hold still lets only one of their changes run, and
// the later one's check reads the earlier one's label. It is taken after
// the LUN's (a LUN kept held long, as the wizard keeps its disks across the
// file system's creation, is waited for without the host-wide hold) and
// only around device I/O, never across user input, so its wait is bounded
// by the device time-outs too.
//
// A process may take a LUN it holds again (from any thread; the holds are
// counted under one mutex, never held while a lock is waited for); the lock
// goes when the last hold ends. A child forked while a hold is taken shares
// it; a LUN a thread of the parent was still waiting for when the child was
// forked is one the child waits for like any other (fork handlers keep the
// table whole across fork).
#pragma once

#include <string>

#include "disks/dvhinfo.h"

class lun_label_hold {
 public:
  lun_label_hold() = default;
  ~lun_label_hold() { release(); }
  lun_label_hold(const lun_label_hold&) = delete;
  lun_label_hold& operator=(const lun_label_hold&) = delete;

  // Waits for the LUN of the record (its identity as the record holds it)
  // and holds it. 0, EBUSY when another process kept it for the whole wait
  // (the LUN is in use), or the Linux error number when the lock file
  // cannot be made or locked (nothing is held then).
  int take(const dvhinfo& d);
  // Ends this hold (nothing when none is held).
  void release();
  bool held() const { return !key_.empty(); }

 private:
  std::string key_;
};

// The hold of one label change: the record's LUN (lun_label_hold), then
// the host-wide hold every label change takes. Released in the reverse
// order; a process may take it again while it holds it.
class label_change_hold {
 public:
  label_change_hold() = default;
  ~label_change_hold() { release(); }
  label_change_hold(const label_change_hold&) = delete;
  label_change_hold& operator=(const label_change_hold&) = delete;

  // Waits for both and holds them. 0, EBUSY or the Linux error number as
  // lun_label_hold::take (nothing is held then).
  int take(const dvhinfo& d);
  void release();
  bool held() const { return host_; }

 private:
  lun_label_hold lun_;
  bool host_ = false;
};

// The lock file of the record's LUN (a host path), for tests that look at
// who holds or waits for it.
std::string lun_label_lock_path(const dvhinfo& d);
// The lock file of the host-wide hold, likewise.
std::string label_host_lock_path();

#ifdef XRFS_TESTING
// Whether a thread of this process waits for the lock of the file at path
// now (the wait tries the lock again and again, so no other process sees
// it waiting).
bool lun_lock_awaited_here(const std::string& path);
#endif
