// XrOpen_Device and its identity run get_scsi_address; see dvhinfo.h.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/base/settings.h"
#include "disks/dvhinfo.h"
#include "disks/geometry.h"
#include "disks/inquiry.h"
#include "disks/ovlp.h"
#include "disks/say.h"
#include "winsim/errors.h"
#include "winsim/status.h"

namespace {

using disks_detail::say;
using disks_detail::note;

// One IOCTL_SCSI_GET_ADDRESS on its own pool block. The answer lands in the
// block's buffer: a request that timed out may still complete later, and the
// block (unlike this frame) stays the device's until it does. `refused` is
// the line for a refused request. 0, or -1 after the failure's line.
int query_address(dvhinfo* d, int verbosity, const char* tag, const char* refused,
                  uint8_t addr[SCSI_ADDRESS_SIZE]) {
  int err = 0;
  ovlp* o = ovlp_get(SCSI_ADDRESS_SIZE, &err, tag);
  if (!o) return -1;
  DWORD got = 0;
  int stage = OVLP_DONE;
  err = ovlp_ioctl(d->handle, o, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, o->buffer, SCSI_ADDRESS_SIZE,
                   &got, &stage);
  if (stage == OVLP_DONE && got >= SCSI_ADDRESS_SIZE)
    std::memcpy(addr, o->buffer, SCSI_ADDRESS_SIZE);
  ovlp_put(o);
  if (stage == OVLP_DONE && got >= SCSI_ADDRESS_SIZE) return 0;
  if (stage == OVLP_DONE) {  // an answer too short to hold an address
    stage = OVLP_RESULT;
    err = ERROR_INVALID_DATA;
  }
  if (stage == OVLP_ISSUE)
    say(verbosity, 0, refused, err);
  else if (stage == OVLP_WAIT)
    say(verbosity, 0, "Wait failed, error %d\n", err);
  else
    say(verbosity, 0, "get result failed, error %d", err);
  return -1;
}

}  // namespace

int get_scsi_address(dvhinfo* d, int verbosity) {
  const char* dev = d->devname;
  uint8_t addr[SCSI_ADDRESS_SIZE] = {};
  // cfgname is kept: the scan set it just before the open and the volume
  // records take their device paths from it.
  if (!(d->flags & DVH_HBA_GIVEN)) {
    if (query_address(d, verbosity, "geom1", "DeviceIoControl get address failed, error %d\n",
                      addr) != 0)
      return -1;
    say(verbosity, 2, "%s: PortNumber %d PathId %d TargetId %d Lun %d\n", dev, addr[4], addr[5],
        addr[6], addr[7]);
    d->port = addr[4];
  }
  if (!(d->flags & DVH_LUN_GIVEN)) {
    if (query_address(d, verbosity, "geom2", "DeviceIoControl failed, error %d\n", addr) != 0)
      return -1;
    d->lun = addr[7];
  }
  if (get_disk_geometry(d->handle, dev, d, verbosity) != 0)
    say(verbosity, 1, "%s: Cannot get drive geometry\n", dev);
  if (d->geom.bps != 0 && !sector_size_valid(static_cast<uint32_t>(d->geom.bps), 512, 4096)) {
    say(verbosity, 1, "%s: Invalid sector size of %u\n", dev, static_cast<unsigned>(d->geom.bps));
    disk_set_unusable(d, UNUSABLE_SECTOR_SIZE, 1);
  }
  if (do_inquiry(d->handle, dev, d, verbosity) != 0) {
    say(verbosity, 1, "%s: Cannot get drive inquiry info\n", dev);
    return -1;
  }
  if (inquiry_filter(d->inquiry) != 0) {
    say(verbosity, 1, "%s: Inquiry string [%s] filtered & rejected\n", dev, d->inquiry);
    return -2;
  }
  return 0;
}

int XrOpen_Device(dvhinfo* d, int verbosity, char* errtext, int /*interactive*/) {
  char path[sizeof d->devname + 8];
  std::snprintf(path, sizeof path, "\\\\.\\%s", d->devname);
  d->handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING | FILE_ATTRIBUTE_SYSTEM,
                          nullptr);
  if (d->handle == INVALID_HANDLE_VALUE) {
    const int err = static_cast<int>(GetLastError());
    say(verbosity, 2, "%s: Cannot open device - %d. Skipping.\n", d->devname, err);
    note(errtext, "Cannot open device \"%s\" - %d.", d->devname, err);
    return -1;
  }
  if (GetFileType(d->handle) != FILE_TYPE_DISK) {
    CloseHandle(d->handle);
    d->handle = nullptr;
    say(verbosity, 2, "%s: Device \"%s\" is not a disk device. Skipping.\n",
        lib_settings.program_name, d->devname);
    return -1;
  }
  if (verbosity > 3) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    say(verbosity, 3, "\n\n%s: %02d:%02d:%02d Opened device\n", d->devname, tm.tm_hour, tm.tm_min,
        tm.tm_sec);
  }
  const int rc = get_scsi_address(d, verbosity);
  if (rc < 0) {
    say(verbosity, 2, "%s: Cannot get disk physical info.\n", d->devname);
    CloseHandle(d->handle);
    d->handle = nullptr;
    return rc;
  }
  if (d->flags & DVH_CONTROLLER_KNOWN) {
    const int index = controller_index(d->controller);
    if (index > 0) d->ctlr_index = index;  // a 256th name gets none and keeps the old value
  } else {
    d->ctlr_index = 0;
  }
  return 0;
}
