// The drivers' control devices and this system's volumes; see xrfsdev.h.
#include "winsim/xrfsdev.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "winsim/bytes.h"
#include "winsim/errors.h"
#include "winsim/hoststore.h"
#include "winsim/process.h"
#include "winsim/services.h"
#include "winsim/sleep.h"
#include "winsim/status.h"
#include "winsim/volumes.h"

// State behind one DrvHandle: which device it was opened on and, for a volume handle, the volume
// and whether this handle holds its lock. drv_close zeroes magic, so a closed pointer fails the
// checks in checked and drv_close.
struct winsim_drv_handle {
  static constexpr uint32_t kMagic = 0x44525648;  // 'DRVH'
  uint32_t magic = kMagic;
  // kClient and kFilter pick which driver a control code reaches; kVolume handles take only the
  // codes in volume_control.
  enum Kind { kClient, kFilter, kVolume } kind = kClient;
  std::string volume;  // GUID path with its trailing backslash
  // Per handle: a second lock through the same handle is refused, and drv_close releases the lock
  // if this is still set.
  bool locked = false;
};

namespace winsim {
namespace {

constexpr int kErrorNotLocked = 158;
// NT device prefix of a mounted file system's volume; the file system name follows it.
constexpr const char* kHyfsDevice = "\\Device\\HyfsDisk_";
// Offsets inside the mount record (which starts at XRFS_MOUNT_OFF_RECORD).
constexpr size_t kRecSyslog = 8, kRecOptions = 16, kRecFsname = 388, kRecMntpoint = 644,
                 kRecNumNics = 992, kRecGuid = 1004, kRecNicArray = 1024, kTextSize = 256;
// Upper bound on numnicargs; each NIC argument adds 64 bytes to the mount request.
constexpr uint32_t kMaxNics = 10;
// A proxy stats record is a 48-byte name field followed by 15 four-byte counters, in a 112-byte
// slot.
constexpr size_t kNicNameSize = 48, kNicRecordSize = 112;

// State local to this process; the driver flags, knobs, locks and cards live in the host store
// instead.
std::mutex g_mutex;  // guards g_handles and g_log
std::set<winsim_drv_handle*> g_handles;
std::vector<XrfsMountLogEntry> g_log;
// The client driver's proxy cards and its answer limit are the machine's, as
// a driver's state is: they live in the host store, so every process (and
// every copy of winsim loaded into one) sees the same.
constexpr const char* kAnswerLimitKnob = "proxy_answer_limit";
constexpr size_t kCounterBytes = 4 * 15;
std::once_flag g_tables;
// Result of the one registration pass; a failure is kept, and later calls return it without
// retrying.
int g_tables_rc = 0;

// Sets the thread's last error and yields false, so callers write return fail(code) for FALSE, or
// fail(code), nullptr for a failed open.
bool fail(DWORD code) {
  SetLastError(code);
  return false;
}

bool iequal(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Registers the volatile tables once per process, stopping at the first that fails; the entry
// points that touch the store call this first.
int ensure_tables() {
  std::call_once(g_tables, [] {
    const char* const kTables[][2] = {
        {"xrfs_drivers",
         "CREATE TABLE IF NOT EXISTS xrfs_drivers(device TEXT PRIMARY KEY COLLATE NOCASE,"
         " shut_down INTEGER NOT NULL)"},
        {"xrfs_knobs",
         "CREATE TABLE IF NOT EXISTS xrfs_knobs(name TEXT PRIMARY KEY COLLATE NOCASE,"
         " value INTEGER NOT NULL)"},
        {"xrfs_dismounts",
         "CREATE TABLE IF NOT EXISTS xrfs_dismounts(volume TEXT PRIMARY KEY COLLATE NOCASE,"
         " due INTEGER NOT NULL)"},
        {"xrfs_open_files",
         "CREATE TABLE IF NOT EXISTS xrfs_open_files(volume TEXT PRIMARY KEY COLLATE NOCASE,"
         " count INTEGER NOT NULL)"},
        // The volume locks of every process, with the holding process (its
        // id and start time): a lock whose process ended without releasing
        // it is no one's.
        {"xrfs_volume_locks",
         "CREATE TABLE IF NOT EXISTS xrfs_volume_locks(volume TEXT PRIMARY KEY COLLATE NOCASE,"
         " pid INTEGER NOT NULL, started INTEGER NOT NULL)"},
        // The proxy cards in the driver's order; name and counters as bytes.
        {"xrfs_proxy_nics",
         "CREATE TABLE IF NOT EXISTS xrfs_proxy_nics(position INTEGER PRIMARY KEY,"
         " name BLOB NOT NULL, counters BLOB NOT NULL)"},
    };
    for (const auto& t : kTables)
      if ((g_tables_rc = host_register_volatile_table(t[0], t[1])) != 0) return;
  });
  return g_tables_rc;
}

// With no row the fallback is returned, which lets knobs nest, as mount does with its per-name and
// general errors.
int64_t knob(const std::string& name, int64_t fallback) {
  HostStmt q("SELECT value FROM xrfs_knobs WHERE name = ?1");
  q.bind(1, name);
  return q.step() ? q.int_at(0) : fallback;
}

int set_knob(const std::string& name, int64_t value) {
  int rc = ensure_tables();
  if (rc) return rc;
  HostStmt up("INSERT OR REPLACE INTO xrfs_knobs VALUES(?1, ?2)");
  up.bind(1, name).bind(2, value);
  return up.run();
}

// Maps a service name to its control device name; any other service has none, so the driver hooks
// below ignore it.
const char* device_of_service(const char* service) {
  if (!service) return nullptr;
  if (strcasecmp(service, "xrfs") == 0) return "xrfs";
  if (strcasecmp(service, "xrfsfilter") == 0) return "xrfilter";
  return nullptr;
}

// A device with no row counts as not shut down.
bool shut_down(const char* device) {
  HostStmt q("SELECT shut_down FROM xrfs_drivers WHERE device = ?1");
  q.bind(1, std::string_view(device));
  return q.step() && q.int_at(0) != 0;
}

void set_shut_down(const char* device, bool on) {
  HostStmt up("INSERT OR REPLACE INTO xrfs_drivers VALUES(?1, ?2)");
  up.bind(1, std::string_view(device)).bind(2, int64_t{on ? 1 : 0});
  up.run();
}

// The volume whose NT device is device ("" when none).
std::string volume_by_device(const std::string& device) { return volume_by_nt_device(device); }

bool volume_exists(const std::string& volume) {
  char out[272];
  return GetVolumeNameForVolumeMountPointA(volume.c_str(), out, sizeof out) != FALSE;
}

// The volume is a GUID path like "\\?\Volume{...}\"; dropping the four-character prefix and the
// trailing backslash gives the name QueryDosDeviceA looks up, and the volume is a HYFS one when
// its target starts with kHyfsDevice.
bool is_hyfs_volume(const std::string& volume) {
  std::string dos = volume.substr(4, volume.size() - 5);
  char target[300];
  return QueryDosDeviceA(dos.c_str(), target, sizeof target) != 0 &&
         strncasecmp(target, kHyfsDevice, strlen(kHyfsDevice)) == 0;
}

// Checks set membership under the mutex first, so magic is read only through a pointer this
// process handed out and has not closed.
winsim_drv_handle* checked(DrvHandle h) {
  std::lock_guard<std::mutex> g(g_mutex);
  if (!h || !g_handles.count(h) || h->magic != winsim_drv_handle::kMagic) return nullptr;
  return h;
}

std::string text_at(const uint8_t* p, size_t size) {
  return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), size));
}

