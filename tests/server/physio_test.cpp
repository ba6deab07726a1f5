// The physical I/O layer on the disk stand-in: discovery through the stand-in
// name server, stripe-group open, requests through the device threads and in
// the caller, path choice, failover and quiescing.
#include "server/physio.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/base/alloc.h"
#include "common/base/settings.h"
#include "disks/labelextract.h"
#include "disks/scsi.h"
#include "server/cfgtables.h"
#include "server/srvruntime.h"
#include "server_env.h"
#include "standins/cluster/peer.h"
#include "support/durable_recorder.h"
#include "support/peer/local_peer.h"
#include "support/simdisk_farm.h"
#include "support/test_env.h"
#include "winsim/errors.h"
#include "winsim/status.h"

namespace {

constexpr uint32_t kLabelArea = 1048576;
constexpr uint64_t kLunBlocks = 65536;                 // 32 MiB of 512-byte blocks
constexpr uint64_t kDataSectors = kLunBlocks - 2048;   // after the 1 MiB label area

std::unique_ptr<xrpeer::ClusterPeer> g_peer;

class PeerEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    std::string err;
    g_peer = xrfs_test::start_local_peer(xrfs_test::base_dir() + "/peer-host",
                                         xrfs_test::install_root(), &err);
    ASSERT_TRUE(g_peer) << err;
  }
  // Names this process's peer in the port settings. A death-test child re-runs
  // this environment with a peer of its own and rewrites the shared file, so
  // every test that talks to the peer names it again first.
  static void point_at_peer() { xrfs_test::point_client_at(*g_peer, xrfs_test::install_root()); }
  void TearDown() override { g_peer.reset(); }
};
const testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new PeerEnvironment);

void put_be32(uint8_t* b, size_t off, uint32_t v) {
  b[off] = static_cast<uint8_t>(v >> 24);
  b[off + 1] = static_cast<uint8_t>(v >> 16);
  b[off + 2] = static_cast<uint8_t>(v >> 8);
  b[off + 3] = static_cast<uint8_t>(v);
}

// A volume-header label of this system naming `label`, as the labeler
// leaves it in the first sectors of a LUN.
std::vector<uint8_t> vh_label(const std::string& label) {
  std::vector<uint8_t> b(2048, 0);
  put_be32(b.data(), 0, 0x0BE5A941);
  memcpy(&b[72], "XRFSLABL", 8);
  put_be32(b.data(), 80, 2);
  put_be32(b.data(), 84, 520);
  put_be32(b.data(), 16, 0u - label_checksum(b.data(), 512));
  memcpy(&b[1024], label.data(), label.size());
  put_be32(b.data(), 1024 + 512, 0u - label_checksum(&b[1024], 520));
  return b;
}

xrpeer::NsDisk ns_disk(const std::string& label, const std::string& serial,
                       const std::string& raw, uint32_t flags, uint8_t hostid) {
  xrpeer::NsDisk d;
  d.label = label;
  d.s2 = serial;
  d.s7 = "SIMVEND SIMLUN          0001";
  d.s8 = "ctl";
  d.device_path = raw;
  d.raw_device = raw;
  d.path_flags = flags;
  d.b32 = hostid;
  d.b33 = 0;
  d.w4 = kLabelArea;
  d.sectors = kDataSectors;
  d.sector_size = 512;
  return d;
}

int64_t g_now = 1000000;
int64_t fake_now() { return g_now; }
void no_sleep(uint32_t) {}

// Two LUNs with two paths each: m0 through PhysicalDrive0 (active, HBA 2)
// and PhysicalDrive1 (passive, HBA 3); m1 through PhysicalDrive2 and 3 (both
// active, HBA 2 and 3). One stripe group "meta" over m0 and m1, 64 KiB
// stripes.
class Physio : public srvtest::ServerTest {
 protected:
  void SetUp() override {
    srvtest::ServerTest::SetUp();
    PeerEnvironment::point_at_peer();
    farm = std::make_unique<simdisk::Farm>(xrfs_test::base_dir());
    auto& a = farm->add_lun({.name = "A", .blocks = kLunBlocks, .bs = 512, .serial80 = "SNA"});
    auto& b = farm->add_lun({.name = "B", .blocks = kLunBlocks, .bs = 512, .serial80 = "SNB"});
    farm->add_path("PhysicalDrive0", a, {.port = 2});
    farm->add_path("PhysicalDrive1", a, {.port = 3, .passive = true});
    farm->add_path("PhysicalDrive2", b, {.port = 2});
    farm->add_path("PhysicalDrive3", b, {.port = 3});
    farm->install();
    auto la = vh_label("m0"), lb = vh_label("m1");
    ASSERT_EQ(winsim::devmap_lun_write("A", 0, la.data(), la.size()), 0);
    ASSERT_EQ(winsim::devmap_lun_write("B", 0, lb.data(), lb.size()), 0);
    set_disks({ns_disk("m0", "SNA", "PhysicalDrive0", 0x4, 2),
               ns_disk("m0", "SNA", "PhysicalDrive1", 0x8, 3),
               ns_disk("m0", "SNA", "PhysicalDrive9", 0x40000000, 4),
               ns_disk("other", "SNX", "PhysicalDrive7", 0x4, 2),
               ns_disk("m1", "SNB", "PhysicalDrive2", 0x4, 2),
               ns_disk("m1", "SNB", "PhysicalDrive3", 0x4, 3)});
    load(kDataSectors);
    pio_clock_for_tests(fake_now);
    srvruntime_sleep_for_tests(no_sleep);
    g_now = 1000000;
  }
  void TearDown() override {
    Pio_thread_clear();
    srvtest::ServerTest::TearDown();
    farm.reset();
  }

  static void set_disks(std::vector<xrpeer::NsDisk> disks) {
    g_peer->update_scenario([&](xrpeer::Scenario& s) {
      s = xrpeer::Scenario{};
      s.ns.disks.disks = std::move(disks);
    });
  }

  static void load(uint64_t sectors, const std::string& extra = "") {
    load_groups(extra + kStripedGroup, sectors);
  }
  // m0 and m1 of `sectors` sectors each, in the given stripe groups.
  static void load_groups(const std::string& groups, uint64_t sectors = kDataSectors,
                          const std::string& disks = "[Disk m0]\nType dt\n[Disk m1]\nType dt\n") {
    std::string text = "[DiskType dt]\nSectors " + std::to_string(sectors) +
                       "\nSectorSize 512\n" + disks + groups;
    std::string msgs;
    ASSERT_EQ(srvtest::load_text(CFG_MODE_SERVER, "ReservedSpace No\n" + text, &msgs), 0) << msgs;
  }
  static constexpr const char* kStripedGroup =
      "[StripeGroup meta]\nMetadata Yes\nJournal Yes\nStripeBreadth 16\nNode m0 0\nNode m1 1\n";
  // Two one-disk groups: "one" over m0, "two" over m1.
  static constexpr const char* kSingleGroups =
      "[StripeGroup one]\nMetadata Yes\nJournal Yes\nStripeBreadth 16\nNode m0 0\n"
      "[StripeGroup two]\nStripeBreadth 16\nNode m1 0\n";

  // The label the labeler left on each LUN is still there.
  static void expect_labels_intact() {
    for (const auto& [lun, label] : {std::pair{"A", "m0"}, std::pair{"B", "m1"}}) {
      std::vector<uint8_t> want = vh_label(label), got(want.size());
      ASSERT_EQ(winsim::devmap_lun_read(lun, 0, got.data(), got.size()), 0);
      EXPECT_EQ(got, want) << "label of LUN " << lun;
    }
  }
  static bool any_path_quiesced() {
    for (pio_device_t* d = pio_devices; d; d = d->next)
      for (int i = 0; i < d->path_count; ++i)
        if (d->paths[i].quiesce_time) return true;
    return false;
  }
  static int data_transfers() {
    int n = 0;
    for (const auto& e : winsim::devmap_io_log())
      if (e.op == winsim::DevOp::Read || e.op == winsim::DevOp::Write) ++n;
    return n;
  }

  // Opens every group; the message on failure.
  std::string init(unsigned flags = 0) {
    char msg[PIO_MSG_SIZE] = "";
    int rc = Physio_init(msg, flags);
    return rc == 0 ? "" : std::string(msg).empty() ? "failed" : std::string(msg);
  }

  static pio_device_t* device(const char* label) {
    for (pio_device_t* d = pio_devices; d; d = d->next)
      if (strcmp(d->label, label) == 0) return d;
    return nullptr;
  }

  static int count(const std::string& path, winsim::DevOp op, bool ok) {
    int n = 0;
    for (const auto& e : winsim::devmap_io_log())
      if (e.path == path && e.op == op && (e.result == 0) == ok) ++n;
    return n;
  }

  // A 4096-aligned buffer of n bytes.
  static std::unique_ptr<uint8_t, void (*)(void*)> buffer(size_t n) {
    return {static_cast<uint8_t*>(aligned_alloc(4096, n)), free};
  }

  std::unique_ptr<simdisk::Farm> farm;
};

