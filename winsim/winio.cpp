// Device handles, overlapped requests and events; see winio.h.
//
// Lock order: the handle table's mutex alone; devsim_mutex() before an
// event's own mutex. Real block-device transfers run under no lock.
#include "winsim/winio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "winsim/bytes.h"
#include "winsim/devsim.h"
#include "winsim/durable_file.h"
#include "winsim/errors.h"
#include "winsim/scsi_responder.h"
#include "winsim/sgio.h"
#include "winsim/status.h"

namespace winsim {

// Polymorphic base so one handle table holds both devices and events; callers tell them apart with
// dynamic_pointer_cast.
struct Obj {
  virtual ~Obj() = default;
};

// signalled is read and written under m, and cv wakes threads blocked in WaitForSingleObject. An
// auto-reset event (manual false) is cleared by the wait that takes its signal. name is set only
// for named events.
struct EventObj : Obj {
  std::mutex m;
  std::condition_variable cv;
  bool signalled = false;
  bool manual = false;
  std::string name;
};

namespace {

// fd is non-negative only for a real block device and is closed when the last shared_ptr goes,
// which may be after CloseHandle if a queued request still holds the object. pos is guarded by
// pos_m; bs and bytes come from the LUN's configuration or from blockdev_size.
struct DevObj : Obj {
  std::string name;             // device name without the "\\.\" prefix
  std::shared_ptr<Path> path;
  bool nondisk = false;
  int fd = -1;                  // a real block device
  bool overlapped = false;
  bool no_buffering = false;
  DWORD access = 0;
  uint32_t bs = 512;
  uint64_t bytes = 0;
  std::mutex pos_m;
  int64_t pos = 0;              // file pointer
  ~DevObj() override {
    if (fd >= 0) ::close(fd);
  }
};

// Guards g_tab, g_named and g_next together.
std::mutex g_tab_m;
std::unordered_map<uintptr_t, std::shared_ptr<Obj>> g_tab;
std::map<std::string, std::weak_ptr<EventObj>> g_named;  // live named events
// Handles start at 0x100 and step by 4 (0x100, 0x104, ...) and are never reused, so a closed
// handle stays unknown instead of naming a newer object.
uintptr_t g_next = 0x100;

HANDLE put_handle(std::shared_ptr<Obj> o) {
  std::lock_guard<std::mutex> g(g_tab_m);
  uintptr_t id = g_next;
  g_next += 4;
  g_tab[id] = std::move(o);
  return reinterpret_cast<HANDLE>(id);
}

// Returns a shared_ptr copy, so the object outlives a concurrent CloseHandle for as long as the
// caller holds it.
std::shared_ptr<Obj> get_obj(HANDLE h) {
  std::lock_guard<std::mutex> g(g_tab_m);
  auto it = g_tab.find(reinterpret_cast<uintptr_t>(h));
  return it == g_tab.end() ? nullptr : it->second;
}

// Null for unknown handles and for events alike, which callers report as ERROR_INVALID_HANDLE.
std::shared_ptr<DevObj> get_dev(HANDLE h) { return std::dynamic_pointer_cast<DevObj>(get_obj(h)); }

BOOL fail(int code) {
  SetLastError(static_cast<DWORD>(code));
  return FALSE;
}

// OffsetHigh 1 and Offset 0x200 give 0x100000200.
uint64_t ov_offset(const OVERLAPPED* ov) { return (uint64_t{ov->OffsetHigh} << 32) | ov->Offset; }

// Taking the signal and clearing an auto-reset event are done under one lock, so only one waiter
// can consume a given signal.
bool try_consume(EventObj* ev) {
  std::lock_guard<std::mutex> g(ev->m);
  if (!ev->signalled) return false;
  if (!ev->manual) ev->signalled = false;
  return true;
}

// In C text this is backslash, backslash, dot, backslash; CreateFileA requires it followed by at
// least one character.
const char kDevicePrefix[] = "\\\\.\\";

// ---- emulated device controls (called under devsim_mutex()) ----

int sim_get_address(const Path& p, uint8_t* out, DWORD out_len, DWORD* ret) {
  if (!out || out_len < SCSI_ADDRESS_SIZE) return ERROR_INSUFFICIENT_BUFFER;
  // The record's own length goes at offset 0, then port, path id, target and LUN in bytes 4 to 7,
  // each cut to 8 bits.
  put_le32(out, 0, SCSI_ADDRESS_SIZE);
  out[4] = static_cast<uint8_t>(p.cfg.port);
  out[5] = static_cast<uint8_t>(p.cfg.pathid);
  out[6] = static_cast<uint8_t>(p.cfg.target);
  out[7] = static_cast<uint8_t>(p.cfg.lunno);
  *ret = SCSI_ADDRESS_SIZE;
  return 0;
}

int sim_geometry(const Lun& lun, uint8_t* out, DWORD out_len, DWORD* ret) {
  if (!out || out_len < DISK_GEOMETRY_SIZE) return ERROR_INSUFFICIENT_BUFFER;
  // Cylinders are whole blocks over heads times sectors: 2,097,152 blocks with 255 heads and 63
  // sectors is 16,065 per cylinder, giving 130 cylinders, with the remainder dropped.
  const uint64_t per_cyl = uint64_t(lun.cfg.heads) * uint64_t(lun.cfg.sectors);
  put_le64(out, 0, lun.cfg.blocks / per_cyl);
  put_le32(out, 8, FIXED_MEDIA);
  put_le32(out, 12, static_cast<uint32_t>(lun.cfg.heads));
  put_le32(out, 16, static_cast<uint32_t>(lun.cfg.sectors));
  put_le32(out, 20, lun.cfg.bs);
  *ret = DISK_GEOMETRY_SIZE;
  return 0;
}

bool recognized_type(uint8_t t) {
  // 0x87 tests as 0x07 and is recognised.
  switch (t & 0x7F) {  // the fault-tolerance bit (0x80) keeps the base type
    case 0x01: case 0x04: case 0x06: case 0x07: case 0x0B: case 0x0C: case 0x0E:
      return true;
    default:
      return false;
  }
}

// The old layout answer, from the master boot record in block 0 (at least
// 512 bytes) of a device of block size bs.
int layout_from_block0(const uint8_t* b0, uint32_t bs, uint8_t* out, DWORD out_len, DWORD* ret) {
  // Without the boot signature at bytes 510 and 511 the answer is a header with zero entries. With
  // it, all four 16-byte table entries from byte 446 are reported, empty ones included.
  const bool mbr = b0[510] == 0x55 && b0[511] == 0xAA;
  const DWORD count = mbr ? 4 : 0;
  const DWORD need = DRIVE_LAYOUT_HEADER_SIZE + count * PARTITION_INFORMATION_SIZE;
  if (!out || out_len < need) return ERROR_INSUFFICIENT_BUFFER;
  std::memset(out, 0, need);
  put_le32(out, 0, count);
  put_le32(out, 4, mbr ? get_le32(b0, 440) : 0);
  for (DWORD i = 0; i < count; ++i) {
    const uint8_t* e = b0 + 446 + 16 * i;
    uint8_t* o = out + DRIVE_LAYOUT_HEADER_SIZE + PARTITION_INFORMATION_SIZE * i;
    const uint32_t start = get_le32(e, 8), len = get_le32(e, 12);
    // Start and length are stored in blocks and reported in bytes: start 2048 with bs 512 gives
    // 1,048,576.
    put_le64(o, 0, uint64_t{start} * bs);
    put_le64(o, 8, uint64_t{len} * bs);
    put_le32(o, 16, start);
    // Only an entry with a non-zero type gets a partition number, which is its slot plus one.
    put_le32(o, 20, e[4] ? i + 1 : 0);
    o[24] = e[4];
    o[25] = e[0] == 0x80;
    o[26] = recognized_type(e[4]);
  }
  *ret = need;
  return 0;
}

int sim_layout(Lun& lun, uint8_t* out, DWORD out_len, DWORD* ret) {
  // At least 512 bytes are read even when bs is smaller, so that bytes 440 to 511 of block 0
  // exist.
  std::vector<uint8_t> b0(std::max<uint32_t>(lun.cfg.bs, 512));
  if (int rc = lun.data_io(false, 0, b0.data(), b0.size())) return rc;
  return layout_from_block0(b0.data(), lun.cfg.bs, out, out_len, ret);
}

int device_number(const std::string& name, uint8_t* out, DWORD out_len, DWORD* ret) {
  if (!out || out_len < STORAGE_DEVICE_NUMBER_SIZE) return ERROR_INSUFFICIENT_BUFFER;
  uint32_t n = 0xFFFFFFFF;
  const char pd[] = "physicaldrive";
  // "PhysicalDrive3", in any case, gives 3. The name must be longer than the prefix; any other
  // name keeps 0xFFFFFFFF, and non-digits after the prefix give 0.
  if (name.size() > sizeof pd - 1 && strncasecmp(name.c_str(), pd, sizeof pd - 1) == 0)
    n = static_cast<uint32_t>(std::strtoul(name.c_str() + sizeof pd - 1, nullptr, 10));
  put_le32(out, 0, FILE_DEVICE_DISK);
  put_le32(out, 4, n);
  put_le32(out, 8, 0);
  *ret = STORAGE_DEVICE_NUMBER_SIZE;
  return 0;
}

// The emulated pass-through: the 44-byte header is read and written by offset.
int sim_pass_through(const Path& p, const Fault* f, const uint8_t* in, DWORD in_len, uint8_t* out,
                     DWORD out_len, DWORD* ret) {
  // The header's own Length field must equal SPT_HEADER_SIZE, and in must hold a whole header.
  if (!in || in_len < SPT_HEADER_SIZE || get_le16(in, SPT_LENGTH) != SPT_HEADER_SIZE)
    return ERROR_INVALID_PARAMETER;
  if (!out || out_len < SPT_HEADER_SIZE) return ERROR_INSUFFICIENT_BUFFER;
  const uint8_t cdb_len = in[SPT_CDB_LENGTH];
  const uint8_t sense_len = in[SPT_SENSE_LENGTH];
  const uint8_t data_in = in[SPT_DATA_IN];
  const uint32_t xfer = get_le32(in, SPT_TRANSFER_LENGTH);
  const uint32_t data_off = get_le32(in, SPT_DATA_OFFSET);
  const uint32_t sense_off = get_le32(in, SPT_SENSE_OFFSET);
  if (cdb_len == 0 || cdb_len > 16) return ERROR_INVALID_PARAMETER;
  // Windows are checked by subtraction so the sums cannot overflow: with out_len 100, data_off 44
  // and xfer 64, 64 > 56 is refused.
  if (xfer && (data_off > out_len || xfer > out_len - data_off)) return ERROR_INVALID_PARAMETER;
  if (sense_len && (sense_off > out_len || sense_len > out_len - sense_off))
    return ERROR_INVALID_PARAMETER;
  uint8_t cdb[16] = {};
  std::memcpy(cdb, in + SPT_CDB, cdb_len);

  ScsiReply r = scsi_respond(p.lun->cfg, p.cfg, cdb, cdb_len);
  // A Check fault replaces the whole reply, data included, with CHECK CONDITION and fixed-format
  // sense built from the fault's codes.
  if (f && f->action == Fault::Check) {
    r = ScsiReply{};
    r.status = SCSI_CHECK_CONDITION;
    r.sense = scsi_fixed_sense(static_cast<uint8_t>(f->error), f->asc, f->ascq);
  }
  // Data is returned only when the data-in byte is 1, and at most xfer bytes; a Short fault trims
  // it further.
  uint32_t n = data_in == 1 ? static_cast<uint32_t>(std::min<size_t>(r.data.size(), xfer)) : 0;
  if (f && f->action == Fault::Short) n = std::min(n, f->bytes);
  const uint8_t sn = static_cast<uint8_t>(std::min<size_t>(r.sense.size(), sense_len));

  // The request header becomes the reply header; memmove allows in and out to overlap.
  if (out != in) std::memmove(out, in, SPT_HEADER_SIZE);
  out[SPT_SCSI_STATUS] = r.status;
  out[SPT_SENSE_LENGTH] = sn;
  // The returned count covers the header area through the last data byte: data_off 48 with 36
  // bytes gives 84; with no transfer length it is SPT_HEADER_SIZE.
  put_le32(out, SPT_TRANSFER_LENGTH, n);
  if (n) std::memcpy(out + data_off, r.data.data(), n);
  if (sn) std::memcpy(out + sense_off, r.sense.data(), sn);
  // A misbehaving device or driver may claim more than it sent.
  if (f && f->action == Fault::Overreport) put_le32(out, SPT_TRANSFER_LENGTH, f->bytes);
  *ret = xfer ? data_off + n : SPT_HEADER_SIZE;
  return 0;
}

DevOp op_of(DWORD code) {
  switch (code) {
    case IOCTL_SCSI_GET_ADDRESS: return DevOp::GetAddress;
    case IOCTL_SCSI_PASS_THROUGH: return DevOp::Scsi;
    case IOCTL_DISK_GET_DRIVE_GEOMETRY: return DevOp::Geometry;
    case IOCTL_DISK_GET_DRIVE_LAYOUT: return DevOp::Layout;
    // IOCTL_STORAGE_GET_DEVICE_NUMBER lands here, since DeviceIoControl refuses other codes first;
    // the DevOp selects faults and labels log entries.
    default: return DevOp::DeviceNumber;
  }
}

int real_layout(DevObj& d, uint8_t* out, DWORD out_len, DWORD* ret);

// One device control, run at completion time. Emulated paths run under
// devsim_mutex(); real devices under no lock.
int run_control(DevObj& d, DWORD code, const Fault* f, const uint8_t* in, DWORD in_len,
                uint8_t* out, DWORD out_len, DWORD* ret) {
  *ret = 0;
  // Answered from the handle's name alone, for real and emulated devices alike.
  if (code == IOCTL_STORAGE_GET_DEVICE_NUMBER) return device_number(d.name, out, out_len, ret);
  if (d.fd >= 0) {
    switch (code) {
      case IOCTL_SCSI_GET_ADDRESS:
        // break leaves the real-device switch and reaches the emulated switch below, which answers
        // with the path's configured address.
        if (d.path->lun) break;  // an emulated identity: the path's own address
        return sgio_get_address(sys_ioctl, d.fd, out, out_len, ret);
      case IOCTL_DISK_GET_DRIVE_GEOMETRY:
        return blockdev_geometry(sys_ioctl, d.fd, out, out_len, ret);
      case IOCTL_SCSI_PASS_THROUGH:
        if (!d.path->lun) {
          if (!in || !out) return ERROR_INVALID_PARAMETER;
          return sgio_pass_through(sys_ioctl, d.fd, in, in_len, out, out_len, ret);
        }
        break;
      case IOCTL_DISK_GET_DRIVE_LAYOUT:
        return real_layout(d, out, out_len, ret);
      default:
        return ERROR_INVALID_FUNCTION;
    }
  }
  switch (code) {
    case IOCTL_SCSI_GET_ADDRESS: return sim_get_address(*d.path, out, out_len, ret);
    case IOCTL_SCSI_PASS_THROUGH: return sim_pass_through(*d.path, f, in, in_len, out, out_len, ret);
    // The emulated geometry and layout answers dereference the path's LUN.
    case IOCTL_DISK_GET_DRIVE_GEOMETRY: return sim_geometry(*d.path->lun, out, out_len, ret);
    case IOCTL_DISK_GET_DRIVE_LAYOUT: return sim_layout(*d.path->lun, out, out_len, ret);
    default: return ERROR_INVALID_FUNCTION;
  }
}

// A data transfer on an emulated path (under devsim_mutex()).
int sim_transfer(DevObj& d, bool write, uint64_t off, void* buf, DWORD len, DWORD* done) {
  *done = 0;
  Lun& lun = *d.path->lun;
  // Reads and writes are clipped at the end: offset 1000 and length 100 on a 1024-byte LUN move 24
  // bytes. Starting at or past the end fails only when len is non-zero.
  if (off >= lun.bytes() && len) return ERROR_SECTOR_NOT_FOUND;
  DWORD n = static_cast<DWORD>(std::min<uint64_t>(len, lun.bytes() - off));
  int rc = lun.data_io(write, off, buf, n);
  if (rc == 0) *done = n;
  return rc;
}

int real_transfer(DevObj& d, bool write, uint64_t off, void* buf, DWORD len, DWORD* done) {
  *done = 0;
  auto* p = static_cast<uint8_t*>(buf);
  // Short transfers and EINTR are retried. A zero return ends the loop with success and a partial
  // count.
  while (*done < len) {
    ssize_t r = write ? ::pwrite(d.fd, p + *done, len - *done, static_cast<off_t>(off + *done))
                      : ::pread(d.fd, p + *done, len - *done, static_cast<off_t>(off + *done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return win32_from_errno(errno);
    }
    if (r == 0) break;  // end of device
    *done += static_cast<DWORD>(r);
  }
  return 0;
}

// The layout of a real device from its block 0, read like any unbuffered
// transfer (aligned buffer, whole blocks).
int real_layout(DevObj& d, uint8_t* out, DWORD out_len, DWORD* ret) {
  const size_t n = std::max<uint32_t>(d.bs, 512);
  // Rounded up to whole 4096-byte pages and 4096-aligned, as an O_DIRECT descriptor requires: a
  // 512-byte block still takes a 4096-byte buffer.
  std::unique_ptr<uint8_t, decltype(&std::free)> b0(
      static_cast<uint8_t*>(std::aligned_alloc(4096, (n + 4095) / 4096 * 4096)), &std::free);
  if (!b0) return ERROR_NOT_ENOUGH_MEMORY;
  DWORD got = 0;
  if (int rc = real_transfer(d, false, 0, b0.get(), static_cast<DWORD>(n), &got)) return rc;
  // Fewer than 512 bytes means byte 511 of block 0 was not read.
  if (got < 512) return ERROR_SECTOR_NOT_FOUND;
  return layout_from_block0(b0.get(), d.bs, out, out_len, ret);
}

// Finishes a request that did not pend: fills the caller's record and the
// last error the way the system reports a request that completed at once.
BOOL finish_now(DevObj& d, OVERLAPPED* ov, int rc, DWORD n, DWORD* done) {
  if (done) *done = n;
  // The record is filled and its event signalled only on an overlapped handle; an OVERLAPPED
  // passed to a synchronous handle only supplies the offset.
  if (ov && d.overlapped) {
    std::shared_ptr<EventObj> ev = event_object(ov->hEvent);
    complete_overlapped(ov, ev.get(), rc, n);
  }
  return rc ? fail(rc) : TRUE;
}

// Common road of ReadFile, WriteFile and DeviceIoControl on an emulated path:
// faults decide whether the request fails, pends, hangs or completes now.
// `work` runs the request (under devsim_mutex()).
BOOL sim_request(HANDLE handle, std::shared_ptr<DevObj> d, DevOp op, const Fault* f,
                 OVERLAPPED* ov, DWORD* done, std::function<void(int*, DWORD*)> work) {
  // A Fail fault returns at once: it touches no event, queues nothing and leaves the OVERLAPPED
  // record as given.
  if (f && f->action == Fault::Fail) {
    devsim_log(d->name, op, ov ? ov_offset(ov) : 0, 0, f->error);
    return fail(f->error);
  }
  const bool pend = f && (f->action == Fault::Pend || f->action == Fault::Hang);
  // Callers have already refused an overlapped handle without an OVERLAPPED, so ov is non-null
  // here.
  if (pend && d->overlapped) {
    std::shared_ptr<EventObj> ev = event_object(ov->hEvent);
    // Resetting the event first means a later wait sees this request's completion rather than an
    // older signal.
    if (ev) event_reset(ev.get());
    ov->Internal = STATUS_PENDING;
    ov->InternalHigh = 0;
    PendingRequest r;
    r.ov = ov;
    r.event = ev;
    // A Hang request is due at UINT64_MAX, which devsim_fire_due never runs, so only cancellation
    // or a test ends it.
    r.due_ms = f->action == Fault::Hang ? UINT64_MAX : vclock_now_locked() + f->ms;
    r.work = std::move(work);
    r.handle = handle;
    r.cancelable = !f->nocancel;
    devsim_queue(std::move(r));
    if (done) *done = 0;
    return fail(ERROR_IO_PENDING);
  }
  // A synchronous caller would block forever, so a Hang on such a handle fails at once.
  if (pend && f->action == Fault::Hang) return fail(ERROR_IO_DEVICE);  // a waiting call cannot hang
  // A Pend on a synchronous handle moves the clock by the delay and then runs at once: at 100 ms
  // with a 30 ms delay the clock reads 130.
  if (pend) vclock_set_locked(vclock_now_locked() + f->ms);
  int rc = 0;
  DWORD n = 0;
  if (ov && d->overlapped) {
    if (auto ev = event_object(ov->hEvent)) event_reset(ev.get());
  }
  work(&rc, &n);
  return finish_now(*d, ov, rc, n, done);
}

BOOL data_request(HANDLE h, bool write, void* buf, DWORD len, DWORD* done, OVERLAPPED* ov) {
  auto d = get_dev(h);
  if (!d) return fail(ERROR_INVALID_HANDLE);
  if (d->nondisk) return fail(ERROR_INVALID_FUNCTION);
  if (!(d->access & (write ? GENERIC_WRITE : GENERIC_READ))) return fail(ERROR_ACCESS_DENIED);
  if (d->overlapped && !ov) return fail(ERROR_INVALID_PARAMETER);
  if (len && !buf) return fail(ERROR_NOACCESS);
  // Overlapped requests take the offset from the record; others read the file pointer under pos_m.
  uint64_t off;
  if (ov) {
    off = ov_offset(ov);
  } else {
    std::lock_guard<std::mutex> g(d->pos_m);
    off = static_cast<uint64_t>(d->pos);
  }
  // Unbuffered transfers must be whole, aligned sectors, as on the system.
  if (d->no_buffering &&
      (off % d->bs || len % d->bs || reinterpret_cast<uintptr_t>(buf) % d->bs))
    return fail(ERROR_INVALID_PARAMETER);
  auto advance = [&](DWORD n) {
    // Only synchronous handles keep a file pointer; overlapped requests name their offset each
    // time.
    if (!d->overlapped) {
      std::lock_guard<std::mutex> g(d->pos_m);
      d->pos = static_cast<int64_t>(off + n);
    }
  };
  const DevOp op = write ? DevOp::Write : DevOp::Read;

  if (d->path->cfg.passive) {
    // The array refuses data I/O on a passive path: CHECK CONDITION, NOT
    // READY, ASC 04/0B, which the system reports as ERROR_NOT_READY.
    std::lock_guard<std::mutex> g(devsim_mutex());
    devsim_log(d->name, op, off, 0, ERROR_NOT_READY);
    return fail(ERROR_NOT_READY);
  }

  // The transfer runs under no lock; devsim_mutex is taken only to log, after the data has moved.
  if (d->fd >= 0) {  // real block device: synchronous
    DWORD n = 0;
    int rc = real_transfer(*d, write, off, buf, len, &n);
    advance(n);
    std::lock_guard<std::mutex> g(devsim_mutex());
    devsim_log(d->name, op, off, n, rc);
    return finish_now(*d, ov, rc, n, done);
  }

  std::lock_guard<std::mutex> g(devsim_mutex());
  const Fault* f = devsim_fault(*d->path, op);
  DWORD want = len;
  // A Short fault caps the transfer itself, so fewer bytes move and are reported.
  if (f && f->action == Fault::Short) want = std::min(want, f->bytes);
  // The lambda holds d, so the device outlives CloseHandle until a queued transfer runs.
  BOOL ok = sim_request(h, d, op, f, ov, done, [d, write, off, buf, want, op](int* rc, DWORD* n) {
    *rc = sim_transfer(*d, write, off, buf, want, n);
    devsim_log(d->name, op, off, *n, *rc);
  });
  // The pointer moves by the bytes reported, or by the bytes asked for when done is null; a
  // pending or failed request returns FALSE and leaves it unchanged.
  if (ok) advance(done ? *done : want);
  return ok;
}

}  // namespace

// ---- event plumbing shared with the request queue ----

std::shared_ptr<EventObj> event_object(HANDLE h) {
  // A null handle and a handle to a device both give null.
  if (!h) return nullptr;
  return std::dynamic_pointer_cast<EventObj>(get_obj(h));
}

void event_signal(EventObj* ev) {
  {
    std::lock_guard<std::mutex> g(ev->m);
    ev->signalled = true;
  }
  // Notifying after the lock is released wakes every waiter; an auto-reset event goes to whichever
  // one takes the lock first.
  ev->cv.notify_all();
}

void event_reset(EventObj* ev) {
  std::lock_guard<std::mutex> g(ev->m);
  ev->signalled = false;
}

}  // namespace winsim

using namespace winsim;

HANDLE CreateFileA(const char* name, DWORD access, DWORD share, void* security, DWORD disposition,
                   DWORD flags, HANDLE template_file) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const size_t plen = sizeof kDevicePrefix - 1;
  // Only device names are opened: a name without the prefix, or the bare prefix, is not found.
  // share, security and template_file are not examined.
  if (std::strncmp(name, kDevicePrefix, plen) != 0 || !name[plen]) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto d = std::make_shared<DevObj>();
  d->name = name + plen;
  d->access = access;
  d->overlapped = flags & FILE_FLAG_OVERLAPPED;
  d->no_buffering = flags & FILE_FLAG_NO_BUFFERING;
  std::string dev;
  {
    std::lock_guard<std::mutex> g(devsim_mutex());
    d->path = devmap_find_path(d->name);
    if (!d->path) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    // Only OPEN_EXISTING and OPEN_ALWAYS are accepted; any other disposition fails as access
    // denied and is logged.
    if (disposition != OPEN_EXISTING && disposition != OPEN_ALWAYS) {
      devsim_log(d->name, DevOp::Open, 0, 0, ERROR_ACCESS_DENIED);
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    if (const Fault* f = devsim_fault(*d->path, DevOp::Open); f && f->action == Fault::Fail) {
      devsim_log(d->name, DevOp::Open, 0, 0, f->error);
      SetLastError(static_cast<DWORD>(f->error));
      return INVALID_HANDLE_VALUE;
    }
    d->nondisk = d->path->cfg.nondisk;
    dev = d->path->cfg.dev;
    // Sizes come from the emulated LUN only when no host device is configured; otherwise
    // blockdev_size supplies them below.
    if (d->path->lun && dev.empty()) {
      d->bs = d->path->lun->cfg.bs;
      d->bytes = d->path->lun->bytes();
    }
    devsim_log(d->name, DevOp::Open, 0, 0, 0);
  }
  // The host device is checked and opened outside devsim_mutex. If any later step fails, dropping
  // d closes the descriptor.
  if (!dev.empty()) {
    struct stat st;
    if (::stat(dev.c_str(), &st) != 0) {
      set_last_error_from_errno(errno);
      return INVALID_HANDLE_VALUE;
    }
    if (!S_ISBLK(st.st_mode)) {  // never a regular file through dev=
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    // A completed write is on stable storage (O_DSYNC); unbuffered handles
    // bypass the page cache too, unless the device refuses direct I/O.
    const int mode = ((access & GENERIC_WRITE) ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_DSYNC;
    d->fd = durable_sys().open(dev.c_str(), mode | (d->no_buffering ? O_DIRECT : 0), 0);
    // A device that refuses O_DIRECT with EINVAL is reopened without it, so an unbuffered handle
    // can still open.
    if (d->fd < 0 && d->no_buffering && errno == EINVAL)
      d->fd = durable_sys().open(dev.c_str(), mode, 0);
    if (d->fd < 0) {
      set_last_error_from_errno(errno);
      return INVALID_HANDLE_VALUE;
    }
    if (int rc = blockdev_size(sys_ioctl, d->fd, &d->bytes, &d->bs)) {
      SetLastError(static_cast<DWORD>(rc));
      return INVALID_HANDLE_VALUE;
    }
  }
  SetLastError(0);
  return put_handle(d);
}

DWORD GetFileType(HANDLE h) {
  auto o = get_obj(h);
  if (auto d = std::dynamic_pointer_cast<DevObj>(o)) {
    SetLastError(0);
    return d->nondisk ? FILE_TYPE_CHAR : FILE_TYPE_DISK;
  }
  SetLastError(o ? 0 : ERROR_INVALID_HANDLE);
  return FILE_TYPE_UNKNOWN;
}

BOOL CloseHandle(HANDLE h) {
  // gone is destroyed at return, after g_tab_m is released, so a DevObj's close runs outside the
  // table's lock.
  std::shared_ptr<Obj> gone;  // destroyed outside the table's lock
  {
    std::lock_guard<std::mutex> g(g_tab_m);
    auto it = g_tab.find(reinterpret_cast<uintptr_t>(h));
    if (it == g_tab.end()) return fail(ERROR_INVALID_HANDLE);
    gone = std::move(it->second);
    g_tab.erase(it);
  }
  return TRUE;
}

BOOL SetFilePointerEx(HANDLE h, LARGE_INTEGER distance, LARGE_INTEGER* new_pos, DWORD method) {
  auto d = get_dev(h);
  if (!d) return fail(ERROR_INVALID_HANDLE);
  std::lock_guard<std::mutex> g(d->pos_m);
  // An unknown method maps to -1, which is refused. FILE_END counts from the device size in bytes.
  int64_t base = method == FILE_BEGIN     ? 0
                 : method == FILE_CURRENT ? d->pos
                 : method == FILE_END     ? static_cast<int64_t>(d->bytes)
                                          : -1;
  if (base < 0) return fail(ERROR_INVALID_PARAMETER);
  int64_t to;
  // The sum must not overflow or fall below zero: pos 4096 moved by -8192 fails. Positions past
  // the end are allowed; an emulated read there then fails with ERROR_SECTOR_NOT_FOUND.
  if (__builtin_add_overflow(base, distance.QuadPart, &to) || to < 0)
    return fail(ERROR_INVALID_PARAMETER);
  d->pos = to;
  if (new_pos) new_pos->QuadPart = to;
  SetLastError(0);
  return TRUE;
}

BOOL ReadFile(HANDLE h, void* buf, DWORD len, DWORD* done, OVERLAPPED* ov) {
  return data_request(h, false, buf, len, done, ov);
}

BOOL WriteFile(HANDLE h, const void* buf, DWORD len, DWORD* done, OVERLAPPED* ov) {
  return data_request(h, true, const_cast<void*>(buf), len, done, ov);
}

BOOL DeviceIoControl(HANDLE h, DWORD code, void* in, DWORD in_len, void* out, DWORD out_len,
                     DWORD* returned, OVERLAPPED* ov) {
  auto d = get_dev(h);
  if (!d) return fail(ERROR_INVALID_HANDLE);
  if (d->nondisk) return fail(ERROR_INVALID_FUNCTION);
  if (d->overlapped && !ov) return fail(ERROR_INVALID_PARAMETER);
  if (code != IOCTL_SCSI_GET_ADDRESS && code != IOCTL_SCSI_PASS_THROUGH &&
      code != IOCTL_DISK_GET_DRIVE_GEOMETRY && code != IOCTL_DISK_GET_DRIVE_LAYOUT &&
      code != IOCTL_STORAGE_GET_DEVICE_NUMBER)
    return fail(ERROR_INVALID_FUNCTION);
  auto* ib = static_cast<const uint8_t*>(in);
  auto* ob = static_cast<uint8_t*>(out);
  const DevOp op = op_of(code);
  // The CDB's first byte selects opcode-specific faults and marks the log entry as SCSI; -1 means
  // none.
  const int opcode = code == IOCTL_SCSI_PASS_THROUGH && ib && in_len >= SPT_HEADER_SIZE
                         ? ib[SPT_CDB] : -1;

  // A real device answers itself, but for the SCSI identity (address and
  // pass-through) of a path that borrows an emulated LUN's.
  const bool emulated = d->fd < 0 || (d->path->lun && (code == IOCTL_SCSI_PASS_THROUGH ||
                                                       code == IOCTL_SCSI_GET_ADDRESS));
  if (!emulated) {
    DWORD n = 0;
    int rc = run_control(*d, code, nullptr, ib, in_len, ob, out_len, &n);
    if (returned) *returned = n;
    return finish_now(*d, ov, rc, n, nullptr);
  }

  std::lock_guard<std::mutex> g(devsim_mutex());
  const Fault* f = devsim_fault(*d->path, op, opcode);
  // The lambda keeps its own copy of the fault, so a queued request does not depend on f after
  // sim_request returns.
  Fault fcopy;
  if (f) fcopy = *f;
  const bool has_f = f != nullptr;
  BOOL ok = sim_request(h, d, op, f, ov, returned,
                        [d, code, has_f, fcopy, ib, in_len, ob, out_len, op, opcode](int* rc, DWORD* n) {
                          *rc = run_control(*d, code, has_f ? &fcopy : nullptr, ib, in_len, ob,
                                            out_len, n);
                          const bool scsi = opcode >= 0;
                          // SCSI requests log their opcode and up to 16 CDB bytes; other controls
                          // log the returned byte count.
                          devsim_log(d->name, op, 0, scsi ? opcode : *n, *rc,
                                     scsi ? ib + SPT_CDB : nullptr,
                                     scsi ? std::min<size_t>(ib[SPT_CDB_LENGTH], 16) : 0);
                        });
  return ok;
}

BOOL CancelIoEx(HANDLE h, OVERLAPPED* ov) {
  if (!get_dev(h)) return fail(ERROR_INVALID_HANDLE);
  size_t found = 0;
  {
    std::lock_guard<std::mutex> g(devsim_mutex());
    // found counts every matching request, including those that cannot be cancelled, so the call
    // succeeds whenever any request matched. A null ov matches every request of the handle, and
    // cancelled ones complete with ERROR_OPERATION_ABORTED.
    devsim_cancel(h, ov, &found);
  }
  if (found == 0) return fail(ERROR_NOT_FOUND);
  SetLastError(0);
  return TRUE;
}

BOOL GetOverlappedResult(HANDLE h, OVERLAPPED* ov, DWORD* done, BOOL wait) {
  if (!ov) return fail(ERROR_INVALID_PARAMETER);
  if (!get_dev(h)) return fail(ERROR_INVALID_HANDLE);
  if (ov->Internal == STATUS_PENDING) {
    if (!wait || !ov->hEvent) return fail(ERROR_IO_INCOMPLETE);
    // This wait runs virtual time forward for this event. A hung request, or one not due within
    // the wait, stays pending and is reported as ERROR_IO_INCOMPLETE below.
    WaitForSingleObject(ov->hEvent, INFINITE);
    if (ov->Internal == STATUS_PENDING) return fail(ERROR_IO_INCOMPLETE);
  }
  // The count is written even when the request failed.
  if (done) *done = static_cast<DWORD>(ov->InternalHigh);
  // A failed completion stores the code with kInternalErrorMark set; removing the mark gives back
  // the Win32 code, such as ERROR_OPERATION_ABORTED after a cancel.
  if (ov->Internal & kInternalErrorMark)
    return fail(static_cast<int>(ov->Internal & ~kInternalErrorMark));
  return TRUE;
}

HANDLE CreateEventA(void* security, BOOL manual_reset, BOOL initial_state, const char* name) {
  std::shared_ptr<EventObj> ev;
  bool existed = false;
  {
    std::lock_guard<std::mutex> g(g_tab_m);
    if (name && *name) {
      auto it = g_named.find(name);
      // A live event of the same name is reused: the caller gets a new handle to it, manual_reset
      // and initial_state are ignored, and the last error is ERROR_ALREADY_EXISTS.
      if (it != g_named.end()) ev = it->second.lock();
      if (!ev) g_named.erase(name);
    }
    existed = ev != nullptr;
    if (!ev) {
      ev = std::make_shared<EventObj>();
      ev->manual = manual_reset;
      ev->signalled = initial_state;
      if (name && *name) {
        ev->name = name;
        g_named[name] = ev;
      }
    }
    // Drop names of events that are gone, so the table does not grow.
    for (auto it = g_named.begin(); it != g_named.end();)
      it = it->second.expired() ? g_named.erase(it) : std::next(it);
  }
  HANDLE h = put_handle(ev);
  SetLastError(existed ? ERROR_ALREADY_EXISTS : 0);
  return h;
}

BOOL SetEvent(HANDLE h) {
  auto ev = event_object(h);
  if (!ev) return fail(ERROR_INVALID_HANDLE);
  event_signal(ev.get());
  return TRUE;
}

BOOL ResetEvent(HANDLE h) {
  auto ev = event_object(h);
  if (!ev) return fail(ERROR_INVALID_HANDLE);
  event_reset(ev.get());
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE h, DWORD ms) {
  auto ev = event_object(h);
  if (!ev) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  {
    // Requests of the stand-in bound to this event complete on virtual time.
    std::lock_guard<std::mutex> g(devsim_mutex());
    // Each pass either takes the signal or fires the earliest request due within the wait. At 100
    // ms with a 50 ms wait, a request due at 130 moves the clock to 130, signals, and the next
    // pass returns WAIT_OBJECT_0. A request due at 200 sets the clock to 150 and times out.
    for (;;) {
      if (try_consume(ev.get())) return WAIT_OBJECT_0;
      uint64_t due;
      if (!devsim_pending_for_event(ev.get(), &due)) break;
      const uint64_t now = vclock_now_locked();
      // With INFINITE the limit stays below UINT64_MAX, so a hung request is never within it.
      const uint64_t limit = ms == INFINITE ? UINT64_MAX - 1 : now + ms;
      if (due != UINT64_MAX && due <= limit) {
        vclock_set_locked(due);
        devsim_fire_due(due);
        continue;
      }
      // Nothing completes in time: the wait times out at once, on virtual
      // time (an endless wait on a hung request times out too).
      if (ms != INFINITE) vclock_set_locked(limit);
      return WAIT_TIMEOUT;
    }
  }
  // No stand-in request: a real wait for another thread's SetEvent.
  std::unique_lock<std::mutex> lk(ev->m);
  auto ready = [&] { return ev->signalled; };
  if (ms == INFINITE)
    ev->cv.wait(lk, ready);
  else if (!ev->cv.wait_for(lk, std::chrono::milliseconds(ms), ready))
    return WAIT_TIMEOUT;
  // Taking the signal clears an auto-reset event, as try_consume does on the virtual path.
  if (!ev->manual) ev->signalled = false;
  return WAIT_OBJECT_0;
}