// Writes text NUL-terminated and truncated to fit: with out_size 10 and a 20-character name, 9
// characters and a NUL go out and *returned is 10. Without a buffer nothing is written and
// *returned stays 0.
void put_answer(const std::string& text, void* out, DWORD out_size, DWORD* returned) {
  if (!out || out_size == 0) return;
  memset(out, 0, out_size);
  size_t n = std::min<size_t>(text.size(), out_size - 1);
  memcpy(out, text.data(), n);
  *returned = static_cast<DWORD>(n + 1);
}

// Validates a mount request, creates the file system's volume and answers with its NT device name;
// each request past the size check is appended to g_log with its result.
BOOL mount(const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned) {
  if (!in || in_size < XRFS_MOUNT_BASE_SIZE) return fail(ERROR_INVALID_PARAMETER);
  const auto* b = static_cast<const uint8_t*>(in);
  const uint8_t* rec = b + XRFS_MOUNT_OFF_RECORD;
  XrfsMountLogEntry e;
  e.request.assign(b, b + in_size);
  uint32_t version = get_le32(b, XRFS_MOUNT_OFF_VERSION);
  e.numnicargs = get_le32(rec, kRecNumNics);
  // Both text fields must hold a NUL within their 256 bytes, or the request is refused below.
  bool terminated = memchr(rec + kRecFsname, 0, kTextSize) && memchr(rec + kRecMntpoint, 0, kTextSize);
  e.fsname = text_at(rec + kRecFsname, kTextSize);
  e.mntpoint = text_at(rec + kRecMntpoint, kTextSize);
  e.syslog = get_le16(rec, kRecSyslog);
  e.mntoptions = get_le64(rec, kRecOptions);
  memcpy(e.client_guid, rec + kRecGuid, 16);
  uint64_t nic_array = get_le64(rec, kRecNicArray);
  // Logs the entry under the mutex and turns the result into the BOOL answer, setting the last
  // error only on failure.
  auto finish = [&e](int result) {
    e.result = result;
    std::lock_guard<std::mutex> g(g_mutex);
    g_log.push_back(std::move(e));
    if (result) SetLastError(static_cast<DWORD>(result));
    return result == 0;
  };
  bool all_zero_guid = true;
  for (uint8_t x : e.client_guid) all_zero_guid = all_zero_guid && x == 0;
  // The size must match the NIC count exactly: two NIC arguments mean XRFS_MOUNT_BASE_SIZE + 128
  // bytes. The NIC array field must hold the address of the NICS offset inside this very buffer.
  if (version != XRFS_MOUNT_VERSION || e.numnicargs > kMaxNics ||
      in_size != XRFS_MOUNT_BASE_SIZE + 64 * e.numnicargs || !terminated || e.fsname.empty() ||
      nic_array != static_cast<uint64_t>(reinterpret_cast<uintptr_t>(b + XRFS_MOUNT_OFF_NICS)) ||
      all_zero_guid)
    return finish(ERROR_INVALID_PARAMETER);
  // A per-name refusal wins; without one the general "mount_error." knob (set with a null fsname)
  // applies; 0 lets the mount go on.
  int64_t refused = knob("mount_error." + e.fsname, knob("mount_error.", 0));
  if (refused) return finish(static_cast<int>(refused));
  std::string device = kHyfsDevice + e.fsname;
  // The test that the file system has no volume yet and the volume's
  // creation are one step: of several processes mounting one file system at
  // once, one creates its volume and the others find it there.
  HostTxn txn;
  if (!txn.ok()) return finish(txn.status());
  // Already mounted: the caller still gets the device name, together with ERROR_ALREADY_EXISTS.
  if (!volume_by_device(device).empty()) {
    put_answer(device, out, out_size, returned);
    return finish(ERROR_ALREADY_EXISTS);
  }
  const uint8_t* g = e.client_guid;
  char name[80];
  // The first three GUID groups take their bytes in reverse order, the last two in stored order.
  snprintf(name, sizeof name,
           "\\\\?\\Volume{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}\\",
           g[3], g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13],
           g[14], g[15]);
  // The GUID already names a volume, and it is not this device's, since this device had none.
  if (volume_exists(name)) return finish(ERROR_INVALID_PARAMETER);
  VolumeSpec spec;
  spec.name = name;
  spec.nt_device = device;
  spec.label = e.fsname;
  spec.fs_type = "HYFS";
  // Each name byte is xored in and the value multiplied, so one name always gives the same serial
  // across mounts and processes.
  uint32_t serial = 2166136261u;
  for (char c : e.fsname) serial = (serial ^ static_cast<uint8_t>(c)) * 16777619u;
  spec.serial = serial;
  spec.max_component = 255;
  spec.fs_flags = 0x3;
  spec.drive_type = DRIVE_FIXED;
  int rc = volume_add(spec);
  // Either the add's or the commit's error code becomes the mount's result.
  if (rc == 0) rc = txn.commit();
  if (rc) return finish(rc);
  put_answer(device, out, out_size, returned);
  return finish(0);
}

