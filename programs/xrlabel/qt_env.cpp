// Real implementations of the labeler's environment.
#include "qt_env.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/startup/libinit.h"
#include "disk_refresh.h"
#include "disks/diskscan.h"
#include "winsim/bytes.h"
#include "winsim/process.h"
#include "winsim/volumes.h"
#include "winsim/winio.h"

void DiskLibrarySource::scan(dvhinfo** table, int* count) {
  // The implicit scan runs only when the explicit scan yields no devices or fails (a result of 0
  // or below).
  if (disk_scan_explicit(nullptr, count, table, 3) <= 0)
    disk_scan_implicit("", "", count, table, 3);
  disk_scan_platform_extra(*table, count, 0, 3);
}

std::string WinsimDriveSource::system_directory() {
  char dir[260];
  UINT n = GetSystemDirectoryA(dir, sizeof dir);
  // A result of 0 means failure. A result of the buffer size or more is the size needed, so the
  // buffer held no complete path.
  if (n == 0 || n >= sizeof dir) return {};
  return std::string(dir, n);
}

std::string WinsimDriveSource::logical_drive_strings() {
  DWORD mask = GetLogicalDrives();
  std::string roots;
  // Bit i of the mask is drive letter 'A'+i. Each root is followed by a NUL: a mask of 0b101 gives
  // "A:\", NUL, "C:\", NUL.
  for (int i = 0; i < 26; ++i) {
    if (!(mask & (1u << i))) continue;
    roots += static_cast<char>('A' + i);
    roots += ":\\";
    roots += '\0';
  }
  return roots;
}

bool WinsimDriveSource::query_dos_device(const std::string& drive, std::string* target) {
  char buf[1024];
  DWORD n = QueryDosDeviceA(drive.c_str(), buf, sizeof buf);
  if (n == 0) return false;
  // The last byte is forced to NUL so the copy below always ends inside the buffer; it stops at
  // the first NUL, keeping only the first name.
  buf[sizeof buf - 1] = '\0';
  *target = buf;  // the first name of the multi-string
  return true;
}

bool WinsimDriveSource::volume_disk_number(const std::string& drive, int* number) {
  std::string name = "\\\\.\\" + drive;
  HANDLE h = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  uint8_t out[STORAGE_DEVICE_NUMBER_SIZE] = {};
  DWORD got = 0;
  BOOL ok = DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, out, sizeof out, &got,
                            nullptr);
  CloseHandle(h);
  // Only a reply of exactly the expected size is used.
  if (!ok || got != STORAGE_DEVICE_NUMBER_SIZE) return false;
  // DeviceType, DeviceNumber, PartitionNumber.
  *number = static_cast<int>(winsim::get_le32(out, 4));
  return true;
}

void PortMapperNameServer::request_disk_refresh() { notify_disk_refresh(); }

void RealLabelClock::sleep_ms(unsigned ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // nanosleep writes the unslept time back into ts when interrupted, so each retry sleeps only the
  // rest. 1500 ms starts as 1 s plus 500000000 ns.
  while (nanosleep(&ts, &ts) != 0) {
  }
}

LabelerEnv LabelerProgram::env() {
  // The final member is left null.
  return LabelerEnv{&prompter, &dialogs, &help, &disks, &drives, &name_server, &clock, nullptr};
}

LabelerStartHooks LabelerProgram::hooks() {
  LabelerStartHooks h;
  h.library_start = [](const char* name) { return libutil_init(name); };
  return h;
}