TEST_F(Physio, DiscoveryBuildsOneDevicePerLunWithItsUsablePaths) {
  testing::internal::CaptureStderr();
  char msg[PIO_MSG_SIZE];
  ASSERT_EQ(PioInit(msg, PIO_INIT_MARK), 0) << msg;
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("get_disks: skipping <Unusable> path for disk m0"), std::string::npos) << err;

  pio_device_t* m0 = device("m0");
  pio_device_t* m1 = device("m1");
  ASSERT_NE(m0, nullptr);
  ASSERT_NE(m1, nullptr);
  EXPECT_EQ(device("other"), nullptr);  // not in DiskTable
  ASSERT_EQ(m0->path_count, 2);
  EXPECT_STREQ(m0->paths[0].name, "PhysicalDrive0");
  EXPECT_EQ(m0->paths[0].state, 0x4u);
  EXPECT_EQ(m0->paths[0].hostid, 2);
  EXPECT_STREQ(m0->paths[1].name, "PhysicalDrive1");
  EXPECT_EQ(m0->paths[1].state, 0x8u);
  EXPECT_EQ(m0->paths[1].handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(m0->vhsize, kLabelArea);
  EXPECT_EQ(m0->sectors, kDataSectors);
  EXPECT_EQ(m0->sector_size, 512);
  EXPECT_STREQ(m0->serial, "SNA");
  EXPECT_EQ(m0->flags, PIO_DEV_MARK);
  EXPECT_EQ(m1->path_count, 2);
  EXPECT_EQ(m0->time.min[2], UINT64_MAX);
}

TEST_F(Physio, TwoLunsClaimingOneLabelFail) {
  set_disks({ns_disk("m0", "SNA", "PhysicalDrive0", 0x4, 2),
             ns_disk("m0", "SNZ", "PhysicalDrive2", 0x4, 3)});
  char msg[PIO_MSG_SIZE];
  EXPECT_EQ(PioInit(msg, 0), -1);
  EXPECT_STREQ(msg, "Device raw:\"PhysicalDrive2\" name:\"m0\" is a DUPLICATE DEVICE - FAIL!\n");
  EXPECT_EQ(pio_devices, nullptr);
}

// A LUN that reports no serial number cannot be told from another of the
// same model: two such LUNs with one (copied) label are two disks, never two
// paths of one, or requests would be spread over both.
TEST_F(Physio, LunsWithoutSerialClaimingOneLabelFail) {
  for (const char* serial : {"", "unknown"}) {
    SCOPED_TRACE(std::string("serial \"") + serial + "\"");
    physio_reset_for_tests();
    set_disks({ns_disk("m0", serial, "PhysicalDrive0", 0x4, 2),
               ns_disk("m0", serial, "PhysicalDrive2", 0x4, 3)});
    char msg[PIO_MSG_SIZE];
    EXPECT_EQ(PioInit(msg, 0), -1);
    EXPECT_STREQ(msg, "Device raw:\"PhysicalDrive2\" name:\"m0\" is a DUPLICATE DEVICE - FAIL!\n");
    EXPECT_EQ(pio_devices, nullptr);
  }
}

TEST_F(Physio, NoDevicesAndNoNameServer) {
  set_disks({ns_disk("other", "SNX", "PhysicalDrive7", 0x4, 2)});
  char msg[PIO_MSG_SIZE];
  EXPECT_EQ(PioInit(msg, 0), -1);
  EXPECT_STREQ(msg, "Server could not find any Meta-Data devices!\n");

  g_peer->update_scenario([](xrpeer::Scenario& s) { s.pmap.listening = false; });
  EXPECT_EQ(PioInit(msg, 0), -1);
  EXPECT_NE(std::string(msg), "Server could not find any Meta-Data devices!\n");
  EXPECT_EQ(msg[strlen(msg) - 1], '\n');
}

TEST_F(Physio, ListChangedWhilePagedIsReadAgainFromTheStart) {
  // 36 records: m0's two paths on the first page, m1's on the second; the
  // generation moves after the first page, so the second answers -2.
  std::vector<xrpeer::NsDisk> disks = {ns_disk("m0", "SNA", "PhysicalDrive0", 0x4, 2),
                                       ns_disk("m0", "SNA", "PhysicalDrive1", 0x8, 3)};
  for (int i = 0; i < 32; ++i)
    disks.push_back(ns_disk("other" + std::to_string(i), "SNX", "PhysicalDrive7", 0x4, 2));
  disks.push_back(ns_disk("m1", "SNB", "PhysicalDrive2", 0x4, 2));
  disks.push_back(ns_disk("m1", "SNB", "PhysicalDrive3", 0x4, 3));
  g_peer->update_scenario([&](xrpeer::Scenario& sc) {
    sc = xrpeer::Scenario{};
    sc.ns.disks.disks = disks;
    sc.ns.disks.bump_after_pages = 1;
  });
  char msg[PIO_MSG_SIZE];
  ASSERT_EQ(PioInit(msg, 0), 0) << msg;
  // The devices of the first pass were dropped, not kept beside the second's.
  int devices = 0;
  for (pio_device_t* d = pio_devices; d; d = d->next) ++devices;
  EXPECT_EQ(devices, 2);
  ASSERT_NE(device("m0"), nullptr);
  EXPECT_EQ(device("m0")->path_count, 2);
  ASSERT_NE(device("m1"), nullptr);
  EXPECT_EQ(device("m1")->path_count, 2);
}

TEST_F(Physio, ManyPathsOfOneDeviceAreKeptInListOrder) {
  // More paths than one page of the list and than any few grow steps hold.
  std::vector<xrpeer::NsDisk> disks;
  for (int i = 0; i < 70; ++i)
    disks.push_back(ns_disk("m0", "SNA", "Path" + std::to_string(i), i % 2 ? 0x8 : 0x4,
                            uint8_t(i % 5)));
  disks.push_back(ns_disk("m1", "SNB", "PhysicalDrive2", 0x4, 2));
  set_disks(disks);
  char msg[PIO_MSG_SIZE];
  ASSERT_EQ(PioInit(msg, 0), 0) << msg;
  pio_device_t* m0 = device("m0");
  ASSERT_NE(m0, nullptr);
  ASSERT_EQ(m0->path_count, 70);
  for (int i = 0; i < 70; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::string(m0->paths[i].name), "Path" + std::to_string(i));
    EXPECT_EQ(m0->paths[i].state, i % 2 ? 0x8u : 0x4u);
    EXPECT_EQ(m0->paths[i].hostid, i % 5);
    EXPECT_EQ(m0->paths[i].handle, INVALID_HANDLE_VALUE);
  }
  ASSERT_NE(device("m1"), nullptr);
  EXPECT_EQ(device("m1")->path_count, 1);
}

TEST_F(Physio, ListChangingForEverIsGivenUp) {
  g_peer->update_scenario([](xrpeer::Scenario& s) { s.ns.disks.endless = true; });
  char msg[PIO_MSG_SIZE];
  // Every record names an unusable path; the skip notes go to standard error.
  testing::internal::CaptureStderr();
  EXPECT_EQ(PioInit(msg, 0), -1);
  const std::string notes = testing::internal::GetCapturedStderr();
  EXPECT_STREQ(msg, "Cannot get physical disk 32768 - reason - disk list too long\n");
  EXPECT_NE(notes.find("get_disks: skipping <Unusable> path for disk m0"), std::string::npos);
}

TEST_F(Physio, StripeGroupOpensWithThreadsAndSectorSize) {
  ASSERT_EQ(init(PHYSIO_CHECK_SIZE), "");
  ASSERT_NE(PioTable, nullptr);
  EXPECT_EQ(PioTable[0], PartTable[0].index);
  EXPECT_EQ(PioSectorSize(PioTable[0]), 512);
  EXPECT_TRUE(device("m0")->thread_started);
  errno = 0;
  EXPECT_EQ(PioSectorSize(7), -1);
  EXPECT_EQ(errno, W_EBADF);
  EXPECT_EQ(PioClose(300), -1);
  char msg[PIO_MSG_SIZE];
  EXPECT_EQ(Physio_init_one(0, msg, 0), -1);
  EXPECT_STREQ(msg, "Physio_init_one: ordinal already initialized - 0");
  EXPECT_EQ(Physio_init_one(5, msg, 0), -1);
  EXPECT_STREQ(msg, "Physio_init_one: invalid stripe group - 5");
  EXPECT_EQ(PioClose(PioTable[0]), 0);
  EXPECT_EQ(PioSectorSize(0), -1);
}

TEST_F(Physio, OpenRefusals) {
  char msg[PIO_MSG_SIZE];
  ASSERT_EQ(PioInit(msg, 0), 0) << msg;
  pio_open_req_t req{};
  req.index = 3;
  req.flags = PG_DOWN;
  req.num_disks = 2;
  req.access = 3;
  req.stripe_size = 65536;
  req.names = PartTable[0].names;
  req.names_size = PartTable[0].names_size;
  EXPECT_EQ(PioOpen(&req, 0), -1);
  EXPECT_EQ(errno, W_EACCES);
  EXPECT_EQ(pio_descs[3], nullptr);
  req.flags = PG_UP;
  req.access = 0x10000;
  EXPECT_EQ(PioOpen(&req, 0), -1);
  EXPECT_EQ(errno, W_EACCES);
  req.access = 3;
  req.index = 256;
  EXPECT_EQ(PioOpen(&req, 0), -1);
  EXPECT_EQ(errno, W_EMFILE);
  req.index = 3;
  const char names[] = "m0\0nosuch\0";
  req.names = names;
  req.names_size = sizeof names;
  EXPECT_EQ(PioOpen(&req, 0), -1);
  EXPECT_EQ(errno, W_ENODEV);
  req.names = PartTable[0].names;
  req.names_size = PartTable[0].names_size;
  EXPECT_EQ(PioOpen(&req, 0), 3);
  EXPECT_EQ(PioOpen(&req, 0), -1);
  EXPECT_EQ(errno, W_ENFILE);
}

