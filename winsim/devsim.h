// Inside the disk stand-in: stores, LUNs, paths and pending requests.
//
// Private to winsim. Everything here is guarded by devsim_mutex(): the map,
// the LUN stores, fault counters, the I/O log and the pending-request queue.
// Real block-device transfers run without it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "winsim/devmap.h"
#include "winsim/types.h"
#include "winsim/winio.h"

namespace winsim {

std::mutex& devsim_mutex();

// A LUN's bytes. Offsets and lengths are in bytes; reads of holes give zeros.
// Return values are Win32 numbers.
class Store {
 public:
  virtual ~Store() = default;
  virtual int read(uint64_t off, void* buf, size_t n) = 0;
  virtual int write(uint64_t off, const void* buf, size_t n) = 0;
};

// A sparse image file of `bytes` bytes (created, or extended, sparse).
std::unique_ptr<Store> make_file_store(const std::string& host_file, uint64_t bytes, int* err);
// An in-memory sparse map; only written chunks take memory.
std::unique_ptr<Store> make_mem_store();

struct Lun {
  LunConfig cfg;
  std::unique_ptr<Store> store;
  uint64_t bytes() const { return cfg.blocks * cfg.bs; }
  // Data I/O through the wrap emulation: block b reaches b mod 2^wrap_bits.
  int data_io(bool write, uint64_t off, void* buf, size_t n);
};

struct FaultState {
  Fault f;
  int seen = 0;    // matching calls so far
  int fired = 0;   // calls it applied to
};

struct Path {
  std::string name;
  PathConfig cfg;
  std::shared_ptr<Lun> lun;        // backing LUN, or the identity LUN of a dev= path
  std::vector<FaultState> faults;
};

// Finds a path by device name (case-insensitive); loads XRFS_DEVMAP first when
// no map was set yet. Caller holds devsim_mutex().
std::shared_ptr<Path> devmap_find_path(const std::string& name);

// The first fault of `op` (and SCSI operation code) that applies to this call,
// counting the call; null when none. Caller holds devsim_mutex().
const Fault* devsim_fault(Path& p, DevOp op, int scsi_opcode = -1);

// Appends to the I/O log. Caller holds devsim_mutex().
void devsim_log(const std::string& path, DevOp op, uint64_t offset, uint32_t length, int result,
                const uint8_t* cdb = nullptr, size_t cdb_len = 0);

// A request that completes later: `work` runs at completion (under
// devsim_mutex()) and gives the Win32 result and the bytes transferred; then
// the OVERLAPPED record is filled and the event signalled.
struct EventObj;

struct PendingRequest {
  OVERLAPPED* ov = nullptr;
  std::shared_ptr<EventObj> event;  // kept alive even when its handle is closed
  uint64_t due_ms = UINT64_MAX;   // UINT64_MAX: hung
  std::function<void(int* result, DWORD* done)> work;
  HANDLE handle = nullptr;        // the device handle the request was issued on
  bool cancelable = true;         // CancelIoEx ends it (fault nocancel: it does not)
};

// Queues a request (caller holds devsim_mutex()).
void devsim_queue(PendingRequest r);
// Completes every queued request due at or before `now` (caller holds the mutex).
size_t devsim_fire_due(uint64_t now);
// Cancels the queued requests issued on `handle` (only the one of `ov` when
// it is not null): each that takes the cancel completes with
// ERROR_OPERATION_ABORTED without its transfer. *found receives how many
// were queued for it. Returns how many were cancelled. Caller holds the mutex.
size_t devsim_cancel(HANDLE handle, const OVERLAPPED* ov, size_t* found);
// Earliest due time of requests bound to `event`: UINT64_MAX when they are all
// hung; returns false when none is bound to it. Caller holds the mutex.
bool devsim_pending_for_event(const EventObj* event, uint64_t* earliest_due);
// The virtual clock, read and advanced (never backwards) under the mutex.
uint64_t vclock_now_locked();
void vclock_set_locked(uint64_t t);

// Fills the OVERLAPPED record of a finished request and signals its event.
void complete_overlapped(OVERLAPPED* ov, EventObj* event, int result, DWORD done);

// Status kept in OVERLAPPED.Internal: 0, STATUS_PENDING, or this mark with the
// Win32 number of the failure in the low bits.
constexpr ULONG_PTR kInternalErrorMark = 0xC0000000u;

// Event plumbing (winio.cpp): the object behind an event handle (null when
// the handle is no event), and signalling it.
std::shared_ptr<EventObj> event_object(HANDLE h);
void event_signal(EventObj* event);
void event_reset(EventObj* event);

}  // namespace winsim
