// Feeds device bytes to the identity decoders. The input is a selector byte
// and up to six length-prefixed pages: standard INQUIRY data, VPD 0x80, VPD
// 0x83, VPD 0xC0, mode page 0x25 and mode page 0x2C (current and default).
// Each page is decoded on its own from a buffer of exactly its size, so a
// read past a page is caught; then the pages are served by the disk
// stand-in and a path is opened, which runs the inquiry decoding and the
// array handling on them. Nothing may read or write past a buffer.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/base/settings.h"
#include "disks/dvhinfo.h"
#include "disks/inquiry.h"
#include "disks/raidtab.h"
#include "winsim/devmap.h"

namespace {

std::string g_base;
void remove_base() {
  std::error_code ec;
  std::filesystem::remove_all(g_base, ec);
}
void quiet_syslog(int, const char*, ...) {}

std::vector<std::vector<uint8_t>> split(const uint8_t* data, size_t size, size_t max_pages) {
  std::vector<std::vector<uint8_t>> pages;
  size_t at = 0;
  while (at < size && pages.size() < max_pages) {
    const size_t want = data[at++];
    const size_t len = std::min<size_t>(want, size - at);
    pages.emplace_back(data + at, data + at + len);
    at += len;
  }
  pages.resize(max_pages);
  return pages;
}

void decode_alone(const std::vector<uint8_t>& page) {
  // Exactly the page's bytes on the heap: a read past them is caught.
  std::vector<uint8_t> exact(page);
  char out[IDENTITY_TEXT_SIZE];
  const uint8_t* p = exact.empty() ? nullptr : exact.data();
  const int n = static_cast<int>(exact.size());
  if (p) {
    grok_page_80("fz", 0, p, out, n);
    for (int assoc = 0; assoc < 4; ++assoc) grok_page_83("fz", assoc, p, out, 0, n);
    id_descriptor_text(p, n, out);
  }
  // And as scsi_inquiry hands pages out: 255 bytes asked, in 256.
  uint8_t buf[VPD_PAGE_SIZE] = {};
  if (!page.empty()) std::memcpy(buf, page.data(), std::min<size_t>(page.size(), 255));
  grok_page_80("fz", 0, buf, out);
  for (int assoc = 0; assoc < 4; ++assoc) grok_page_83("fz", assoc, buf, out, 0);
  char inquiry[32];
  inquiry_string_of(buf, inquiry);
  std_inquiry_serial("fz", buf, out, 0);
  inquiry_filter(inquiry);
  raid_lookup(inquiry);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char templ[] = "/tmp/xrfs-fuzz-XXXXXX";
  const char* dir = mkdtemp(templ);
  if (!dir) abort();
  g_base = dir;
  atexit(remove_base);
  const std::string root = g_base + "/root";
  mkdir(root.c_str(), 0700);
  mkdir((root + "/config").c_str(), 0700);
  mkdir((g_base + "/host").c_str(), 0700);
  setenv("XRFSROOT", root.c_str(), 1);
  setenv("XRFS_HOST_DIR", (g_base + "/host").c_str(), 1);
  lib_hooks.syslog_hook = quiet_syslog;
  std::freopen("/dev/null", "w", stdout);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t sel = data[0];
  auto pages = split(data + 1, size - 1, 7);
  for (auto& p : pages) decode_alone(p);

  // The whole identity run on the stand-in, the pages as the LUN's answers.
  static const char* const vendors[] = {"DGC", "LSI", "SEAGATE", "Ciprico", "SIMVEND"};
  winsim::devmap_clear();
  winsim::LunConfig lun;
  lun.name = "fz";
  lun.blocks = 1 << 12;
  lun.vendor = vendors[sel % 5];
  lun.product = (sel & 0x80) ? "VirtualDisk" : "FUZZ";
  lun.serial80 = "FZ1";
  if (!pages[1].empty()) lun.vpd[0x80] = pages[1];
  if (!pages[2].empty()) lun.vpd[0x83] = pages[2];
  winsim::PathConfig path;
  path.lunno = (sel >> 3) & 0x3F;
  path.inquiry_byte6 = pages[0].empty() ? 0 : pages[0][0];
  if (!pages[3].empty()) path.vpd[0xC0] = pages[3];
  if (!pages[4].empty()) path.mode[0x25] = pages[4];
  if (!pages[5].empty()) path.mode[0x2C] = pages[5];
  if (!pages[6].empty()) path.mode[0xAC] = pages[6];
  if (winsim::devmap_add_lun(lun) != 0 ||
      winsim::devmap_add_path("PhysicalDrive0", "fz", path) != 0)
    return 0;
  dvhinfo d;
  std::memset(&d, 0, sizeof d);
  d.flags = DVH_ACTIVE;
  std::snprintf(d.devname, sizeof d.devname, "PhysicalDrive0");
  if (XrOpen_Device(&d, 0, nullptr) == 0) CloseHandle(d.handle);
  return 0;
}