TEST_F(Physio, ConfiguredSizeAboveLabeledCapacityFailsTheSizeCheck) {
  load(kDataSectors + 64);
  EXPECT_NE(init(PHYSIO_CHECK_SIZE).find("Cannot open stripe group \"meta\""), std::string::npos);
  EXPECT_EQ(errno, W_EINVAL);
}

TEST(PhysioAlign, StripeAlignmentOfTheLabelArea) {
  EXPECT_EQ(PioCalcStripeAlignment("d", 0, 786432), 524288u);
  EXPECT_EQ(PioCalcStripeAlignment("d", 1048576, 4194304), 4194304u);
  EXPECT_EQ(PioCalcStripeAlignment("d", 1048576, 786432), 1572864u);
  EXPECT_EQ(PioCalcStripeAlignment("d", 1048576, 0), 1048576u);
}

TEST_F(Physio, RequestsSpreadOverTheStripeAndReadBack) {
  ASSERT_EQ(init(), "");
  Pio_thread_setup();
  const int fd = PioTable[0];
  const size_t n = 4 * 65536;
  auto out = buffer(n);
  for (size_t i = 0; i < n; ++i) out.get()[i] = static_cast<uint8_t>(i / 65536 + 1);
  ASSERT_EQ(PioIO(fd, 0, out.get(), static_cast<int>(n), PIO_WRITE), static_cast<int>(n));

  // Stripe units alternate between the two LUNs, after each label area.
  uint8_t probe = 0;
  const struct {
    const char* lun;
    uint64_t at;
    uint8_t value;
  } where[] = {{"A", kLabelArea, 1}, {"B", kLabelArea, 2}, {"A", kLabelArea + 65536, 3},
               {"B", kLabelArea + 65536, 4}};
  for (const auto& w : where) {
    ASSERT_EQ(winsim::devmap_lun_read(w.lun, w.at, &probe, 1), 0);
    EXPECT_EQ(probe, w.value) << w.lun << " " << w.at;
  }

  auto in = buffer(n);
  memset(in.get(), 0, n);
  ASSERT_EQ(PioIO(fd, 0, in.get(), static_cast<int>(n), PIO_HIPRI_READ), static_cast<int>(n));
  EXPECT_EQ(memcmp(in.get(), out.get(), n), 0);
  memset(in.get(), 0, n);
  // An unaligned start inside a stripe unit.
  ASSERT_EQ(PioIO(fd, 57344, in.get(), 16384, PIO_READ), 16384);
  EXPECT_EQ(memcmp(in.get(), out.get() + 57344, 16384), 0);

  // The passive path of m0 never carried a request.
  EXPECT_EQ(count("PhysicalDrive1", winsim::DevOp::Read, true) +
                count("PhysicalDrive1", winsim::DevOp::Read, false) +
                count("PhysicalDrive1", winsim::DevOp::Write, true),
            0);
  EXPECT_EQ(PioRIOQuiescent(), 1);

  static std::vector<std::string> lines;
  lines.clear();
  pio_stats_summary(1, [](int, const char* text) { lines.push_back(text); });
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.size() % 4, 0u);
  EXPECT_EQ(lines[0].rfind("PIO ", 0), 0u);
  EXPECT_NE(lines[0].find(" SUMMARY m"), std::string::npos);
  EXPECT_NE(lines[3].find("avglen/"), std::string::npos);
  // The summary resets what it printed.
  lines.clear();
  pio_stats_summary(1, [](int, const char* text) { lines.push_back(text); });
  EXPECT_TRUE(lines.empty());
}

TEST_F(Physio, SummaryWhileRequestsRunKeepsTheQueueFigures) {
  ASSERT_EQ(init(), "");
  // The summary takes and restarts the longest queue under the queue lock
  // that PioIO raises it under (the thread sanitizer checks the pairing).
  std::thread io([] {
    Pio_thread_setup();
    auto in = buffer(4 * 65536);
    for (int i = 0; i < 200; ++i)
      ASSERT_EQ(PioIO(PioTable[0], 0, in.get(), 4 * 65536, PIO_READ), 4 * 65536);
    Pio_thread_clear();
  });
  static std::vector<std::string> lines;
  lines.clear();
  for (int i = 0; i < 200; ++i)
    pio_stats_summary(1, [](int, const char* text) { lines.push_back(text); });
  io.join();
  pio_stats_summary(1, [](int, const char* text) { lines.push_back(text); });
  // Every request of the 200 calls was counted once, in one summary or another.
  double reads = 0;
  for (const std::string& l : lines) {
    double cnt = 0, maxq = 0;
    if (sscanf(l.c_str(), "PIO Read SUMMARY m%*d cnt/%lf maxq/%lf.", &cnt, &maxq) == 2) {
      reads += cnt;
      EXPECT_LE(maxq, 2) << l;  // two pieces per device and call
    }
  }
  EXPECT_EQ(reads, 200 * 4);
}

// The clock of the quiescing is the time of day in seconds, today's and one
// past 2038 and 2106, where 32 bits no longer hold it.
TEST_F(Physio, FailingPathFailsOverQuiescesAndRestarts) {
  ASSERT_EQ(init(), "");
  Pio_thread_setup();
  pio_device_t* m1 = device("m1");
  auto in = buffer(65536);
  for (int64_t clock : {int64_t{1000000}, (int64_t{1} << 31) + 1000, (int64_t{1} << 32) + 1000}) {
    SCOPED_TRACE(clock);
    g_now = clock;
    m1->paths[0].quiesce_time = 0;
    // m1's first path passes the label read at open, then fails every read.
    winsim::devmap_clear_faults("PhysicalDrive2");
    winsim::Fault f = simdisk::fault(winsim::DevOp::Read, winsim::Fault::Fail, -1);
    f.error = ERROR_CRC;
    f.skip = clock == 1000000 ? 1 : 0;
    farm->fault("PhysicalDrive2", f);
    hba_load[2] = 0;
    hba_load[3] = 100;
    farm->clear_io_log();
    // Offset 64K is m1's first stripe unit.
    ASSERT_EQ(PioIO(PioTable[0], 65536, in.get(), 65536, PIO_HIPRI_READ), 65536);
    EXPECT_EQ(count("PhysicalDrive2", winsim::DevOp::Read, false), PIO_PATH_RETRIES);
    EXPECT_EQ(count("PhysicalDrive3", winsim::DevOp::Read, true),
              clock == 1000000 ? 2 : 1);  // (the label at the first open), data
    EXPECT_EQ(m1->paths[0].quiesce_time, g_now);
    EXPECT_EQ(m1->maxpaths[0], 2u);

    // While quiesced the path is passed over, however often it would be
    // chosen; 299 s later still, at 300 s it is taken again (its load is
    // the lower one).
    farm->clear_io_log();
    for (int call = 0; call < 12; ++call) {
      g_now = clock + call * 20;
      hba_load[2] = 0;
      ASSERT_EQ(PioIO(PioTable[0], 65536, in.get(), 65536, PIO_HIPRI_READ), 65536);
    }
    g_now = clock + 299;
    ASSERT_EQ(PioIO(PioTable[0], 65536, in.get(), 65536, PIO_HIPRI_READ), 65536);
    EXPECT_EQ(count("PhysicalDrive2", winsim::DevOp::Read, false), 0);
    EXPECT_NE(m1->paths[0].quiesce_time, 0);
    g_now = clock + 300;
    winsim::devmap_clear_faults("PhysicalDrive2");
    hba_load[2] = 0;
    hba_load[3] = 100;
    ASSERT_EQ(PioIO(PioTable[0], 65536, in.get(), 65536, PIO_READ), 65536);
    EXPECT_EQ(m1->paths[0].quiesce_time, 0);
    EXPECT_EQ(count("PhysicalDrive2", winsim::DevOp::Read, true), 1);
  }
}

TEST_F(Physio, HungOrSlowPathDoesNotHangTheRequest) {
  ASSERT_EQ(init(), "");
  Pio_thread_setup();
  winsim::Fault hang = simdisk::fault(winsim::DevOp::Read, winsim::Fault::Hang, -1);
  hang.skip = 1;  // the label read at open passes
  farm->fault("PhysicalDrive2", hang);
  winsim::Fault slow = simdisk::fault(winsim::DevOp::Read, winsim::Fault::Pend, -1);
  slow.ms = 60000;
  farm->fault("PhysicalDrive3", slow);
  auto in = buffer(65536);
  EXPECT_EQ(PioIO(PioTable[0], 65536, in.get(), 65536, PIO_READ), 65536);
  EXPECT_EQ(count("PhysicalDrive2", winsim::DevOp::Read, true), 1);  // the label only
  EXPECT_EQ(winsim::devmap_pending_count(), 0u);
}

TEST_F(Physio, EveryPathFailingFailsTheRequestWithTheLastError) {
  ASSERT_EQ(init(), "");
  Pio_thread_setup();
  for (const char* p : {"PhysicalDrive2", "PhysicalDrive3"}) {
    winsim::Fault f = simdisk::fault(winsim::DevOp::Write, winsim::Fault::Fail, -1);
    f.error = ERROR_WRITE_FAULT;
    farm->fault(p, f);
  }
  auto out = buffer(65536 * 2);
  memset(out.get(), 7, 65536 * 2);
  SetLastError(0);
  EXPECT_EQ(PioIO(PioTable[0], 0, out.get(), 65536 * 2, PIO_WRITE), -1);
  EXPECT_EQ(errno, W_EIO);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WRITE_FAULT));
  EXPECT_EQ(count("PhysicalDrive2", winsim::DevOp::Write, false), PIO_PATH_RETRIES);
  EXPECT_EQ(count("PhysicalDrive3", winsim::DevOp::Write, false), PIO_PATH_RETRIES);
  // The piece for m0 still went through.
  uint8_t probe = 0;
  ASSERT_EQ(winsim::devmap_lun_read("A", kLabelArea, &probe, 1), 0);
  EXPECT_EQ(probe, 7);
}