// The first u32 of the input is how many records the caller wants; 0 asks only for the count of
// cards.
BOOL proxy_stats(const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned) {
  if (!in || in_size < 4 || !out || out_size < 12) return fail(ERROR_INSUFFICIENT_BUFFER);
  uint32_t capacity = get_le32(static_cast<const uint8_t*>(in), 0);
  std::vector<ProxyNic> nics;
  int64_t limit = -1;
  // If the tables cannot be registered, the answer has no cards and no limit.
  if (ensure_tables() == 0) {
    // One read of the cards and the limit, as the driver would answer.
    HostTxn txn(false);
    limit = knob(kAnswerLimitKnob, -1);
    HostStmt q("SELECT name, counters FROM xrfs_proxy_nics ORDER BY position");
    while (q.step()) {
      ProxyNic n;
      std::span<const BYTE> name = q.blob_at(0), counters = q.blob_at(1);
      n.name.assign(reinterpret_cast<const char*>(name.data()), name.size());
      // A short counters blob fills only the counters it fully holds.
      for (size_t c = 0; c < 15 && 4 * c + 4 <= counters.size(); ++c)
        n.counters[c] = get_le32(counters.data(), 4 * c);
      nics.push_back(std::move(n));
    }
  }
  // The answer is made whole here, then as much of it as the limit lets
  // through goes to the caller.
  std::vector<uint8_t> answer(12);
  if (capacity == 0) {
    put_le32(answer.data(), 0, static_cast<uint32_t>(nics.size()));
  } else {
    // With out_size 300, (300-12)/112 is 2, so capacity 5 and 3 cards give n 2 and a 236-byte
    // answer.
    size_t fit = (out_size - 12) / kNicRecordSize;
    size_t n = std::min<size_t>({capacity, nics.size(), fit});
    answer.assign(12 + kNicRecordSize * n, 0);
    for (size_t i = 0; i < n; ++i) {
      size_t at = 8 + kNicRecordSize * i;
      // At most 47 name bytes, so the zeroed slot keeps a terminating NUL.
      memcpy(&answer[at], nics[i].name.data(), std::min(nics[i].name.size(), kNicNameSize - 1));
      for (int c = 0; c < 15; ++c)
        put_le32(answer.data(), at + kNicNameSize + 4 * c, nics[i].counters[c]);
    }
    put_le32(answer.data(), 0, static_cast<uint32_t>(n));
  }
  size_t give = answer.size();
  // A limit of 5 hands back only 5 bytes, still with TRUE; a negative limit hands back the whole
  // answer.
  if (limit >= 0) give = std::min(give, static_cast<size_t>(limit));
  memcpy(out, answer.data(), give);
  *returned = static_cast<DWORD>(give);
  return TRUE;
}

