// Feeds bytes as a disk's first blocks to the label readers. The first input
// byte picks the block size (512, 4096, 0, 520, 8192 or 16384); the rest is
// the start of the LUN. Label extraction gets a buffer of exactly the bytes
// given, so a read past them is caught; the parser, the analysis and the
// dumps get the 32 KiB a label read fills, zero padded. Nothing may read or
// write outside a buffer, whatever the bytes claim.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/base/settings.h"
#include "disks/gptlabel.h"
#include "disks/label.h"
#include "disks/labelextract.h"
#include "disks/vhlabel.h"

namespace {

void quiet_syslog(int, const char*, ...) {}
label_buffers* g_buffers = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lib_hooks.syslog_hook = quiet_syslog;
  std::freopen("/dev/null", "w", stdout);
  g_buffers = label_buffers_alloc();
  if (!g_buffers) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const int sizes[] = {512, 4096, 0, 520, 8192, 16384};
  const int bs = sizes[data[0] % 6];
  std::vector<uint8_t> exact(data + 1, data + size);
  extract_xrlabel(exact.data(), static_cast<uint32_t>(exact.size()), static_cast<uint32_t>(bs));

  std::memset(g_buffers->primary, 0, LABEL_READ_SIZE);
  if (!exact.empty())
    std::memcpy(g_buffers->primary, exact.data(), std::min<size_t>(exact.size(), LABEL_READ_SIZE));
  dvhinfo d;
  std::memset(&d, 0, sizeof d);
  d.flags = DVH_ACTIVE;
  d.geom.bps = bs;
  d.raw_capacity = (data[0] & 0x80) ? 0 : int64_t{1} << 21;
  std::snprintf(d.devname, sizeof d.devname, "PhysicalDrive0");
  if (data[0] & 0x40) std::snprintf(d.label, sizeof d.label, "Expected");
  int64_t sz = 0;
  int lba = 0, found = 0;
  efi_parse_label(&d, g_buffers->primary, 3, &sz, &lba, &found);
  check_xrfs_vtoc_label(g_buffers->primary, &d);
  check_xrfs_efi_label(g_buffers->primary, &d, lba, sz);
  dvhinfo a = d;
  a.flags = DVH_ACTIVE;
  XrAnalyzeLabel(&a, g_buffers, 4);  // no device: the layout request fails
  dump_raw_label(&d, g_buffers);
  dump_efi_label(bs, g_buffers->primary);
  return 0;
}