TEST_F(Physio, WrongLabelOnThePathFailsItsOpen) {
  auto other = vh_label("m9");
  ASSERT_EQ(winsim::devmap_lun_write("B", 0, other.data(), other.size()), 0);
  ASSERT_EQ(init(), "");
  Pio_thread_setup();
  auto in = buffer(65536);
  EXPECT_EQ(PioIO(PioTable[0], 65536, in.get(), 65536, PIO_HIPRI_READ), -1);
  EXPECT_EQ(count("PhysicalDrive2", winsim::DevOp::Read, true), 1);  // the label read only
  EXPECT_EQ(count("PhysicalDrive3", winsim::DevOp::Read, true), 1);
}

// Disks are told apart by label. A label longer than 255 characters, cut to
// its field, would spell the configured name N of 255 characters; the LUN
// carrying it is another disk and is never opened as N, whether the name
// server lists the long label (packed, or filling the oldest form's field)
// or lists N for a LUN whose own label is longer. A label of exactly N is
// still N. LUN A carries N, LUN B a 256-byte name starting with N.
TEST_F(Physio, CutLabelIsNeverTakenForTheConfiguredDisk) {
  const std::string n(255, 'n');
  auto la = vh_label(n), lb = vh_label(n + "x");
  ASSERT_EQ(winsim::devmap_lun_write("A", 0, la.data(), la.size()), 0);
  ASSERT_EQ(winsim::devmap_lun_write("B", 0, lb.data(), lb.size()), 0);
  struct {
    const char* what;
    std::vector<xrpeer::NsDisk> listed;
    bool oldest_form;
    bool device;  // discovery builds a device N
    bool read;    // a read of N succeeds (through A)
  } cases[] = {
      {"N on A, 300 characters on B",
       {ns_disk(n, "SNA", "PhysicalDrive0", 0x4, 2),
        ns_disk(n + std::string(45, 'x'), "SNB", "PhysicalDrive2", 0x4, 2)},
       false, true, true},
      {"300 characters on B only", {ns_disk(n + std::string(45, 'x'), "SNB", "PhysicalDrive2", 0x4, 2)},
       false, false, false},
      {"256 characters on B by the oldest form", {ns_disk(n + "x", "SNB", "PhysicalDrive2", 0x4, 2)},
       true, false, false},
      {"N listed for B, whose label is longer", {ns_disk(n, "SNB", "PhysicalDrive2", 0x4, 2)},
       false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pio_thread_clear();
    physio_reset_for_tests();
    cfgtables_reset_for_tests();
    load_groups("[StripeGroup meta]\nMetadata Yes\nJournal Yes\nStripeBreadth 16\nNode " + n +
                    " 0\n",
                kDataSectors, "[Disk " + n + "]\nType dt\n");
    set_disks(c.listed);
    g_peer->update_scenario([&](xrpeer::Scenario& s) {
      s.commands[2062].unsupported = c.oldest_form;
      s.commands[23].unsupported = c.oldest_form;
    });
    winsim::devmap_clear_io_log();
    testing::internal::CaptureStderr();
    std::string msg = init();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(device(n.c_str()) != nullptr, c.device);
    EXPECT_EQ(msg.empty(), c.device) << msg;
    if (msg.empty()) {
      Pio_thread_setup();
      auto in = buffer(65536);
      EXPECT_EQ(PioIO(PioTable[0], 0, in.get(), 65536, PIO_HIPRI_READ), c.read ? 65536 : -1);
    }
    EXPECT_EQ(count("PhysicalDrive0", winsim::DevOp::Read, true),
              c.read ? 2 : 0);  // the label, the data
    EXPECT_LE(count("PhysicalDrive2", winsim::DevOp::Read, true), 1) << "B's label at most";
    EXPECT_EQ(count("PhysicalDrive2", winsim::DevOp::Write, true), 0);
  }
}

TEST_F(Physio, BufferOffTheSectorIsCopiedNeverAPathFailure) {
  ASSERT_EQ(init(), "");
  Pio_thread_setup();
  // 4-byte aligned, off every sector: through the device threads and in the
  // caller, over both LUNs.
  const int n = 2 * 65536;
  auto out_block = buffer(n + 4096);
  auto in_block = buffer(n + 4096);
  uint8_t* out = out_block.get() + 4;
  uint8_t* in = in_block.get() + 4;
  for (int i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7 + 1);
  farm->clear_io_log();
  ASSERT_EQ(PioIO(PioTable[0], 0, out, n, PIO_WRITE), n);
  ASSERT_EQ(PioIO(PioTable[0], 0, in, n, PIO_HIPRI_READ), n);
  EXPECT_EQ(memcmp(in, out, n), 0);
  memset(in, 0, n);
  ASSERT_EQ(PioIO(PioTable[0], 65536, in, 512, PIO_READ), 512);
  EXPECT_EQ(memcmp(in, out + 65536, 512), 0);
  uint8_t probe = 0;
  ASSERT_EQ(winsim::devmap_lun_read("B", kLabelArea, &probe, 1), 0);
  EXPECT_EQ(probe, out[65536]);

  // Without memory for the copy the request fails, and still no path does.
  alloc_fail_next_for_test(1);
  EXPECT_EQ(PioIO(PioTable[0], 0, in, 512, PIO_READ), -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  alloc_fail_next_for_test(0);

  for (const char* p : {"PhysicalDrive0", "PhysicalDrive2", "PhysicalDrive3"}) {
    EXPECT_EQ(count(p, winsim::DevOp::Write, false), 0) << p;
    EXPECT_EQ(count(p, winsim::DevOp::Read, false), 0) << p;
  }
  for (const char* label : {"m0", "m1"})
    for (int i = 0; i < device(label)->path_count; ++i)
      EXPECT_EQ(device(label)->paths[i].quiesce_time, 0) << label << " path " << i;
  EXPECT_EQ(pio_last_event_time, 0);
}

TEST_F(Physio, SecondStartKeepsTheOpenStripeGroups) {
  ASSERT_EQ(init(), "");
  Pio_thread_setup();
  const int fd = PioTable[0];
  char msg[PIO_MSG_SIZE];
  ASSERT_EQ(PioInit(msg, 0), 0) << msg;
  EXPECT_EQ(pio_open_count, 1);
  EXPECT_EQ(PioSectorSize(fd), 512);
  auto out = buffer(4096);
  memset(out.get(), 0x21, 4096);
  EXPECT_EQ(PioIO(fd, 0, out.get(), 4096, PIO_WRITE), 4096);
  EXPECT_EQ(Physio_init_one(0, msg, 0), -1);
  EXPECT_STREQ(msg, "Physio_init_one: ordinal already initialized - 0");
  // Closed, the slot is free again and a new start may open it.
  ASSERT_EQ(PioClose(fd), 0);
  ASSERT_EQ(PioInit(msg, 0), 0) << msg;
  EXPECT_EQ(pio_open_count, 0);
  EXPECT_EQ(PioSectorSize(fd), -1);
}

TEST_F(Physio, ArgumentsAreCheckedBeforeAnyIo) {
  ASSERT_EQ(init(), "");
  Pio_thread_setup();
  auto in = buffer(8192);
  errno = 0;
  EXPECT_EQ(PioIO(PioTable[0], 0, in.get() + 2, 512, PIO_READ), -1);
  EXPECT_EQ(errno, W_EINVAL);
  EXPECT_EQ(PioIO(-1, 0, in.get(), 512, PIO_READ), -1);
  EXPECT_EQ(errno, W_EBADF);
  EXPECT_EQ(PioIO(9, 0, in.get(), 512, PIO_READ), -1);
  EXPECT_EQ(errno, W_EBADF);
  EXPECT_EQ(PioIO(PioTable[0], 0, in.get(), 512, 2), -1);
  EXPECT_EQ(errno, W_EIO);
  EXPECT_EQ(PioIO(PioTable[0], 100, in.get(), 512, PIO_READ), -1);  // not on a sector
  EXPECT_EQ(errno, W_EFAULT);
  EXPECT_EQ(PioIO(PioTable[0], 0, in.get(), 100, PIO_READ), -1);
  EXPECT_EQ(errno, W_EINVAL);
}

TEST_F(Physio, ReadOnlyGroupRefusesWrites) {
  load(kDataSectors);
  PartTable[0].access = PG_ACCESS_READ;
  ASSERT_EQ(init(), "");
  Pio_thread_setup();
  auto out = buffer(4096);
  EXPECT_EQ(PioIO(PioTable[0], 0, out.get(), 4096, PIO_WRITE), -1);
  EXPECT_EQ(errno, W_ENXIO);
}

struct SetupCase {
  int disks;
  uint64_t stripe;
  uint64_t offset;
  int length;
  int disk;
  uint64_t device_offset;
  int piece;
};

TEST(PhysioSetup, CutsByStripeUnits) {
  const SetupCase cases[] = {
      {4, 65536, 196608, 65536, 3, 0, 65536},
      {4, 65536, 262144, 65536, 0, 65536, 65536},
      {4, 65536, 65536 - 8192, 204800, 0, 65536 - 8192, 8192},
      {1, 65536, 0, 10 << 20, 0, 0, 10 << 20},
  };
  // Every disk a 512 GiB device with a 1 MiB label area.
  pio_device_t dev{};
  dev.sectors = uint64_t{1} << 30;
  dev.sector_size = 512;
  dev.vhsize = kLabelArea;
  pio_device_t* devs[4] = {&dev, &dev, &dev, &dev};
  for (const SetupCase& c : cases) {
    pio_desc_t desc{};
    desc.num_disks = c.disks;
    desc.stripe_size = c.stripe;
    desc.sector_size = 512;
    desc.pdev = devs;
    pio_req_t req{};
    int disk = -1;
    EXPECT_EQ(setupio(&desc, &req, c.offset, nullptr, c.length, &disk), c.piece);
    EXPECT_EQ(disk, c.disk);
    EXPECT_EQ(req.offset, c.device_offset);
    EXPECT_EQ(req.paths_tried, 1);
  }
}

TEST_F(Physio, PathChoiceBalancesHostAdapters) {
  char msg[PIO_MSG_SIZE];
  ASSERT_EQ(PioInit(msg, 0), 0) << msg;
  pio_device_t* m1 = device("m1");
  pio_desc_t desc{};
  pio_device_t* devs[1] = {m1};
  desc.pdev = devs;
  desc.num_disks = 1;
  pio_req_t req{};
  hba_load[2] = 5;
  hba_load[3] = 3;
  pickpath(&desc, &req, nullptr);
  EXPECT_EQ(req.path_index, 1);
  EXPECT_EQ(hba_load[3], 4u);
  hba_load[2] = 3;
  hba_load[3] = 3;
  pickpath(&desc, &req, nullptr);
  EXPECT_EQ(req.path_index, 0);
  // m0: the passive path is taken only when no active one is usable.
  pio_device_t* m0 = device("m0");
  devs[0] = m0;
  hba_load[2] = 50;
  pickpath(&desc, &req, nullptr);
  EXPECT_EQ(req.path_index, 0);
  m0->paths[0].quiesce_time = g_now;
  pickpath(&desc, &req, nullptr);
  EXPECT_EQ(req.path_index, 1);
}

TEST_F(Physio, LocalPhysioDeviceIsCreatedExtendedAndWrittenToStableStorage) {
  set_disks({});
  const std::string dev = xrfs_test::base_dir() + "/localdev0";
  const bool direct_here = durable_rec::direct_io_available(xrfs_test::base_dir());
  const struct {
    const char* what;
    durable_rec::Refusals refuse;
    bool direct;  // the data write goes direct (and synchronous)
  } cases[] = {
      {"direct I/O where the file system takes it", {}, direct_here},
      {"a file system refusing direct I/O at open", {.direct_open = true}, false},
      {"a file system refusing a direct transfer", {.direct_io = true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    physio_reset_for_tests();
    std::filesystem::remove(dev);
    std::string text =
        "ReservedSpace No\n[DiskType dt]\nSectors 4096\nSectorSize 512\n[Disk loc]\nType dt\n"
        "DeviceName \"" + dev +
        "\"\n[StripeGroup sg]\nMetadata Yes\nJournal Yes\nStripeBreadth 16\nNode loc 0\n";
    std::string msgs;
    ASSERT_EQ(srvtest::load_text(CFG_MODE_SERVER, text, &msgs), 0) << msgs;
    durable_rec::Recorder rec(c.refuse);
    ASSERT_EQ(init(PIO_INIT_CREATE), "");
    Pio_thread_setup();
    auto out = buffer(8192 + 4096);
    memset(out.get(), 0x5A, 8192 + 4096);
    ASSERT_EQ(PioIO(PioTable[0], 8192, out.get(), 8192, PIO_WRITE), 8192);
    // A buffer off the sectors lands as well.
    ASSERT_EQ(PioIO(PioTable[0], 16384, out.get() + 4, 4096, PIO_HIPRI_WRITE), 4096);
    // The file spans the device: data area after one block (vhsize = FsBlockSize).
    EXPECT_EQ(std::filesystem::file_size(dev), 4096u * 512 + 4096);
    std::ifstream f(dev, std::ios::binary);
    f.seekg(4096 + 8192);
    EXPECT_EQ(f.get(), 0x5A);
    f.seekg(4096 + 16384 + 4095);
    EXPECT_EQ(f.get(), 0x5A);
    // Every write, the extension included, completed on stable storage; the
    // data write went direct where it could.
    auto writes = rec.writes();
    ASSERT_FALSE(writes.empty());
    for (const auto& w : writes) EXPECT_TRUE(w.fd_flags & O_DSYNC) << "write at " << w.off;
    bool data_direct = false;
    for (const auto& w : writes)
      if (w.off == 4096 + 8192 && w.n == 8192) data_direct = w.fd_flags & O_DIRECT;
    EXPECT_EQ(data_direct, c.direct);
    Pio_thread_clear();
  }
}

// A local device is the file its disk named when the devices were found; a
// later configuration naming another file for that disk cannot be served by
// it: the start is refused naming the group, and nothing reaches either file.
TEST_F(Physio, LocalDeviceNamedAnotherFileByANewConfigurationIsRefused) {
  set_disks({});
  const std::string first = xrfs_test::base_dir() + "/localdev-first";
  const std::string second = xrfs_test::base_dir() + "/localdev-second";
  std::filesystem::remove(first);
  std::filesystem::remove(second);
  auto config = [](const std::string& dev) {
    return "ReservedSpace No\n[DiskType dt]\nSectors 4096\nSectorSize 512\n[Disk loc]\nType dt\n"
           "DeviceName \"" + dev +
           "\"\n[StripeGroup sg]\nMetadata Yes\nJournal Yes\nStripeBreadth 16\nNode loc 0\n";
  };
  ASSERT_EQ(srvtest::load_text(CFG_MODE_SERVER, config(first)), 0);
  ASSERT_EQ(init(PIO_INIT_CREATE), "");
  Pio_thread_setup();
  auto out = buffer(4096);
  memset(out.get(), 0x21, 4096);
  ASSERT_EQ(PioIO(PioTable[0], 0, out.get(), 4096, PIO_WRITE), 4096);
  ASSERT_EQ(srvtest::load_text(CFG_MODE_SERVER, config(second)), 0);
  EXPECT_EQ(init(PIO_INIT_CREATE), "Cannot open stripe group \"sg\" - No such device\n");
  memset(out.get(), 0x5A, 4096);
  errno = 0;
  EXPECT_EQ(PioIO(0, 0, out.get(), 4096, PIO_WRITE), -1);
  EXPECT_EQ(errno, W_EBADF);
  EXPECT_FALSE(std::filesystem::exists(second));
  std::ifstream f(first, std::ios::binary);
  f.seekg(4096);
  EXPECT_EQ(f.get(), 0x21);
}

// A byte range of a stripe group maps onto each device's data area, after
// its label area; one outside that area (a block number from a damaged
// metadata block, say) is refused before any transfer of the call: nothing
// written, no path blamed, the labels intact.
TEST_F(Physio, RangesOutsideTheDataAreaAreRefusedBeforeAnyTransfer) {
  constexpr uint64_t kTop = 0;  // 2^64, as the offsets below wrap
  constexpr uint64_t D = kDataSectors * 512;  // data area of m0 and m1
  constexpr int kBig = PIO_MAX_PIECE + 32768;  // two pieces
  // Forced stripe alignment with 192 KiB stripes moves the data area to
  // 1152 KiB and shortens it by the 128 KiB moved.
  constexpr uint64_t kAlignedArea = 1179648;
  constexpr uint64_t Da = D - (kAlignedArea - kLabelArea);
  struct Case {
    const char* what;
    uint64_t offset;
    int length;
    int flags;
    bool ok;
  };
  struct Layout {
    const char* what;
    std::string groups;
    bool force_alignment;
    std::vector<Case> cases;
  };
  const Layout layouts[] = {
      {"one disk",
       kSingleGroups,
       false,
       {
           {"the last sector", D - 512, 512, PIO_WRITE, true},
           {"two pieces ending at the end", D - kBig, kBig, PIO_HIPRI_WRITE, true},
           {"an offset wrapping onto the label", kTop - kLabelArea, 32768, PIO_HIPRI_WRITE, false},
           {"the same through the device thread", kTop - kLabelArea, 32768, PIO_WRITE, false},
           {"the same read", kTop - kLabelArea, 32768, PIO_READ, false},
           {"the last sector below 2^64", kTop - 512, 512, PIO_HIPRI_WRITE, false},
           {"pieces crossing 2^64", kTop - PIO_MAX_PIECE, kBig, PIO_WRITE, false},
           {"at the end", D, 512, PIO_WRITE, false},
           {"a length running past the end", D - 512, 1024, PIO_HIPRI_WRITE, false},
           {"a read running past the end", D - 512, 1024, PIO_READ, false},
       }},
      {"two disks striped",
       kStripedGroup,
       false,
       {
           {"the last stripe unit of each disk", 2 * D - 131072, 131072, PIO_WRITE, true},
           {"a huge offset", kTop - 65536, 65536, PIO_HIPRI_WRITE, false},
           {"at the end", 2 * D, 512, PIO_WRITE, false},
           {"a last piece past the end", 2 * D - 65536, 131072, PIO_WRITE, false},
           {"a read running past the end", 2 * D - 65536, 131072, PIO_HIPRI_READ, false},
       }},
      {"one disk, forced stripe alignment",
       "[StripeGroup one]\nMetadata Yes\nJournal Yes\nStripeBreadth 48\nNode m0 0\n"
       "[StripeGroup two]\nStripeBreadth 16\nNode m1 0\n",
       true,
       {
           {"the last sector", Da - 512, 512, PIO_HIPRI_WRITE, true},
           {"an offset wrapping onto the label", kTop - kAlignedArea, 32768, PIO_HIPRI_WRITE,
            false},
           {"an offset wrapping into the label area", kTop - kLabelArea, 32768, PIO_WRITE, false},
           {"at the shortened end", Da, 512, PIO_WRITE, false},
       }},
  };
  auto buf = buffer(kBig);
  memset(buf.get(), 0xEE, kBig);
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.what);
    physio_reset_for_tests();
    pio_clock_for_tests(fake_now);
    load_groups(layout.groups);
    force_stripe_alignment = layout.force_alignment;
    ASSERT_EQ(init(), "");
    Pio_thread_setup();
    for (const Case& c : layout.cases) {
      SCOPED_TRACE(c.what);
      farm->clear_io_log();
      errno = 0;
      const int rc = PioIO(PioTable[0], c.offset, buf.get(), c.length, c.flags);
      if (c.ok) {
        EXPECT_EQ(rc, c.length);
        continue;
      }
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errno, W_EINVAL);
      EXPECT_EQ(data_transfers(), 0);
      EXPECT_FALSE(any_path_quiesced());
    }
    expect_labels_intact();
    Pio_thread_clear();
  }
  // The next start opens every path, label check included.
  physio_reset_for_tests();
  force_stripe_alignment = 0;
  load(kDataSectors);
  ASSERT_EQ(init(), "");
  Pio_thread_setup();
  EXPECT_EQ(PioIO(PioTable[0], 0, buf.get(), 131072, PIO_HIPRI_READ), 131072);
  EXPECT_EQ(count("PhysicalDrive0", winsim::DevOp::Read, true), 2);  // label, data
}

// A local PHYSIO file is bounded by its configured size in the same way.
TEST_F(Physio, LocalPhysioDeviceKeepsRequestsInsideItsDataArea) {
  set_disks({});
  const std::string dev = xrfs_test::base_dir() + "/localdev1";
  constexpr uint64_t kSectors = 4096;
  constexpr uint64_t kFileSize = kSectors * 512 + 4096;  // the data area after one block
  std::string msgs;
  ASSERT_EQ(srvtest::load_text(CFG_MODE_SERVER,
                               "ReservedSpace No\n[DiskType dt]\nSectors " +
                                   std::to_string(kSectors) +
                                   "\nSectorSize 512\n[Disk loc]\nType dt\nDeviceName \"" + dev +
                                   "\"\n[StripeGroup sg]\nMetadata Yes\nJournal Yes\n"
                                   "StripeBreadth 16\nNode loc 0\n",
                               &msgs),
            0)
      << msgs;
  std::filesystem::remove(dev);
  ASSERT_EQ(init(PIO_INIT_CREATE), "");
  Pio_thread_setup();
  auto buf = buffer(8192);
  memset(buf.get(), 0xEE, 8192);
  ASSERT_EQ(PioIO(PioTable[0], kSectors * 512 - 4096, buf.get(), 4096, PIO_WRITE), 4096);
  const struct {
    const char* what;
    uint64_t offset;
    int length;
    int flags;
  } refused[] = {
      {"an offset wrapping onto the head of the file", 0 - uint64_t{4096}, 4096, PIO_HIPRI_WRITE},
      {"at the end", kSectors * 512, 512, PIO_WRITE},
      {"a length running past the end", kSectors * 512 - 512, 1024, PIO_HIPRI_WRITE},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_EQ(PioIO(PioTable[0], c.offset, buf.get(), c.length, c.flags), -1);
    EXPECT_EQ(errno, W_EINVAL);
  }
  EXPECT_EQ(std::filesystem::file_size(dev), kFileSize);
  std::ifstream head(dev, std::ios::binary);
  EXPECT_EQ(head.get(), 0);
  Pio_thread_clear();
}

// After an error a request moves to a path it has not tried yet, quiesced
// or not, before it fails; here m1's first path fails every read while its
// second, quiesced by an earlier error, works again and its adapter carries
// more load.
TEST_F(Physio, RetryTakesAPathTheRequestHasNotTried) {
  const struct {
    const char* what;
    bool second_fails;
    int flags;
  } cases[] = {
      {"in the caller, second path healthy", false, PIO_HIPRI_READ},
      {"through the device thread, second path healthy", false, PIO_READ},
      {"in the caller, both paths failing", true, PIO_HIPRI_READ},
      {"through the device thread, both paths failing", true, PIO_READ},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    physio_reset_for_tests();
    pio_clock_for_tests(fake_now);
    winsim::devmap_clear_faults("PhysicalDrive2");
    winsim::devmap_clear_faults("PhysicalDrive3");
    ASSERT_EQ(init(), "");
    Pio_thread_setup();
    winsim::Fault f = simdisk::fault(winsim::DevOp::Read, winsim::Fault::Fail, -1);
    f.error = ERROR_CRC;
    f.skip = 1;  // the label read at open passes
    farm->fault("PhysicalDrive2", f);
    if (c.second_fails) farm->fault("PhysicalDrive3", f);
    pio_device_t* m1 = device("m1");
    m1->paths[1].quiesce_time = g_now - 100;
    hba_load[2] = 0;
    hba_load[3] = 100;
    farm->clear_io_log();
    auto in = buffer(65536);
    SetLastError(0);
    const int rc = PioIO(PioTable[0], 65536, in.get(), 65536, c.flags);  // m1's first unit
    EXPECT_EQ(count("PhysicalDrive2", winsim::DevOp::Read, false), PIO_PATH_RETRIES);
    if (c.second_fails) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CRC));
      EXPECT_EQ(count("PhysicalDrive3", winsim::DevOp::Read, false), PIO_PATH_RETRIES);
    } else {
      EXPECT_EQ(rc, 65536);
      EXPECT_EQ(count("PhysicalDrive3", winsim::DevOp::Read, true), 2);  // label, data
    }
    EXPECT_EQ(m1->maxpaths[pio_type_index(c.flags)], 2u);
    Pio_thread_clear();
  }
}