// This process, as the lock table names its holders.
int64_t self_pid() { return static_cast<int64_t>(getpid()); }
// The start time goes with the pid so a later process reusing the pid is not taken for the holder.
int64_t self_started() { return static_cast<int64_t>(process_start_ticks(getpid())); }

// Takes the volume's lock for this process: 0, 5 while a live process (this
// one through another handle included) holds it, 170 while files are open.
// The lock of a process that ended is taken over.
DWORD take_volume_lock(const std::string& volume) {
  // The open-file check, the holder check and the insert run in one transaction, so two processes
  // cannot both take the lock.
  HostTxn txn;
  if (!txn.ok()) return static_cast<DWORD>(txn.status());
  HostStmt q("SELECT count FROM xrfs_open_files WHERE volume = ?1");
  q.bind(1, volume);
  // Any open file makes the volume busy; a count of 0 or no row lets the lock go on.
  if (q.step() && q.int_at(0) > 0) return ERROR_BUSY;
  HostStmt holder("SELECT pid, started FROM xrfs_volume_locks WHERE volume = ?1");
  holder.bind(1, volume);
  // A row whose process is gone is overwritten by the insert below.
  if (holder.step() &&
      process_alive(static_cast<int>(holder.int_at(0)), static_cast<uint64_t>(holder.int_at(1))))
    return ERROR_ACCESS_DENIED;
  HostStmt ins("INSERT OR REPLACE INTO xrfs_volume_locks VALUES(?1, ?2, ?3)");
  ins.bind(1, volume).bind(2, self_pid()).bind(3, self_started());
  if (int rc = ins.run()) return static_cast<DWORD>(rc);
  return static_cast<DWORD>(txn.commit());
}

