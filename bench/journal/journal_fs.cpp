// The journal benchmarks' file system; see journal_fs.h.
#include "bench/journal/journal_fs.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/base/alloc.h"
#include "common/proto/nsdisk.h"
#include "common/base/settings.h"
#include "disks/diskscan.h"
#include "disks/dvhinfo.h"
#include "disks/label.h"
#include "disks/labelbuild.h"
#include "metadata/inode/binodecnv.h"
#include "metadata/sb/icb.h"
#include "metadata/journal/journal_format.h"
#include "metadata/sb/sb.h"
#include "metadata/sb/trans_sb.h"
#include "server/cfgtables.h"
#include "server/physio.h"
#include "winsim/devmap.h"

namespace xrbench {

namespace {

// Builds a two-LUN file system for the journal benchmarks on sparse image files. The constructor
// registers LUNs M and J with the device map and labels each one. It then writes the ICB,
// superblock and journal descriptor at kDataStart of M, sets the server globals, and opens the
// discovered volumes as stripe groups 0 and 1. The single global g_fs lets the plain-function I/O
// hook reach the instance's memory copies. memory_device and count_journal_reads each set a flag
// and call set_hook, which installs fs_io only while either flag is on; fs_io counts group-1 reads
// and then routes each transfer to memory_io or PioIO.
constexpr uint64_t kLunBlocks = 1u << 19;  // 256 MiB of 512-byte blocks
// Byte offset on each LUN. area_offset adds kAreaBase*kBlock = 16*4096, so the journal area starts
// at byte 1,048,576 + 65,536 = 1,114,112 of the journal image.
constexpr uint64_t kDataStart = 1u << 20;  // the groups begin after the label area
const char* const kLabels[2] = {"benchmeta", "benchjrnl"};

JournalFs* g_fs = nullptr;
int g_pio_table[2] = {0, 1};
part_entry_t g_parts[2]{};

// No-op hooks installed into lib_hooks by the constructor, so the disk library's syslog, message
// and event output is dropped.
void quiet_syslog(int, const char*, ...) {}
void quiet_msg(int, const char*) {}
int quiet_event(const char*, const char*, uint32_t, uint32_t) { return 0; }

[[noreturn]] void fail(const char* what, const char* detail = "") {
  std::fprintf(stderr, "journal benchmark set-up: %s %s\n", what, detail);
  std::exit(1);
}

// Opens the device by path, reads and analyses its current label to set voltype, then builds and
// writes a new label carrying `name`; any failing step exits.
void label_lun(const char* path, const char* name) {
  dvhinfo d;
  std::memset(&d, 0, sizeof d);
  d.flags = DVH_ACTIVE;
  std::snprintf(d.devname, sizeof d.devname, "%s", path);
  std::snprintf(d.cfgname, sizeof d.cfgname, "%s", path);
  label_buffers* b = label_buffers_alloc();
  int64_t limit = 0;
  if (!b || XrOpen_Device(&d, 0, nullptr) != 0 || XrReadLabel(&d, b, 0, nullptr) != 0)
    fail("cannot read the label of", path);
  d.voltype = XrAnalyzeLabel(&d, b, 0);
  if (XrBuildLabel(b, &d, 16, 0, 8, name, 0, 1) != 0 || XrWriteLabel(&d, b, 0, &limit) != 0)
    fail("cannot label", path);
  XrClose_Device(&d);
  label_buffers_free(b);
}

// Asks PioOpen for a one-disk group found by label name; the constructor checks the returned value
// against the expected group index.
int open_group(int index, const char* label) {
  char names[257] = {};
  std::snprintf(names, sizeof names, "%s", label);
  pio_open_req_t req{};
  req.index = index;
  req.flags = PG_UP;
  req.num_disks = 1;
  req.access = 0x3;
  req.stripe_size = 65536;
  req.names = names;
  req.names_size = sizeof names;
  return PioOpen(&req, 0);
}

void lun_write(const char* lun, uint64_t offset, const void* bytes, size_t n) {
  if (winsim::devmap_lun_write(lun, offset, bytes, n) != 0) fail("cannot write LUN", lun);
}

bool g_memory = false;
bool g_counting = false;
uint64_t g_journal_read = 0;

// The memory device: group 0 and group 1 from the copies.
int memory_io(int fd, uint64_t offset, void* buffer, int length, int flags) {
  std::vector<uint8_t>* v = fd == 0 ? &g_fs->mem_meta() : fd == 1 ? &g_fs->mem_journal() : nullptr;
  if (!v || length < 0 || offset > v->size() || uint64_t(length) > v->size() - offset) return -1;
  if (flags == PIO_WRITE || flags == PIO_HIPRI_WRITE)
    std::memcpy(v->data() + offset, buffer, size_t(length));
  else
    std::memcpy(buffer, v->data() + offset, size_t(length));
  return length;
}

// Every transfer while the memory device serves or reads are counted.
int fs_io(int fd, uint64_t offset, void* buffer, int length, int flags) {
  // Counting happens before routing, so it covers both the memory device and the LUNs. Only
  // non-write transfers of group 1 with a positive length are counted.
  if (g_counting && fd == 1 && flags != PIO_WRITE && flags != PIO_HIPRI_WRITE && length > 0)
    g_journal_read += uint64_t(length);
  return g_memory ? memory_io(fd, offset, buffer, length, flags)
                  : PioIO(fd, offset, buffer, length, flags);
}

// Removes the hook entirely when neither flag is set, so transfers go straight to the physical I/O
// layer.
void set_hook() { meta_io_hook_set(g_memory || g_counting ? &fs_io : nullptr); }

}  // namespace

JournalFs::JournalFs(const std::string& dir)
    : dir_(dir), meta_image_(dir + "/meta.img"), journal_image_(dir + "/journal.img") {
  // g_fs is the only way memory_io finds the copies, so a second instance would be rejected here.
  if (g_fs) fail("one file system per process");
  g_fs = this;
  setenv("XRFS_HOST_DIR", (dir + "/host").c_str(), 1);
  setenv("XRFSROOT", (dir + "/root").c_str(), 1);
  setenv("XRPATHS", "none", 1);
  lib_settings.program_name = "xrlabel";
  lib_hooks.syslog_hook = quiet_syslog;
  lib_hooks.msg_hook = quiet_msg;
  lib_hooks.event_hook = quiet_event;

  // Two LUNs, one path each, labelled as the labeler leaves them.
  winsim::devmap_clear();
  const char* names[2] = {"M", "J"};
  const std::string* stores[2] = {&meta_image_, &journal_image_};
  for (int i = 0; i < 2; ++i) {
    winsim::LunConfig lun;
    lun.name = names[i];
    lun.store = *stores[i];
    lun.blocks = kLunBlocks;
    lun.serial80 = std::string("SNBENCH") + names[i];
    std::string why;
    winsim::PathConfig path;
    path.port = 2;
    path.lunno = i;
    if (winsim::devmap_add_lun(lun, &why) != 0 ||
        winsim::devmap_add_path("PhysicalDrive" + std::to_string(i), names[i], path, &why) != 0)
      fail("device map:", why.c_str());
    label_lun(("PhysicalDrive" + std::to_string(i)).c_str(), kLabels[i]);
  }

  // The server's run-time values for a 4 KiB file system with the metadata
  // in group 0 and the journal in group 1.
  FsBlockSize = kBlock;
  FsBlockShift = 12;
  meta_sg_index = 0;
  journal_sg_index = 1;
  PioTable = g_pio_table;
  NumParts = 2;
  // 2^19 blocks * 512 / 4096 gives 65,536 file-system blocks per partition.
  for (auto& p : g_parts) p.total_blocks = kLunBlocks * 512 / kBlock;
  PartTable = g_parts;
  RestoreJournal = 0;
  Debug = 0;
  binode_set_geometry_fs(512, kBlock);

  // ICB, superblock and journal descriptor at the start of group 0.
  icb_t icb{};
  icb_make(&icb, "benchfs", kBlock, 12, 2, 0, 1, 0, 0);
  icb_incore = static_cast<uint8_t*>(XR_ALLOC_ALIGNED(4096, ICB_SIZE));
  icb_encode(&icb, icb_incore);
  std::vector<uint8_t> block(kBlock, 0);
  std::memcpy(block.data(), icb_incore, ICB_SIZE);
  lun_write("M", kDataStart, block.data(), kBlock);
  superblock_t s{};
  s.sb_InodeVersion = 0x205;
  s.sb_NumDinodes = 100;
  s.sb_binodeblksize = 512;
  std::fill(block.begin(), block.end(), 0);
  sb_to_disk(&s, block.data());
  lun_write("M", kDataStart + uint64_t(icb.icb_sb_offs) * kBlock, block.data(), kBlock);
  journal_desc_t d{};
  d.journal_root = 1;
  // The area is 16,384 blocks starting at block 16, so journal_end = 16 + 16,384 - 1 = 16,399.
  d.journal_size = kAreaBlocks;
  d.journal_base = kAreaBase;
  d.journal_end = kAreaBase + kAreaBlocks - 1;
  std::fill(block.begin(), block.end(), 0);
  journal_desc_encode(&d, JOURNAL_MARKER_21_VALUE, block.data());
  lun_write("M", kDataStart + uint64_t(icb.icb_journal_offs) * kBlock, block.data(), kBlock);
  // Recovery's patches land in blocks 1024..1279 of group 0. Those must lie past the superblock
  // and descriptor blocks, or replay would overwrite them.
  if (icb.icb_sb_offs >= kReplayFirst || icb.icb_journal_offs >= kReplayFirst)
    fail("the replay blocks overlap the metadata");

  // Discovery finds both labelled LUNs; the physical I/O layer opens them.
  ns_disk_t* list = nullptr;
  if (XrDskVolumes(&list, nullptr) != 2) fail("discovery did not find both LUNs");
  pio_device_t* devices = nullptr;
  pio_device_t* last = nullptr;
  char msg[PIO_MSG_SIZE] = "";
  for (const ns_disk_t* v = list; v; v = volume_list_next(v)) {
    pio_device_t* dev = get_disks(v, devices, msg);
    if (!dev) fail("get_disks:", msg);
    // Appends to the tail, so devices keep discovery order.
    if (last) last->next = dev; else devices = dev;
    last = dev;
  }
  volume_list_free(&list);
  pio_devices = devices;
  if (PioInit(msg, 0) != 0) fail("PioInit:", msg);
  // The returned indices must be 0 and 1 to match meta_sg_index and journal_sg_index set above.
  if (open_group(0, kLabels[0]) != 0 || open_group(1, kLabels[1]) != 1)
    fail("cannot open the stripe groups");
  meta_io_hook_set(nullptr);
  Pio_thread_setup();
  sb_init();
}

JournalFs::~JournalFs() {
  // Flags are cleared before the hook is removed and physical I/O is reset, so no later transfer
  // reaches fs_io.
  g_memory = g_counting = false;
  meta_io_hook_set(nullptr);
  Pio_thread_clear();
  physio_reset_for_tests();
  winsim::devmap_clear();
  g_fs = nullptr;
}

uint64_t JournalFs::area_offset() const { return kDataStart + kAreaBase * kBlock; }

void JournalFs::write_area(uint64_t at, const std::vector<uint8_t>& bytes) {
  lun_write("J", area_offset() + at, bytes.data(), bytes.size());
  // The memory copy starts at kDataStart of the LUN, so the same bytes sit at kAreaBase*kBlock +
  // at in it. The copy is updated only while the memory device is on.
  if (!mem_journal_.empty())
    std::memcpy(mem_journal_.data() + kAreaBase * kBlock + at, bytes.data(), bytes.size());
}

void JournalFs::memory_device(bool on) {
  if (!on) {
    g_memory = false;
    set_hook();
    mem_meta_.clear();
    mem_journal_.clear();
    return;
  }
  // The copies cover group-0 blocks 0..1279 (5,242,880 bytes) and group-1 blocks 0..16,399. A
  // transfer outside these makes memory_io return -1.
  mem_meta_.assign((kReplayFirst + kReplayBlocks) * kBlock, 0);
  mem_journal_.assign((kAreaBase + kAreaBlocks) * kBlock, 0);
  if (winsim::devmap_lun_read("M", kDataStart, mem_meta_.data(), mem_meta_.size()) != 0 ||
      winsim::devmap_lun_read("J", kDataStart, mem_journal_.data(), mem_journal_.size()) != 0)
    fail("cannot copy the groups into memory");
  g_memory = true;
  set_hook();
}

void JournalFs::count_journal_reads(bool on) {
  g_counting = on;
  set_hook();
}

// The total is never reset, so callers take the difference around a measured run.
uint64_t JournalFs::journal_bytes_read() const { return g_journal_read; }

}  // namespace xrbench