// A second start in the same process after the configuration changed runs
// the configuration in force: each case opens every group of one
// configuration, loads the next one and starts again, then writes a block
// through the request path and looks where it landed (LUN A holds m0, B m1).
TEST_F(Physio, SecondStartRunsTheConfigurationInForce) {
  const std::string swapped =
      "[StripeGroup meta]\nMetadata Yes\nJournal Yes\nStripeBreadth 16\nNode m0 1\nNode m1 0\n";
  const std::string doubled =
      "[StripeGroup meta]\nMetadata Yes\nJournal Yes\nStripeBreadth 32\nNode m0 0\nNode m1 1\n";
  const std::string reordered =
      "[StripeGroup two]\nMetadata Yes\nJournal Yes\nStripeBreadth 16\nNode m1 0\n"
      "[StripeGroup one]\nStripeBreadth 16\nNode m0 0\n";
  const std::string read_only = std::string(kStripedGroup) + "Write Disabled\n";
  const std::string two_down = std::string(kSingleGroups) + "Status Down\n";
  const struct {
    const char* name;
    std::string before, after;
    unsigned flags;     // of both starts
    std::string start;  // the second start's message ("" when it succeeds)
    int group;          // written through PioTable[group] (or this slot when closed)
    uint64_t offset;
    const char* lun;    // where the block must land, null when it must fail
    uint64_t at;
    int error;          // errno of the refused write
    bool same_desc;     // the descriptor of the first start stays
  } cases[] = {
      {"unchanged", kStripedGroup, kStripedGroup, 0, "", 0, 65536, "B", kLabelArea, 0, true},
      {"disks swapped", kStripedGroup, swapped, 0, "", 0, 0, "B", kLabelArea, 0, false},
      {"stripe breadth doubled", kStripedGroup, doubled, 0, "", 0, 65536, "A", kLabelArea + 65536,
       0, false},
      {"groups reordered", kSingleGroups, reordered, 0, "", 0, 0, "B", kLabelArea, 0, false},
      {"group write disabled", kStripedGroup, read_only, 0, "", 0, 0, nullptr, 0, W_ENXIO, false},
      {"group down", kSingleGroups, two_down, 0,
       "Cannot open stripe group \"two\" - Permission denied\n", 1, 0, nullptr, 0, W_EBADF, false},
      {"group down, metadata groups only", kSingleGroups, two_down, PHYSIO_META_ONLY, "", 1, 0,
       nullptr, 0, W_EBADF, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    physio_reset_for_tests();
    load_groups(c.before);
    if (c.flags & PHYSIO_META_ONLY) {
      // The group the second start must close is open all the same.
      ASSERT_EQ(init(c.flags), "");
      char msg[PIO_MSG_SIZE];
      ASSERT_EQ(Physio_init_one(1, msg, 0), 0) << msg;
    } else {
      ASSERT_EQ(init(c.flags), "");
    }
    Pio_thread_setup();
    const pio_desc_t* first = pio_descs[c.group];
    ASSERT_NE(first, nullptr);
    auto out = buffer(4096);
    memset(out.get(), 0x11, 4096);
    ASSERT_EQ(PioIO(c.group, 0, out.get(), 4096, PIO_WRITE), 4096);

    load_groups(c.after);
    EXPECT_EQ(init(c.flags), c.start);
    const int fd = PioTable && PioTable[c.group] >= 0 ? PioTable[c.group] : c.group;
    EXPECT_EQ(pio_descs[c.group] == first, c.same_desc);
    std::vector<uint8_t> clean(65536 * 2, 0);
    for (const char* lun : {"A", "B"})
      ASSERT_EQ(winsim::devmap_lun_write(lun, kLabelArea, clean.data(), clean.size()), 0);
    memset(out.get(), 0x5A, 4096);
    errno = 0;
    const int rc = PioIO(fd, c.offset, out.get(), 4096, PIO_WRITE);
    int landed = 0;
    for (const char* lun : {"A", "B"})
      for (uint64_t at : {uint64_t{kLabelArea}, uint64_t{kLabelArea} + 65536}) {
        uint8_t probe = 0;
        ASSERT_EQ(winsim::devmap_lun_read(lun, at, &probe, 1), 0);
        if (probe != 0x5A) continue;
        ++landed;
        EXPECT_TRUE(c.lun && strcmp(lun, c.lun) == 0 && at == c.at)
            << "written to LUN " << lun << " at " << at;
      }
    if (c.lun) {
      EXPECT_EQ(rc, 4096);
      EXPECT_EQ(landed, 1);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errno, c.error);
      EXPECT_EQ(landed, 0);
    }
    expect_labels_intact();
    Pio_thread_clear();
  }
}

