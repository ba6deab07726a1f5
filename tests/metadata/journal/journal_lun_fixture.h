// The journal on two LUNs of the disk stand-in: the metadata and the journal
// stripe groups opened over image LUNs through the physical I/O layer (no
// meta_io hook), so that every transfer of the writer, the push and
// recovery goes the device path, durable writes and all.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/proto/nsdisk.h"
#include "disks/scsi.h"
#include "journal_writer_fixture.h"
#include "server/physio.h"
#include "support/simdisk_farm.h"
#include "support/test_env.h"
#include "winsim/devmap.h"

namespace jw_test {

constexpr uint32_t kLabelArea = 1048576;  // data begins after the label area
constexpr uint64_t kLunBlocks = 16384;    // 8 MiB of 512-byte blocks

inline void be32(uint8_t* b, size_t off, uint32_t v) {
  b[off] = uint8_t(v >> 24);
  b[off + 1] = uint8_t(v >> 16);
  b[off + 2] = uint8_t(v >> 8);
  b[off + 3] = uint8_t(v);
}

// A volume-header label naming `label`, as the labeler leaves it.
inline std::vector<uint8_t> vh_label(const std::string& label) {
  std::vector<uint8_t> b(2048, 0);
  be32(b.data(), 0, 0x0BE5A941);
  std::memcpy(&b[72], "XRFSLABL", 8);
  be32(b.data(), 80, 2);
  be32(b.data(), 84, 520);
  be32(b.data(), 16, 0u - label_checksum(b.data(), 512));
  std::memcpy(&b[1024], label.data(), label.size());
  be32(b.data(), 1024 + 512, 0u - label_checksum(&b[1024], 520));
  return b;
}

inline ns_disk_t record(const char* label, const char* serial, const char* path) {
  ns_disk_t r{};
  std::snprintf(r.label, sizeof r.label, "%s", label);
  std::snprintf(r.text_s2, sizeof r.text_s2, "%s", serial);
  std::snprintf(r.text_s7, sizeof r.text_s7, "SIMVEND SIMLUN          0001");
  std::snprintf(r.raw_device, sizeof r.raw_device, "%s", path);
  std::snprintf(r.device_path, sizeof r.device_path, "%s", path);
  r.path_flags = NS_DISK_PATH_ACTIVE;
  r.entry_b32 = 2;
  r.entry_w4 = kLabelArea;
  r.sectors = kLunBlocks - kLabelArea / 512;
  r.sector_size = 512;
  return r;
}

class JournalOnLun : public jw_test::JournalWriterTest {
 protected:
  void SetUp() override {
    JournalWriterTest::SetUp();  // builds the ICB, superblock and descriptor in memory
    farm_ = std::make_unique<simdisk::Farm>(xrfs_test::base_dir());
    auto& m = farm_->add_lun(
        {.name = "M", .store = lun_store("M"), .blocks = kLunBlocks, .bs = 512, .serial80 = "SNM"});
    auto& j = farm_->add_lun(
        {.name = "J", .store = lun_store("J"), .blocks = kLunBlocks, .bs = 512, .serial80 = "SNJ"});
    farm_->add_path("PhysicalDrive0", m, {.port = 2});
    farm_->add_path("PhysicalDrive1", j, {.port = 2});
    farm_->install();
    auto lm = vh_label("jm"), lj = vh_label("jj");
    ASSERT_EQ(winsim::devmap_lun_write("M", 0, lm.data(), lm.size()), 0);
    ASSERT_EQ(winsim::devmap_lun_write("J", 0, lj.data(), lj.size()), 0);
    // The metadata group's bytes (ICB, superblock, descriptor) move to LUN M.
    ASSERT_EQ(winsim::devmap_lun_write("M", kLabelArea, disk.meta.data(), disk.meta.size()), 0);

    ns_disk_t rm = record("jm", "SNM", "PhysicalDrive0");
    ns_disk_t rj = record("jj", "SNJ", "PhysicalDrive1");
    char msg[PIO_MSG_SIZE] = "";
    pio_device_t* dm = get_disks(&rm, nullptr, msg);
    ASSERT_NE(dm, nullptr) << msg;
    pio_device_t* dj = get_disks(&rj, dm, msg);
    ASSERT_NE(dj, nullptr) << msg;
    dm->next = dj;
    pio_devices = dm;
    ASSERT_EQ(PioInit(msg, 0), 0) << msg;
    ASSERT_EQ(open_group(0, "jm"), 0);
    ASSERT_EQ(open_group(1, "jj"), 1);
    meta_io_hook_set(nullptr);  // every transfer goes through PioIO
    Pio_thread_setup();
    farm_->clear_io_log();
  }
  void TearDown() override {
    stop();  // the journal's threads first: they use the devices
    Pio_thread_clear();
    physio_reset_for_tests();
    farm_.reset();
    JournalWriterTest::TearDown();
  }

  // Where LUN `name` keeps its bytes: in memory, unless a test wants files.
  virtual std::string lun_store(const char* name) const {
    (void)name;
    return "mem";
  }

  static int open_group(int index, const char* label, uint64_t stripe = 65536) {
    char names[257] = {};
    std::snprintf(names, sizeof names, "%s", label);
    pio_open_req_t req{};
    req.index = index;
    req.flags = PG_UP;
    req.num_disks = 1;
    req.access = 0x3;
    req.stripe_size = stripe;
    req.names = names;
    req.names_size = sizeof names;
    return PioOpen(&req, 0);
  }

  std::vector<uint8_t> lun(const char* name, uint64_t offset, size_t n) {
    std::vector<uint8_t> v(n);
    EXPECT_EQ(winsim::devmap_lun_read(name, kLabelArea + offset, v.data(), n), 0);
    return v;
  }
  superblock_t lun_sb() {
    superblock_t s;
    auto b = lun("M", uint64_t(icb.icb_sb_offs) * kBs, kBs);
    sb_decode(b.data(), &s);
    return s;
  }

  std::unique_ptr<simdisk::Farm> farm_;
};

}  // namespace jw_test
