/*
 * Builds and opens the two-LUN file system behind the driver: open_fs registers the metadata and
 * journal image files as LUNs in the device map, labels them when fresh, and sets the global block
 * size, partition table and inode geometry. On a fresh file system it then writes the ICB,
 * superblock and journal descriptor to the metadata LUN. Only after those writes does it run disk
 * discovery, chain the found devices, start PIO, open stripe groups 0 and 1 by label and call
 * sb_init. close_fs does nothing.
 */
#include "rjfs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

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

namespace rjattack {
namespace {

// Each partition's total_blocks comes from this: 131072 × 512 / 4096 = 16384 file-system blocks.
constexpr unsigned long long kLunBlocks = 1u << 17;  // 64 MiB of 512-byte blocks
// Base offset given to lun_write for the ICB; the superblock and journal descriptor sit whole
// kBlock multiples past it.
constexpr unsigned long long kDataStart = 1u << 20;
// Index i names LUN i's label and also the stripe group opened for it, so the two lists must stay
// in the same order.
const char* const kLabels[2] = {"rjatkmeta", "rjatkjrnl"};
int g_pio_table[2] = {0, 1};
part_entry_t g_parts[2]{};

// Exits the whole process with status 3 rather than returning an error code.
[[noreturn]] void fail(const char* what, const char* detail = "") {
  std::fprintf(stderr, "rjfs: %s %s\n", what, detail);
  std::exit(3);
}

// Reads the current label first so XrAnalyzeLabel can set voltype before the new label is built
// and written.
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

// Opens one single-disk group found by its label; open_fs expects the result to equal the group's
// index.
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

void lun_write(const char* lun, unsigned long long offset, const void* bytes, size_t n) {
  if (winsim::devmap_lun_write(lun, offset, bytes, n) != 0) fail("cannot write LUN", lun);
}

}  // namespace

void open_fs(const std::string& dir, bool fresh, unsigned long long epoch, unsigned dump_seqno) {
  const std::string meta = dir + "/meta.img", jrnl = dir + "/journal.img";
  setenv("XRFS_HOST_DIR", (dir + "/host").c_str(), 1);
  setenv("XRFSROOT", (dir + "/root").c_str(), 1);
  setenv("XRPATHS", "none", 1);
  lib_settings.program_name = "xrlabel";

  // Starts from an empty map so that a second open in the same process does not add the LUNs
  // twice.
  winsim::devmap_clear();
  const char* names[2] = {"M", "J"};
  const std::string* stores[2] = {&meta, &jrnl};
  for (int i = 0; i < 2; ++i) {
    winsim::LunConfig lun;
    lun.name = names[i];
    lun.store = *stores[i];
    lun.blocks = kLunBlocks;
    lun.serial80 = std::string("SNRJATK") + names[i];
    std::string why;
    winsim::PathConfig path;
    path.port = 2;
    path.lunno = i;
    if (winsim::devmap_add_lun(lun, &why) != 0 ||
        winsim::devmap_add_path("PhysicalDrive" + std::to_string(i), names[i], path, &why) != 0)
      fail("device map:", why.c_str());
    // Only a fresh run labels; later processes find their LUNs through the labels already on the
    // images.
    if (fresh) label_lun(("PhysicalDrive" + std::to_string(i)).c_str(), kLabels[i]);
  }

  FsBlockSize = kBlock;
  FsBlockShift = 12;
  meta_sg_index = 0;
  journal_sg_index = 1;
  PioTable = g_pio_table;
  NumParts = 2;
  for (auto& p : g_parts) p.total_blocks = kLunBlocks * 512 / kBlock;
  PartTable = g_parts;
  Debug = 0;
  binode_set_geometry_fs(512, kBlock);

  icb_t icb{};
  icb_make(&icb, "rjfs", kBlock, 12, 2, 0, 1, 0, 0);
  icb_incore = static_cast<uint8_t*>(XR_ALLOC_ALIGNED(4096, ICB_SIZE));
  icb_encode(&icb, icb_incore);
  if (fresh) {
    std::vector<uint8_t> block(kBlock, 0);
    std::memcpy(block.data(), icb_incore, ICB_SIZE);
    lun_write("M", kDataStart, block.data(), kBlock);
    superblock_t s{};
    s.sb_InodeVersion = 0x205;
    s.sb_NumDinodes = 100;
    s.sb_binodeblksize = 512;
    s.sb_Epoch = epoch;
    s.sb_DumpSeqno = dump_seqno;
    std::fill(block.begin(), block.end(), 0);
    sb_to_disk(&s, block.data());
    lun_write("M", kDataStart + (unsigned long long)icb.icb_sb_offs * kBlock, block.data(), kBlock);
    // Journal area of kAreaBlocks = 8 MiB / 4096 = 2048 blocks starting at block 16, so
    // journal_end is 16 + 2048 − 1 = 2063.
    journal_desc_t d{};
    d.journal_root = 1;
    d.journal_size = kAreaBlocks;
    d.journal_base = kAreaBase;
    d.journal_end = kAreaBase + kAreaBlocks - 1;
    std::fill(block.begin(), block.end(), 0);
    journal_desc_encode(&d, JOURNAL_MARKER_21_VALUE, block.data());
    lun_write("M", kDataStart + (unsigned long long)icb.icb_journal_offs * kBlock, block.data(), kBlock);
  }

  ns_disk_t* list = nullptr;
  // Anything other than exactly the two LUNs stops the run.
  if (XrDskVolumes(&list, nullptr) != 2) fail("discovery did not find both LUNs");
  pio_device_t* devices = nullptr;
  pio_device_t* last = nullptr;
  char msg[PIO_MSG_SIZE] = "";
  for (const ns_disk_t* v = list; v; v = volume_list_next(v)) {
    pio_device_t* dev = get_disks(v, devices, msg);
    if (!dev) fail("get_disks:", msg);
    // Devices are chained in discovery order, the first one becoming the list head.
    if (last) last->next = dev; else devices = dev;
    last = dev;
  }
  volume_list_free(&list);
  pio_devices = devices;
  if (PioInit(msg, 0) != 0) fail("PioInit:", msg);
  if (open_group(0, kLabels[0]) != 0 || open_group(1, kLabels[1]) != 1)
    fail("cannot open the stripe groups");
  meta_io_hook_set(nullptr);
  Pio_thread_setup();
  sb_init();
}

void close_fs() {}

}  // namespace rjattack