// Calls in flight on a group whose layout changes finish on the layout they
// started with; calls that arrive while it changes wait for the new one: none
// fails, none reaches a descriptor that was freed, and none moves while the
// configuration is loaded again (the load leaves forced stripe alignment,
// which the disk decided, as it is): the sanitizer builds watch that.
TEST_F(Physio, GroupChangedUnderRunningCallsIsReopenedWhenTheyEnd) {
  // Stripes of 192 KiB: the data area starts at 1152 KiB when aligned.
  const std::string groups =
      "[StripeGroup one]\nMetadata Yes\nJournal Yes\nStripeBreadth 48\nNode m0 0\n"
      "[StripeGroup two]\nStripeBreadth 48\nNode m1 0\n";
  const uint64_t aligned_base = 6 * 196608;
  load_groups(groups);
  force_stripe_alignment = 1;
  ASSERT_EQ(init(), "");
  std::atomic<int> done[3] = {0, 0, 0};
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t)
    writers.emplace_back([&, t] {
      Pio_thread_setup();
      auto out = buffer(8192);
      memset(out.get(), 0x40 + t, 8192);
      while (!stop.load()) {
        if (PioIO(0, uint64_t(t) * 8192, out.get(), 8192, t == 0 ? PIO_HIPRI_WRITE : PIO_WRITE) !=
            8192)
          ++failed;
        EXPECT_EQ(PioSectorSize(0), 512);
        ++done[t];
      }
      Pio_thread_clear();
    });
  auto each_did = [&](const int (&at)[3], int n) {
    for (int t = 0; t < 3; ++t)
      while (done[t].load() < at[t] + n) std::this_thread::yield();
  };
  each_did({0, 0, 0}, 10);
  const std::string reordered =
      "[StripeGroup two]\nMetadata Yes\nJournal Yes\nStripeBreadth 48\nNode m1 0\n"
      "[StripeGroup one]\nStripeBreadth 48\nNode m0 0\n";
  load_groups(reordered);
  EXPECT_EQ(force_stripe_alignment, 1);
  EXPECT_EQ(init(), "");
  const int after[3] = {done[0].load(), done[1].load(), done[2].load()};
  each_did(after, 3);
  stop = true;
  for (auto& w : writers) w.join();
  force_stripe_alignment = 0;
  EXPECT_EQ(failed.load(), 0);
  // Group 0 is m1's now: the last writes of each thread are there, and no
  // write went to the start of the label area's end (the unaligned base).
  for (int t = 0; t < 3; ++t) {
    uint8_t probe = 0;
    ASSERT_EQ(winsim::devmap_lun_read("B", aligned_base + uint64_t(t) * 8192, &probe, 1), 0);
    EXPECT_EQ(probe, 0x40 + t);
    for (const char* lun : {"A", "B"}) {
      ASSERT_EQ(winsim::devmap_lun_read(lun, kLabelArea + uint64_t(t) * 8192, &probe, 1), 0);
      EXPECT_EQ(probe, 0) << lun;
    }
  }
}