void release_volume_lock(const std::string& volume) {
  // Deletes only a row naming this process, so a lock another process has taken over is left
  // alone.
  HostStmt del("DELETE FROM xrfs_volume_locks WHERE volume = ?1 AND pid = ?2 AND started = ?3");
  del.bind(1, volume).bind(2, self_pid()).bind(3, self_started());
  del.run();
}

BOOL volume_control(winsim_drv_handle* h, DWORD code) {
  if (!volume_exists(h->volume)) return fail(ERROR_FILE_NOT_FOUND);
  switch (code) {
    case FSCTL_LOCK_VOLUME: {
      // Locking again through the same handle fails before the store is asked; another handle of
      // this process fails in take_volume_lock instead.
      if (h->locked) return fail(ERROR_ACCESS_DENIED);
      if (DWORD rc = take_volume_lock(h->volume)) return fail(rc);
      h->locked = true;
      return TRUE;
    }
    case FSCTL_UNLOCK_VOLUME: {
      // Fails when this handle does not hold the lock, even if another handle does.
      if (!h->locked) return fail(kErrorNotLocked);
      release_volume_lock(h->volume);
      h->locked = false;
      return TRUE;
    }
    case FSCTL_DISMOUNT_VOLUME: {
      // Dismounting a volume that is not a HYFS one succeeds and changes nothing.
      if (!is_hyfs_volume(h->volume)) return TRUE;
      int64_t linger = knob("linger", 0);
      // A negative linger keeps the volume mounted; 0 makes it due now, so the call below removes
      // it at once.
      if (linger < 0) return TRUE;
      HostStmt ins("INSERT OR REPLACE INTO xrfs_dismounts VALUES(?1, ?2)");
      // At 1000 ms with linger 250 the row is due at 1250, and the volume goes on the first
      // xrfsdev_apply_due at or after that time.
      ins.bind(1, h->volume).bind(2, static_cast<int64_t>(sim_now_ms()) + linger);
      ins.run();
      xrfsdev_apply_due();
      return TRUE;
    }
    default:
      return fail(ERROR_INVALID_FUNCTION);
  }
}

}  // namespace

