// The stand-in name server's disk scan; see disk_scan.h. The server side
// finds its disks with the same disk library the labeler uses.
#include "disk_scan.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "disks/diskscan.h"
#include "disks/drivelist.h"
#include "disks/dvhinfo.h"
#include "disks/label.h"
#include "winsim/registry.h"
#include "winsim/status.h"

namespace {

// The filter driver's service key, the parent of FILTER_DRIVES_PARENT.
constexpr const char kFilterServiceKey[] = "System\\CurrentControlSet\\Services\\xrfsfilter";

}  // namespace

std::vector<xrpeer::NsDisk> scan_host_disks() {
  // The disk library keeps process-wide state: one scan at a time.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  std::vector<xrpeer::NsDisk> disks;
  dvhinfo* table = nullptr;
  int count = 0;
  if (disk_scan_explicit(nullptr, &count, &table, 0) <= 0) disk_scan_implicit("", "", &count, &table, 0);
  label_buffers* buffer = label_buffers_alloc();
  for (int i = 0; table && buffer && i < count; ++i) {
    dvhinfo& d = table[i];
    if ((d.flags & DVH_ACTIVE) && XrReadLabel(&d, buffer, 0, nullptr) == 0) {
      const int type = XrAnalyzeLabel(&d, buffer, 0);
      if (type == 7 || type == 8) {
        xrpeer::NsDisk disk;
        disk.label = d.label;
        disk.device_path = std::string("\\\\.\\") + d.devname;
        disk.raw_device = d.devname;
        disk.s2 = d.serial;
        disk.s7 = std::string(d.inquiry, strnlen(d.inquiry, 8));
        disk.sectors = static_cast<uint64_t>(d.size);
        disk.sector_size = static_cast<uint32_t>(d.sector_size);
        disk.path_flags = d.flags & (DVH_ACTIVE | DVH_PASSIVE);
        disks.push_back(disk);
      }
    }
    XrClose_Device(&d);
  }
  label_buffers_free(buffer);
  std::free(table);
  return disks;
}

long install_filter_service_key() {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kFilterServiceKey, 0, KEY_READ, &key);
  if (rc == ERROR_SUCCESS) {
    RegCloseKey(key);
    return rc;
  }
  rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, FILTER_DRIVES_KEY, 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (rc == ERROR_SUCCESS) RegCloseKey(key);
  return rc;
}