// A call lands in the data area force_stripe_alignment names when it is
// made, whatever the flag was when the group was opened (a start opens the
// groups before the ICB check finds the alignment on the disk), and a load
// of the configuration in force leaves the flag and the groups as they are.
TEST_F(Physio, EachCallLandsWhereTheAlignmentInForceNamesWhateverTheOpen) {
  // Stripes of 192 KiB: the data area starts at 1152 KiB when aligned.
  const std::string groups =
      "[StripeGroup one]\nMetadata Yes\nJournal Yes\nStripeBreadth 48\nNode m0 0\n"
      "[StripeGroup two]\nStripeBreadth 48\nNode m1 0\n";
  constexpr uint64_t kAlignedBase = 6 * 196608;
  const struct {
    int opened;   // force_stripe_alignment when the group is opened
    int at_call;  // ... when the call is made
  } cases[] = {{0, 1}, {1, 0}, {1, 1}, {0, 0}};
  uint8_t mark = 0x30;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "opened " << c.opened << ", call " << c.at_call);
    physio_reset_for_tests();
    load_groups(groups);
    force_stripe_alignment = c.opened;
    ASSERT_EQ(init(), "");
    Pio_thread_setup();
    for (bool again : {false, true}) {
      SCOPED_TRACE(again ? "after the configuration was loaded and started again" : "first");
      if (again) {
        load_groups(groups);
        EXPECT_EQ(force_stripe_alignment, c.at_call);
        EXPECT_EQ(init(), "");
      }
      force_stripe_alignment = c.at_call;
      auto out = buffer(8192);
      memset(out.get(), ++mark, 8192);
      ASSERT_EQ(PioIO(PioTable[0], 8192, out.get(), 8192, PIO_HIPRI_WRITE), 8192);
      ASSERT_EQ(PioIO(PioTable[0], 16384, out.get(), 8192, PIO_WRITE), 8192);
      const uint64_t base = c.at_call ? kAlignedBase : kLabelArea;
      const uint64_t other = c.at_call ? kLabelArea : kAlignedBase;
      for (uint64_t at : {uint64_t{8192}, uint64_t{16384}}) {
        uint8_t probe = 0;
        ASSERT_EQ(winsim::devmap_lun_read("A", base + at, &probe, 1), 0);
        EXPECT_EQ(probe, mark) << "at " << at;
        ASSERT_EQ(winsim::devmap_lun_read("A", other + at, &probe, 1), 0);
        EXPECT_NE(probe, mark) << "at " << at << " of the other data area";
      }
      auto in = buffer(8192);
      ASSERT_EQ(PioIO(PioTable[0], 8192, in.get(), 8192, PIO_READ), 8192);
      EXPECT_EQ(memcmp(in.get(), out.get(), 8192), 0);
    }
    Pio_thread_clear();
  }
  force_stripe_alignment = 0;
  expect_labels_intact();
}

// Eight threads write and read back through the stripe groups, half of
// them through each device's thread and half in their own, finding their
// group through PioTable as the server's threads do (under disktable_lock
// held for reading), while the server starts again twice: PioInit with
// other flags, then Physio_init, which opens the group the first start left
// closed. No call fails, every block lands where its group's disk is, and
// (in the ThreadSanitizer build) nothing a running request reads is
// changed under it: the devices' flags and the table are replaced whole.
TEST_F(Physio, SecondStartUnderIoPublishesFlagsAndTableWhole) {
  load_groups(kSingleGroups);
  ASSERT_EQ(init(PHYSIO_META_ONLY), "");  // "one" only
  constexpr int kThreads = 8;
  std::atomic<int> done[kThreads] = {};
  std::atomic<int> failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      Pio_thread_setup();
      const int group = t % 2;  // "one" over m0, "two" over m1
      const bool hipri = (t / 2) % 2;
      auto block = buffer(8192 + 4096);
      // Half of the threads off the sector: through an aligned copy.
      uint8_t* out = block.get() + (t >= 4 ? 4 : 0);
      uint8_t* in = out + 4096;
      for (uint8_t round = 1; !stop.load(); ++round) {
        rdwrlk_rlock(&disktable_lock);
        const int fd = PioTable && group < NumParts ? PioTable[group] : -1;
        rdwrlk_runlock(&disktable_lock);
        if (fd < 0 || pio_table_fd(group) != fd) {
          std::this_thread::yield();
          continue;
        }
        memset(out, 0x40 + t * 8 + round % 8, 4096);
        const uint64_t at = uint64_t(t) * 8192;
        if (PioIO(fd, at, out, 4096, hipri ? PIO_HIPRI_WRITE : PIO_WRITE) != 4096 ||
            PioIO(fd, at, in, 4096, hipri ? PIO_READ : PIO_HIPRI_READ) != 4096 ||
            memcmp(in, out, 4096) != 0)
          ++failed;
        ++done[t];
      }
      Pio_thread_clear();
    });
  auto each_did = [&](int n, int step) {
    int at[kThreads];
    for (int t = 0; t < kThreads; ++t) at[t] = done[t].load();
    for (int t = 0; t < kThreads; t += step)
      while (done[t].load() < at[t] + n) std::this_thread::yield();
  };
  each_did(5, 2);  // the threads of "one"
  char msg[PIO_MSG_SIZE];
  pio_set_stripe_mod64(1);  // the start's settings too
  EXPECT_EQ(PioInit(msg, PIO_INIT_MARK), 0) << msg;
  each_did(5, 2);
  EXPECT_EQ(Physio_init(msg, PIO_INIT_CREATE | PIO_INIT_MARK), 0) << msg;
  each_did(5, 1);  // "two" too
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  for (const char* label : {"m0", "m1"})
    EXPECT_EQ(device(label)->flags, PIO_DEV_CREATE | PIO_DEV_MARK) << label;
  // Each thread's last block is on its group's disk.
  for (int t = 0; t < kThreads; ++t) {
    uint8_t probe = 0;
    ASSERT_EQ(winsim::devmap_lun_read(t % 2 ? "B" : "A", kLabelArea + uint64_t(t) * 8192, &probe, 1),
              0);
    EXPECT_EQ(probe & 0xF8, 0x40 + t * 8) << "thread " << t;
  }
  // A start asks for its own flags: what an earlier one asked goes.
  EXPECT_EQ(init(), "");
  for (const char* label : {"m0", "m1"}) EXPECT_EQ(device(label)->flags, 0) << label;
  expect_labels_intact();
}