// access and share are not checked. The returned handle belongs to the caller until drv_close.
DrvHandle drv_open(const char* name_in, DWORD access, DWORD share) {
  (void)access;
  (void)share;
  if (int rc = ensure_tables()) return fail(static_cast<DWORD>(rc)), nullptr;
  if (!name_in || !*name_in) return fail(ERROR_PATH_NOT_FOUND), nullptr;
  // Names of 300 characters or more are refused without reading past that.
  if (strnlen(name_in, 300) >= 300) return fail(ERROR_INVALID_NAME), nullptr;
  std::string name(name_in);
  auto h = std::make_unique<winsim_drv_handle>();
  if (iequal(name, "\\\\.\\xrfs") || iequal(name, "\\\\.\\xrfilter")) {
    bool client = iequal(name, "\\\\.\\xrfs");
    const char* service = client ? "xrfs" : "xrfsfilter";
    const char* device = client ? "xrfs" : "xrfilter";
    // A control device opens only while its service runs and its driver has not been shut down.
    if (service_state(service) != SERVICE_RUNNING || shut_down(device))
      return fail(ERROR_FILE_NOT_FOUND), nullptr;
    h->kind = client ? winsim_drv_handle::kClient : winsim_drv_handle::kFilter;
  } else if (strncasecmp(name.c_str(), "\\\\?\\Volume{", 11) == 0) {
    // Without the trailing backslash the name opens the volume itself; with it, the root folder,
    // which is not served.
    if (name.back() == '\\') return fail(ERROR_INVALID_NAME), nullptr;  // the root folder
    if (!volume_exists(name + "\\")) return fail(ERROR_FILE_NOT_FOUND), nullptr;
    h->kind = winsim_drv_handle::kVolume;
    char canonical[272];
    // The handle keeps the canonical name so lock and dismount rows match other handles on the
    // same volume.
    GetVolumeNameForVolumeMountPointA((name + "\\").c_str(), canonical, sizeof canonical);
    h->volume = canonical;
  } else if (strncasecmp(name.c_str(), "\\\\.\\Device\\HyfsDisk_", 20) == 0 ||
             strncasecmp(name.c_str(), "\\\\.\\HyfsDisk_", 13) == 0) {
    // Both prefixes end in their first underscore, so "\\.\HyfsDisk_data" gives "data" and the
    // device "\Device\HyfsDisk_data".
    std::string fs = name.substr(name.find('_') + 1);
    std::string volume = volume_by_device(kHyfsDevice + fs);
    if (fs.empty() || volume.empty()) return fail(ERROR_FILE_NOT_FOUND), nullptr;
    h->kind = winsim_drv_handle::kVolume;
    h->volume = volume;
  } else if (name.compare(0, 4, "\\\\.\\") == 0 || name.compare(0, 4, "\\\\?\\") == 0) {
    // Other "\\.\" and "\\?\" names are not found; a name with neither prefix is invalid.
    return fail(ERROR_FILE_NOT_FOUND), nullptr;
  } else {
    return fail(ERROR_INVALID_NAME), nullptr;
  }
  std::lock_guard<std::mutex> g(g_mutex);
  g_handles.insert(h.get());
  return h.release();
}

BOOL drv_io_control(DrvHandle handle, DWORD code, const void* in, DWORD in_size, void* out,
                    DWORD out_size, DWORD* returned) {
  // *returned is zeroed up front so each failure reports 0 bytes, and a null returned is allowed.
  DWORD ignored = 0;
  if (!returned) returned = &ignored;
  *returned = 0;
  winsim_drv_handle* h = checked(handle);
  if (!h) return fail(ERROR_INVALID_HANDLE);
  // Volume handles are served even while a driver is shut down.
  if (h->kind == winsim_drv_handle::kVolume) return volume_control(h, code);
  const char* device = h->kind == winsim_drv_handle::kClient ? "xrfs" : "xrfilter";
  // A driver shut down through another handle serves nothing more.
  if (shut_down(device)) return fail(ERROR_FILE_NOT_FOUND);
  switch (code) {
    case IOCTL_XRFS_SHUTDOWN: {
      // A nonzero "shutdown_error.<device>" knob refuses the shutdown with that code.
      int64_t refused = knob(std::string("shutdown_error.") + device, 0);
      if (refused) return fail(static_cast<DWORD>(refused));
      // The flag lives in the host store, so other handles and processes lose the device too until
      // driver_loaded clears it.
      set_shut_down(device, true);
      return TRUE;
    }
    case IOCTL_XRFS_MOUNT:
      if (h->kind != winsim_drv_handle::kClient) return fail(ERROR_INVALID_FUNCTION);
      return mount(in, in_size, out, out_size, returned);
    case IOCTL_XRFS_PROXY_STATS:
      if (h->kind != winsim_drv_handle::kClient) return fail(ERROR_INVALID_FUNCTION);
      return proxy_stats(in, in_size, out, out_size, returned);
    default:
      return fail(ERROR_INVALID_FUNCTION);
  }
}

BOOL drv_close(DrvHandle handle) {
  std::unique_ptr<winsim_drv_handle> h;
  {
    std::lock_guard<std::mutex> g(g_mutex);
    // The same checks as checked, but the erase and the magic reset happen under the same lock
    // hold.
    if (!handle || !g_handles.count(handle) || handle->magic != winsim_drv_handle::kMagic)
      return fail(ERROR_INVALID_HANDLE);
    g_handles.erase(handle);
    h.reset(handle);
    h->magic = 0;
  }
  // The volume lock is released after the mutex is dropped; h frees the handle on return.
  if (h->locked) release_volume_lock(h->volume);
  return TRUE;
}