// A second start keeps every stripe group already open reachable through
// PioTable, however it was opened, and opens the rest.
TEST_F(Physio, SecondPhysioInitKeepsEveryOpenGroupReachable) {
  load_groups(kSingleGroups);
  ASSERT_EQ(init(PHYSIO_META_ONLY), "");  // "one" only
  ASSERT_EQ(PioTable[1], -1);
  char msg[PIO_MSG_SIZE];
  ASSERT_EQ(Physio_init_one(1, msg, 0), 0) << msg;
  ASSERT_EQ(PioClose(PioTable[1]), 0);  // a group closed since is opened again
  const int fd0 = PioTable[0];
  EXPECT_EQ(init(PHYSIO_META_ONLY), "");
  EXPECT_EQ(init(), "");
  Pio_thread_setup();
  auto out = buffer(4096);
  for (int i = 0; i < NumParts; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(PioTable[i], PartTable[i].index);
    memset(out.get(), 0x30 + i, 4096);
    EXPECT_EQ(PioIO(PioTable[i], 0, out.get(), 4096, PIO_HIPRI_WRITE), 4096);
  }
  EXPECT_EQ(PioTable[0], fd0);
  EXPECT_EQ(pio_open_count, 2);
  EXPECT_EQ(Physio_init_one(0, msg, 0), -1);
  EXPECT_STREQ(msg, "Physio_init_one: ordinal already initialized - 0");

  // Without memory for the new table the old one stays.
  alloc_fail_next_for_test(1);
  EXPECT_EQ(init().rfind("Cannot allocate PioTable - ", 0), 0u);
  alloc_fail_next_for_test(0);
  ASSERT_NE(PioTable, nullptr);
  EXPECT_EQ(PioTable[0], fd0);
  EXPECT_EQ(PioTable[1], PartTable[1].index);
}

}  // namespace

namespace {
// The durable-file calls, with reads at one offset failing (-1 with EIO).
std::atomic<int64_t> g_failing_read_at{-1};
ssize_t pread_failing_at(int fd, void* buf, size_t n, off_t off) {
  if (off == g_failing_read_at.load()) {
    errno = EIO;
    return -1;
  }
  return ::pread(fd, buf, n, off);
}
}  // namespace

// The opening of an existing local PHYSIO file extends it to the device's
// size by writing its last block back: whatever that block holds stays,
// when the read of it fails (the open fails, nothing is written) and when
// the file ends inside it (the bytes before its end are kept).
TEST_F(Physio, ExtendingALocalDeviceNeverOverwritesItsData) {
  set_disks({});
  const std::string dev = xrfs_test::base_dir() + "/localdev-extend";
  constexpr uint64_t kSectors = 4096;
  constexpr uint64_t kLast = kSectors * 512;  // the last block: 4096 bytes from here
  const struct {
    const char* what;
    uint64_t file_size;
    bool read_fails;
  } cases[] = {
      {"the last block unreadable", kLast + 4096, true},
      {"the file ending inside the last block", kLast + 2048, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    physio_reset_for_tests();
    {
      std::ofstream f(dev, std::ios::binary | std::ios::trunc);
      std::string bytes(c.file_size, '\x77');
      f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::string msgs;
    ASSERT_EQ(srvtest::load_text(CFG_MODE_SERVER,
                                 "ReservedSpace No\n[DiskType dt]\nSectors " +
                                     std::to_string(kSectors) +
                                     "\nSectorSize 512\n[Disk loc]\nType dt\nDeviceName \"" +
                                     dev +
                                     "\"\n[StripeGroup sg]\nMetadata Yes\nJournal Yes\n"
                                     "StripeBreadth 16\nNode loc 0\n",
                                 &msgs),
              0)
        << msgs;
    ASSERT_EQ(init(PIO_INIT_CREATE), "");
    Pio_thread_setup();
    winsim::DurableSys sys = winsim::durable_sys();
    sys.pread = pread_failing_at;
    g_failing_read_at = c.read_fails ? static_cast<int64_t>(kLast) : -1;
    winsim::durable_sys_for_tests(&sys);
    auto buf = buffer(4096);
    memset(buf.get(), 0x11, 4096);
    const int rc = PioIO(PioTable[0], 0, buf.get(), 4096, PIO_HIPRI_WRITE);
    winsim::durable_sys_for_tests(nullptr);
    g_failing_read_at = -1;
    EXPECT_EQ(rc, c.read_fails ? -1 : 4096);
    std::ifstream f(dev, std::ios::binary);
    std::string tail(c.file_size - kLast, '\0');
    f.seekg(static_cast<std::streamoff>(kLast));
    f.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    EXPECT_EQ(std::count(tail.begin(), tail.end(), '\x77'), static_cast<long>(tail.size()))
        << "bytes of the last block overwritten";
    Pio_thread_clear();
  }
}

// Between a reload and the next start the open stripe groups stay open (the
// server's threads may still use them), but PioTable follows the tables in
// force: each entry of the new PartTable names the descriptor that serves
// that group as configured, or -1; never one of another group, and never an
// entry past the end of a table sized for the old configuration.
TEST_F(Physio, ReloadLeavesNoTableEntryNamingAnotherGroup) {
  const std::string reordered =
      "[StripeGroup two]\nMetadata Yes\nJournal Yes\nStripeBreadth 16\nNode m1 0\n"
      "[StripeGroup one]\nStripeBreadth 16\nNode m0 0\n";
  const std::string grown = std::string(kSingleGroups) +
                            "[Disk m2]\nType dt\n[StripeGroup three]\nStripeBreadth 16\nNode m2 0\n";
  const std::string shrunk =
      "[StripeGroup one]\nMetadata Yes\nJournal Yes\nStripeBreadth 16\nNode m0 0\n";
  for (const std::string& after : {reordered, grown, shrunk, std::string(kSingleGroups)}) {
    SCOPED_TRACE(after);
    physio_reset_for_tests();
    load_groups(kSingleGroups);
    ASSERT_EQ(init(), "");
    load_groups(after);
    ASSERT_NE(PioTable, nullptr) << "the open groups stay reachable";
    for (int i = 0; i < NumParts; ++i) {
      const int fd = PioTable[i];
      if (fd < 0) continue;
      ASSERT_LT(fd, PIO_OPEN_MAX);
      const pio_desc_t* d = pio_descs[fd];
      ASSERT_NE(d, nullptr) << "entry " << i;
      ASSERT_EQ(d->num_disks, PartTable[i].num_disks) << "entry " << i;
      EXPECT_STREQ(d->pdev[0]->label, PartTable[i].names) << "entry " << i;
    }
    char msg[PIO_MSG_SIZE] = "";
    if (NumParts == 3) {
      EXPECT_EQ(Physio_init_one(2, msg, 0), -1);
      EXPECT_STREQ(msg, "Cannot open stripe group \"three\" - No such device");
    }
    // The next start opens what the tables in force describe.
    EXPECT_EQ(init(), NumParts == 3 ? "Cannot open stripe group \"three\" - No such device\n" : "");
  }
}

// A label area reported by the name server that, rounded up to whole
// stripes, no longer fits its 32-bit field cannot be aligned: with forced
// stripe alignment the group is refused (the cut value would put the data
// area over the label), without it the area is used as reported.
TEST_F(Physio, LabelAreaThatCannotBeAlignedRefusesTheAlignedOpen) {
  for (int force : {1, 0}) {
    SCOPED_TRACE(force ? "aligned" : "not aligned");
    physio_reset_for_tests();
    auto m0 = ns_disk("m0", "SNA", "PhysicalDrive0", 0x4, 2);
    m0.w4 = 0xFFFFF000u;  // 64 KiB stripes round this up to 2^32
    set_disks({m0, ns_disk("m1", "SNB", "PhysicalDrive2", 0x4, 2)});
    load(kDataSectors);
    force_stripe_alignment = force;
    const std::string start = init();
    Pio_thread_setup();
    auto out = buffer(65536);
    memset(out.get(), 0x5A, 65536);
    EXPECT_EQ(start, force ? "Cannot open stripe group \"meta\" - Invalid argument\n" : "");
    // Without alignment the data area lies past the end of the LUN: the
    // write fails there.
    if (PioTable && PioTable[0] >= 0) {
      EXPECT_EQ(PioIO(PioTable[0], 0, out.get(), 65536, PIO_HIPRI_WRITE), -1);
    }
    force_stripe_alignment = 0;
    expect_labels_intact();
    Pio_thread_clear();
  }
}