bool driver_device_serving(const char* service) {
  const char* device = device_of_service(service);
  return device && ensure_tables() == 0 && !shut_down(device);
}

// A load clears an earlier shutdown, so the device serves again.
void driver_loaded(const char* service) {
  const char* device = device_of_service(service);
  if (device && ensure_tables() == 0) set_shut_down(device, false);
}

int xrfs_set_shutdown_error(const char* device, int error) {
  // Only the two control device names take a shutdown error; 0 clears it.
  if (!device || (strcasecmp(device, "xrfs") != 0 && strcasecmp(device, "xrfilter") != 0))
    return ERROR_INVALID_PARAMETER;
  return set_knob(std::string("shutdown_error.") + device, error);
}

int xrfs_set_mount_error(const char* fsname, int error) {
  // A null fsname sets the general mount error, which applies to each file system without its own.
  return set_knob(std::string("mount_error.") + (fsname ? fsname : ""), error);
}

int xrfs_set_volume_linger(int ms) { return set_knob("linger", ms); }

// A count above 0 makes take_volume_lock fail with ERROR_BUSY for that volume.
int volume_set_open_files(const char* volume, int count) {
  int rc = ensure_tables();
  if (rc) return rc;
  if (!volume) return ERROR_INVALID_PARAMETER;
  HostStmt up("INSERT OR REPLACE INTO xrfs_open_files VALUES(?1, ?2)");
  up.bind(1, std::string_view(volume)).bind(2, int64_t{count});
  return up.run();
}

std::vector<XrfsMountLogEntry> xrfs_mount_log() {
  std::lock_guard<std::mutex> g(g_mutex);
  // Returns a copy, so the caller reads it without the mutex.
  return g_log;
}

void xrfs_clear_mount_log() {
  std::lock_guard<std::mutex> g(g_mutex);
  g_log.clear();
}

// Replaces all cards in one transaction; position keeps the vector's order, which proxy_stats
// reads back. On any failure it returns before the commit.
void xrfs_set_proxy_nics(const std::vector<ProxyNic>& nics) {
  if (ensure_tables() != 0) return;
  HostTxn txn;
  if (!txn.ok()) return;
  HostStmt clear("DELETE FROM xrfs_proxy_nics");
  if (clear.run() != 0) return;
  for (size_t i = 0; i < nics.size(); ++i) {
    uint8_t counters[kCounterBytes];
    for (size_t c = 0; c < 15; ++c) put_le32(counters, 4 * c, nics[i].counters[c]);
    HostStmt ins("INSERT INTO xrfs_proxy_nics VALUES(?1, ?2, ?3)");
    ins.bind(1, static_cast<int64_t>(i))
        .bind_blob(2, nics[i].name.data(), nics[i].name.size())
        .bind_blob(3, counters, sizeof counters);
    if (ins.run() != 0) return;
  }
  txn.commit();
}

void xrfs_set_proxy_answer_limit(long bytes) {
  // Any negative byte count is stored as -1, which proxy_stats takes as no limit.
  set_knob(kAnswerLimitKnob, bytes < 0 ? -1 : int64_t{bytes});
}

void xrfsdev_apply_due() {
  if (ensure_tables() != 0) return;
  std::vector<std::string> due;
  {
    // The due volumes are collected, and this query's scope ends, before any volume is removed or
    // row deleted.
    HostStmt q("SELECT volume FROM xrfs_dismounts WHERE due <= ?1");
    q.bind(1, static_cast<int64_t>(sim_now_ms()));
    while (q.step()) due.emplace_back(q.text_at(0));
  }
  for (const auto& v : due) {
    volume_remove(v);
    HostStmt del("DELETE FROM xrfs_dismounts WHERE volume = ?1");
    del.bind(1, v);
    del.run();
  }
}

}  // namespace winsim
