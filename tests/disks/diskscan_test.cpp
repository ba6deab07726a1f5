// Disk scan and volume discovery on the farm: the implicit scan's table and
// order, volume records of labelled LUNs, passive paths through a
// device-path file, the file's syntax, and the readability test's wrap rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/base/alloc.h"
#include "disks/diskscan.h"
#include "label_fixture.h"
#include "winsim/registry.h"

using disk_test::Buffers;
using disk_test::LabelFarm;
using winsim::DevOp;
using winsim::Fault;

namespace {

std::vector<const ns_disk_t*> as_vector(const ns_disk_t* list) {
  std::vector<const ns_disk_t*> v;
  for (; list; list = volume_list_next(list)) v.push_back(list);
  return v;
}

std::set<std::string> filter_list() {
  std::set<std::string> names;
  HKEY k;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, FILTER_DRIVES_KEY, 0, KEY_READ, &k) != ERROR_SUCCESS)
    return names;
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD len = sizeof name;
    if (RegEnumValueA(k, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.insert(name);
  }
  RegCloseKey(k);
  return names;
}

class Discovery : public LabelFarm {
 protected:
  // Labels LUN 0 (EFI) through PhysicalDrive0 and LUN 1 (volume header)
  // through PhysicalDrive2, then closes them, as the labeler leaves them.
  void label_two() {
    farm.install();
    dvhinfo* a = open_path("PhysicalDrive0");
    ASSERT_EQ(label(a, 8, "XrfsDisk0"), 0);
    dvhinfo* b = open_path("PhysicalDrive2");
    ASSERT_EQ(label(b, 7, "XrfsDisk1"), 0);
    XrClose_Device(a);
    XrClose_Device(b);
  }
  std::string write_paths(const std::string& text) {
    const std::string p = xrfs_test::base_dir() + "/xrpaths.test";
    std::ofstream(p) << text;
    setenv("XRPATHS", p.c_str(), 1);
    return p;
  }
};

TEST_F(Discovery, ImplicitScanTableIsSortedByControllerPortAndLun) {
  farm.install();
  int count = 0;
  dvhinfo* table = nullptr;
  ASSERT_EQ(disk_scan_explicit(nullptr, &count, &table, 0), 0);  // XRPATHS=none
  ASSERT_EQ(disk_scan_implicit("", nullptr, &count, &table, 0), 0);
  ASSERT_EQ(count, 8);
  std::sort(table, table + count,
            [](const dvhinfo& a, const dvhinfo& b) { return path_sort_compare(&a, &b) < 0; });
  std::vector<std::string> order;
  for (int i = 0; i < count; ++i) {
    order.push_back(table[i].devname);
    EXPECT_STREQ(table[i].cfgname, table[i].devname);
    XrClose_Device(&table[i]);
  }
  free(table);
  EXPECT_EQ(order, (std::vector<std::string>{"PhysicalDrive0", "PhysicalDrive2", "PhysicalDrive4",
                                             "PhysicalDrive6", "PhysicalDrive1", "PhysicalDrive3",
                                             "PhysicalDrive5", "PhysicalDrive7"}));
}

TEST_F(Discovery, LabelledLunsBecomeVolumeRecordsOnEveryActivePath) {
  label_two();
  uint32_t ck = 0;
  ASSERT_EQ(XrDskVolumes(&volumes, &ck), 4);
  const auto v = as_vector(volumes);
  ASSERT_EQ(v.size(), 4u);
  const char* paths[] = {"PhysicalDrive0", "PhysicalDrive2", "PhysicalDrive1", "PhysicalDrive3"};
  const char* labels[] = {"XrfsDisk0", "XrfsDisk1", "XrfsDisk0", "XrfsDisk1"};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(paths[i]);
    const ns_disk_t& r = *v[i];
    EXPECT_EQ(r.entry_w4, uint32_t(VHSIZE));
    EXPECT_EQ(r.entry_w8, uint32_t(VHSIZE));
    EXPECT_STREQ(r.label, labels[i]);
    EXPECT_EQ(r.sectors, i % 2 == 0 ? uint64_t((1 << 21) - 18465) : uint64_t(r.sectors));
    EXPECT_STREQ(r.text_s7, "SIMVEND SIMLUN          0001");
    EXPECT_STREQ(r.text_s8, i < 2 ? "5005076801000001" : "5005076801000002");
    EXPECT_STREQ(r.text_s2, i % 2 == 0 ? "600A0B8000120000" : "600A0B8000120001");
    EXPECT_STREQ(r.device_path, paths[i]);
    EXPECT_STREQ(r.raw_device, paths[i]);
    EXPECT_STREQ(r.text_s5, paths[i]);
    EXPECT_STREQ(r.text_s6, paths[i]);
    EXPECT_TRUE(r.path_flags & DVH_ACTIVE);
    EXPECT_EQ(r.entry_b32, i < 2 ? 2 : 3);
    EXPECT_EQ(r.entry_b33, i % 2);
    EXPECT_EQ(r.entry_b34, i < 2 ? 1 : 2);
    EXPECT_EQ(r.sector_size, 512u);
  }
  EXPECT_EQ(filter_list(), (std::set<std::string>{"PhysicalDrive0", "PhysicalDrive1",
                                                  "PhysicalDrive2", "PhysicalDrive3"}));
  // The same list gives the same checksum; one path fewer changes it.
  uint32_t again = 0;
  ASSERT_EQ(XrDskVolumes(&volumes, &again), 4);
  EXPECT_EQ(again, ck);
  lib_settings.no_multiple_paths = 1;
  uint32_t single = 0;
  ASSERT_EQ(XrDskVolumes(&volumes, &single), 2);
  EXPECT_NE(single, ck);
  const auto one = as_vector(volumes);
  EXPECT_STREQ(one[0]->raw_device, "PhysicalDrive0");
  EXPECT_STREQ(one[1]->raw_device, "PhysicalDrive2");
}

// A LUN that carries a copy of another LUN's label (a clone or a snapshot)
// is its own disk: listed, and said, whether or not further paths are.
TEST_F(Discovery, ACloneIsListedAsItsOwnDiskAndSaid) {
  label_two();
  std::vector<uint8_t> area(VHSIZE);
  ASSERT_EQ(winsim::devmap_lun_read("lun0", 0, area.data(), area.size()), 0);
  ASSERT_EQ(winsim::devmap_lun_write("lun2", 0, area.data(), area.size()), 0);
  for (int nmp : {1, 0}) {
    SCOPED_TRACE(nmp);
    lib_settings.no_multiple_paths = nmp;
    disk_test::syslog_lines().clear();
    XrDskVolumes(&volumes, nullptr);
    std::vector<std::string> got;
    for (const ns_disk_t* v : as_vector(volumes)) got.push_back(std::string(v->raw_device) + "=" + v->label);
    if (nmp) {
      EXPECT_EQ(got, (std::vector<std::string>{"PhysicalDrive0=XrfsDisk0", "PhysicalDrive2=XrfsDisk1",
                                               "PhysicalDrive4=XrfsDisk0"}));
    } else {
      EXPECT_EQ(got.size(), 6u);
    }
    std::string log;
    for (const auto& l : disk_test::syslog_lines()) log += l;
    EXPECT_NE(log.find("Disk PhysicalDrive4 (serial 600A0B8000120002) carries the label "
                       "\"XrfsDisk0\" of another LUN, disk PhysicalDrive0"),
              std::string::npos)
        << log;
  }
}

TEST_F(Discovery, PassivePathsCarryTheActiveLabelAndAreNeverRead) {
  label_two();
  write_paths(
      "# four paths, the odd ones passive\n"
      "device=PhysicalDrive0\n"
      "device=PhysicalDrive1 usage=passive\n"
      "device=PhysicalDrive2, hba=2\n"
      "device=PhysicalDrive3\tusage=Standby  # comment\n");
  farm.clear_io_log();
  ASSERT_EQ(XrDskVolumes(&volumes, nullptr), 4);
  const auto v = as_vector(volumes);
  ASSERT_EQ(v.size(), 4u);
  EXPECT_STREQ(v[0]->raw_device, "PhysicalDrive0");
  EXPECT_STREQ(v[1]->raw_device, "PhysicalDrive2");
  EXPECT_STREQ(v[2]->raw_device, "PhysicalDrive1");
  EXPECT_STREQ(v[2]->label, "XrfsDisk0");
  EXPECT_TRUE(v[2]->path_flags & DVH_PASSIVE);
  EXPECT_EQ(v[2]->sectors, v[0]->sectors);
  EXPECT_STREQ(v[3]->raw_device, "PhysicalDrive3");
  EXPECT_STREQ(v[3]->label, "XrfsDisk1");
  for (const auto& e : farm.io_log()) {
    if (e.op == DevOp::Read || e.op == DevOp::Write) {
      EXPECT_TRUE(e.path == "PhysicalDrive0" || e.path == "PhysicalDrive2") << e.path;
    }
  }
  // No implicit scan ran: the filter list has only what discovery added.
  EXPECT_EQ(filter_list(), (std::set<std::string>{"PhysicalDrive0", "PhysicalDrive2"}));
}

// Every state of the filter driver's list that another process can see
// while discovery runs (here: at each allocation of the scan) is the list
// before it or the list after it, never an empty or partial one: a scan
// killed half-way, or a second scan, leaves a whole list.
std::vector<std::set<std::string>>* g_seen_lists = nullptr;
alloc_hook_fn g_inner_alloc = nullptr;
void* observing_alloc(size_t alignment, size_t size, const char* source, int line) {
  if (g_seen_lists && source && std::strstr(source, "diskscan")) g_seen_lists->push_back(filter_list());
  return g_inner_alloc ? g_inner_alloc(alignment, size, source, line)
                       : alloc_aligned(alignment, size, source, line);
}

TEST_F(Discovery, TheFilterListChangesInOneStep) {
  label_two();
  ASSERT_EQ(XrDskVolumes(&volumes, nullptr), 4);
  const std::set<std::string> four = {"PhysicalDrive0", "PhysicalDrive1", "PhysicalDrive2",
                                      "PhysicalDrive3"};
  ASSERT_EQ(filter_list(), four);
  // One LUN can no longer be read: the next discovery lists two paths.
  Fault broken = simdisk::fault(DevOp::Read, Fault::Fail, -1);
  broken.error = ERROR_CRC;
  farm.fault("PhysicalDrive2", broken);
  farm.fault("PhysicalDrive3", broken);
  std::vector<std::set<std::string>> seen;
  g_inner_alloc = lib_hooks.alloc_hook;
  g_seen_lists = &seen;
  lib_hooks.alloc_hook = observing_alloc;
  const int added = XrDskVolumes(&volumes, nullptr);
  lib_hooks.alloc_hook = g_inner_alloc;
  g_seen_lists = nullptr;
  EXPECT_EQ(added, 2);
  const std::set<std::string> two = {"PhysicalDrive0", "PhysicalDrive1"};
  EXPECT_EQ(filter_list(), two);
  ASSERT_GE(seen.size(), 2u);
  for (const auto& list : seen) EXPECT_TRUE(list == four || list == two) << list.size();
}

TEST_F(Discovery, UnlabelledAndUnreadablePathsGiveNoRecords) {
  farm.install();
  Fault hang = simdisk::fault(DevOp::Read, Fault::Fail, -1);
  hang.error = ERROR_CRC;
  farm.fault("PhysicalDrive0", hang);
  EXPECT_EQ(XrDskVolumes(&volumes, nullptr), 0);
  EXPECT_EQ(volumes, nullptr);
  EXPECT_TRUE(filter_list().empty());
}

TEST_F(Discovery, DevicePathFileSyntax) {
  farm.install();
  auto scan = [&](const std::string& text, std::string* err = nullptr) {
    write_paths(text);
    int count = 0;
    dvhinfo* table = nullptr;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = disk_scan_explicit(nullptr, &count, &table, 0);
    testing::internal::GetCapturedStdout();
    const std::string e = testing::internal::GetCapturedStderr();
    if (err) *err = e;
    std::vector<dvhinfo> out(table, table + count);
    for (auto& d : out) XrClose_Device(&d);
    free(table);
    EXPECT_EQ(rc, 1);
    return out;
  };
  const auto one = scan("device=PhysicalDrive2 usage=passive hba=3\n");
  const auto three = scan("device=PhysicalDrive2\nusage=passive\n\n#x\nhba=3\n");
  ASSERT_EQ(one.size(), 1u);
  ASSERT_EQ(three.size(), 1u);
  for (const auto* d : {&one[0], &three[0]}) {
    EXPECT_EQ(d->port, 3);
    EXPECT_TRUE(d->flags & DVH_PASSIVE);
    EXPECT_FALSE(d->flags & DVH_ACTIVE);
    EXPECT_TRUE(d->flags & DVH_HBA_GIVEN);
  }
  EXPECT_EQ(scan("device=PhysicalDrive0 failover=Avt\n")[0].flags & DVH_AVT, 0u);
  EXPECT_TRUE(scan("device=PhysicalDrive0 failover=avt\n")[0].flags & DVH_AVT);
  EXPECT_TRUE(scan("device=PhysicalDrive0 failover=RDAC\n")[0].flags & DVH_RDAC);
  const auto v = scan("device=PhysicalDrive0 verify=Mine lun=5 capacity=1000 geometry=10/4/25/512\n");
  EXPECT_STREQ(v[0].label, "Mine");
  EXPECT_EQ(v[0].lun, 5);
  EXPECT_TRUE(v[0].flags & DVH_LUN_GIVEN);
  std::string err;
  const auto bad = scan("device=PhysicalDrive0 capacity=lots bogus=1\n", &err);
  EXPECT_NE(err.find("Unknown keyword in file"), std::string::npos);
  EXPECT_NE(err.find("on line # 1 <capacity=lots>"), std::string::npos);
  EXPECT_NE(err.find("<bogus=1>"), std::string::npos);
  EXPECT_TRUE(scan("hba=3\nwildcard=*\ndevice=PhysicalDrive66\n").empty());  // nothing usable, still read

  // A missing file is tried with ".txt", then the implicit scan is left to the caller.
  const std::string p = xrfs_test::base_dir() + "/nofile";
  std::filesystem::remove(p);
  std::filesystem::remove(p + ".txt");  // an earlier run's
  setenv("XRPATHS", p.c_str(), 1);
  int count = 0;
  dvhinfo* table = nullptr;
  EXPECT_EQ(disk_scan_explicit(nullptr, &count, &table, 0), 0);
  std::ofstream(p + ".txt") << "device=PhysicalDrive4\n";
  EXPECT_EQ(disk_scan_explicit("PhysicalDrive5", &count, &table, 0), 1);
  EXPECT_EQ(count, 0);  // only the named device's entries are taken
  EXPECT_EQ(disk_scan_explicit(nullptr, &count, &table, 0), 1);
  ASSERT_EQ(count, 1);
  XrClose_Device(&table[0]);
  free(table);
}

// A line of the device-path file is taken whole or refused with its number:
// read in pieces, a name cut at a piece's end names another device, and the
// tail of a comment becomes an entry.
TEST_F(Discovery, DevicePathLinesAreWholeOrRefused) {
  farm.install();
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> devices;  // what the scan opens
  } cases[] = {
      {"a name across the 255th character", std::string(234, ' ') + "device=PhysicalDrive12\n", {}},
      {"the tail of a long comment", "#" + std::string(254, 'x') + " device=PhysicalDrive3\n", {}},
      {"a long line among good ones",
       "device=PhysicalDrive0\n" + std::string(300, ' ') + "device=PhysicalDrive1\n"
       "device=PhysicalDrive2\n",
       {"PhysicalDrive0", "PhysicalDrive2"}},
      {"254 characters", std::string(233, ' ') + "device=PhysicalDrive3\n", {"PhysicalDrive3"}},
      {"254 characters and a carriage return",
       std::string(233, ' ') + "device=PhysicalDrive3\r\n", {"PhysicalDrive3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_paths(c.text);
    int count = 0;
    dvhinfo* table = nullptr;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(disk_scan_explicit(nullptr, &count, &table, 0), 1);
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    std::vector<std::string> opened;
    for (int i = 0; i < count; ++i) {
      opened.push_back(table[i].devname);
      XrClose_Device(&table[i]);
    }
    free(table);
    EXPECT_EQ(opened, c.devices);
    const bool refused = c.devices.size() != 1;
    EXPECT_EQ(err.find("is longer than 254 characters; it is skipped") != std::string::npos, refused)
        << err;
  }
}

// The numbers of the device-path file keep their whole value or are
// refused with the keyword line: a value cut to its field (hba=4294967299 as
// 3, a sector size of 2^32 + 512 as 512) or read up to a stray character
// would describe another path. A line with a NUL byte is refused whole: its
// tokens would end there, a name cut at it naming another device.
TEST_F(Discovery, DevicePathNumbersAndNulBytesAreTakenWholeOrRefused) {
  farm.install();
  struct Case {
    std::string token;
    bool taken;
    std::function<bool(const dvhinfo&)> holds;  // for a token taken
  } cases[] = {
      {"hba=7", true, [](const dvhinfo& d) { return d.port == 7 && (d.flags & DVH_HBA_GIVEN); }},
      {"lun=2147483647", true,
       [](const dvhinfo& d) { return d.lun == 2147483647 && (d.flags & DVH_LUN_GIVEN); }},
      {"capacity=1000", true,
       [](const dvhinfo& d) { return d.geom.capacity == 1000 && (d.flags & DVH_CAPACITY_GIVEN); }},
      {"geometry=10/4/25/512", true,
       [](const dvhinfo& d) { return (d.flags & DVH_GEOMETRY_GIVEN) && d.geom.bps == 512; }},
      {"hba=4294967299", false, nullptr},
      {"hba=3x", false, nullptr},
      {"hba=-1", false, nullptr},
      {"lun=2147483648", false, nullptr},
      {"capacity=-5", false, nullptr},
      {"capacity=12abc", false, nullptr},
      {"capacity=99999999999999999999", false, nullptr},
      {"geometry=10/4/25/512x", false, nullptr},
      {"geometry=10/4/25/4294967808", false, nullptr},
      {"geometry=10/0/25/512", false, nullptr},
      {"geometry=10/4/25", false, nullptr},
  };
  auto scan = [&](const std::string& text, std::string* err) {
    write_paths(text);
    int count = 0;
    dvhinfo* table = nullptr;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(disk_scan_explicit(nullptr, &count, &table, 0), 1);
    testing::internal::GetCapturedStdout();
    *err = testing::internal::GetCapturedStderr();
    std::vector<dvhinfo> out(table, table + count);
    for (auto& d : out) XrClose_Device(&d);
    free(table);
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    std::string err;
    const auto got = scan("device=PhysicalDrive2 " + c.token + "\n", &err);
    const bool refused =
        err.find("on line # 1 <" + c.token + ">") != std::string::npos;
    EXPECT_EQ(refused, !c.taken) << err;
    if (c.taken) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_TRUE(c.holds(got[0]));
    } else if (!got.empty()) {
      EXPECT_EQ(got[0].flags & (DVH_HBA_GIVEN | DVH_LUN_GIVEN | DVH_CAPACITY_GIVEN |
                                DVH_GEOMETRY_GIVEN), 0u);
    }
  }
  using namespace std::string_literals;
  for (const std::string& line : {"device=PhysicalDrive2\0 usage=passive\n"s,
                                  "device=PhysicalDrive1\0" "2 usage=passive\n"s}) {
    std::string err;
    EXPECT_TRUE(scan(line + "device=PhysicalDrive4\n", &err).size() == 1);
    EXPECT_NE(err.find("Line # 1 of file"), std::string::npos) << err;
    EXPECT_NE(err.find("holds a NUL byte; it is skipped"), std::string::npos) << err;
  }
}

// Another path of a listed LUN is a record with its serial and inquiry
// texts; a record of another LUN with a listed label (a cloned or snapshot
// LUN) is listed and said, and a serial that is empty or "unknown" makes no
// two records one LUN.
TEST_F(LabelFarm, VolumeListTellsPathsFromLunsByTheirIdentity) {
  struct Rec {
    const char* label;
    const char* serial;
    const char* inquiry;
    const char* device;
  };
  const std::vector<Rec> recs = {
      {"a", "SN1", "VEND PROD 1", "PhysicalDrive0"},  // a LUN
      {"a", "SN1", "VEND PROD 1", "PhysicalDrive1"},  // its other path
      {"a", "SN2", "VEND PROD 1", "PhysicalDrive2"},  // a clone of it
      {"a", "SN1", "VEND PROD 2", "PhysicalDrive3"},  // another product's SN1
      {"b", "unknown", "VEND PROD 1", "PhysicalDrive4"},
      {"b", "unknown", "VEND PROD 1", "PhysicalDrive5"},
      {"c", "", "VEND PROD 1", "PhysicalDrive6"},
      {"c", "", "VEND PROD 1", "PhysicalDrive7"},
  };
  struct Case {
    const char* name;
    int no_multiple_paths;
    std::vector<std::string> listed;
  } cases[] = {
      {"every path", 0,
       {"PhysicalDrive0", "PhysicalDrive1", "PhysicalDrive2", "PhysicalDrive3", "PhysicalDrive4",
        "PhysicalDrive5", "PhysicalDrive6", "PhysicalDrive7"}},
      {"one record per LUN", 1,
       {"PhysicalDrive0", "PhysicalDrive2", "PhysicalDrive3", "PhysicalDrive4", "PhysicalDrive5",
        "PhysicalDrive6", "PhysicalDrive7"}},
  };
  const int saved = lib_settings.no_multiple_paths;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lib_settings.no_multiple_paths = c.no_multiple_paths;
    ns_disk_t* list = nullptr;
    // Twice over the same head pointer: a freed list starts again empty.
    for (int round = 0; round < 2; ++round) {
      disk_test::syslog_lines().clear();
      int added = 0;
      for (const Rec& r : recs) {
        ns_disk_t vol{};
        std::snprintf(vol.label, sizeof vol.label, "%s", r.label);
        std::snprintf(vol.text_s2, sizeof vol.text_s2, "%s", r.serial);
        std::snprintf(vol.text_s7, sizeof vol.text_s7, "%s", r.inquiry);
        std::snprintf(vol.raw_device, sizeof vol.raw_device, "%s", r.device);
        const int n = volume_list_insert(&vol, &list);
        ASSERT_GE(n, 0);
        added += n;
      }
      std::vector<std::string> got;
      for (const ns_disk_t* v : as_vector(list)) got.push_back(v->raw_device);
      EXPECT_EQ(got, c.listed);
      EXPECT_EQ(added, int(c.listed.size()));
      // One line for each disk listed beside another LUN with its label.
      const auto& log = disk_test::syslog_lines();
      ASSERT_EQ(log.size(), 4u);
      EXPECT_EQ(log[0], "4 Disk PhysicalDrive2 (serial SN2) carries the label \"a\" of another "
                        "LUN, disk PhysicalDrive0 (serial SN1); both are listed\n");
      EXPECT_NE(log[1].find("Disk PhysicalDrive3 (serial SN1)"), std::string::npos);
      EXPECT_NE(log[2].find("Disk PhysicalDrive5 (serial unknown) carries the label \"b\""),
                std::string::npos);
      EXPECT_NE(log[3].find("Disk PhysicalDrive7 (serial ) carries the label \"c\""),
                std::string::npos);
      volume_list_free(&list);
      EXPECT_EQ(list, nullptr);
    }
  }
  lib_settings.no_multiple_paths = saved;
}

TEST(PathNames, StatesAndFailover) {
  EXPECT_STREQ(path_state_name(DVH_ACTIVE), "Available ");
  EXPECT_STREQ(path_state_name(DVH_ACTIVE | DVH_AVT), "Active ");
  EXPECT_STREQ(path_state_name(DVH_ACTIVE | DVH_RDAC), "Primary ");
  EXPECT_STREQ(path_state_name(DVH_PASSIVE), "Standby");
  EXPECT_STREQ(path_state_name(DVH_PASSIVE | DVH_RDAC), "Secondary ");
  EXPECT_STREQ(path_state_name(DVH_UNUSABLE), "Unusable");
  EXPECT_STREQ(path_state_name(0), "UnInit");
  EXPECT_STREQ(failover_name(DVH_NO_FAILOVER), "NO");
  EXPECT_STREQ(failover_name(0), "UnKnown");
}

class WrapTest : public LabelFarm {
 protected:
  dvhinfo* wrap_lun(int bits) {
    auto& L = farm.add_lun({.name = "w", .blocks = uint64_t{1} << 33, .bs = 512, .serial80 = "SNW",
                            .naa = "600A0B80001200FE", .wrap_bits = bits});
    farm.add_path("PhysicalDrive8", L, {.port = 2, .lunno = 8});
    farm.install();
    const std::vector<uint8_t> mark(512, 0x11);  // block 0 differs from an unwritten block
    EXPECT_EQ(winsim::devmap_lun_write("w", 0, mark.data(), mark.size()), 0);
    return open_path("PhysicalDrive8");
  }
};

TEST_F(WrapTest, WrapAt31BitsLimitsBothForms) {
  dvhinfo* d = wrap_lun(31);
  d->size = int64_t{1} << 32;
  testing::internal::CaptureStdout();
  EXPECT_EQ(verify_lun_readable(d, 3, 0), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("verify_lun_readable: PhysicalDrive8: apparent wrap at block 0x80000000\n"),
            std::string::npos);
  EXPECT_EQ(d->unusable, UNUSABLE_WRAP_31);
  EXPECT_TRUE(d->flags & DVH_ACTIVE);
  EXPECT_EQ(d->max_efi, (int64_t{1} << 31) - 18465);
  const int64_t f = vtoc_maxsize(d, 1);
  EXPECT_EQ(d->max_vtoc, f + 2048 <= (int64_t{1} << 31) ? f : (int64_t{1} << 31) - 2048);
  EXPECT_EQ(d->max_size, d->max_efi);
  // With clear_path_state the path state goes too.
  d->flags |= DVH_ACTIVE;
  EXPECT_EQ(verify_lun_readable(d, 0, 1), -1);
  EXPECT_FALSE(d->flags & DVH_ACTIVE);
}

TEST_F(WrapTest, WrapAt32BitsMattersOnlyForDataReachingIt) {
  dvhinfo* d = wrap_lun(32);
  d->flags |= DVH_UNUSABLE;  // an earlier mark is lifted by a pass
  d->unusable = UNUSABLE_NO_LABEL_READ;
  d->size = (int64_t{1} << 32) - 1024;  // the data area's last block is past 2^32
  EXPECT_EQ(verify_lun_readable(d, 0, 1), 0);
  EXPECT_EQ(d->unusable, 0);
  EXPECT_FALSE(d->flags & DVH_UNUSABLE);
  d->size = int64_t{1} << 32;
  EXPECT_EQ(verify_lun_readable(d, 0, 1), -1);
  EXPECT_EQ(d->unusable, UNUSABLE_WRAP_32);
  EXPECT_EQ(wrap_seen, 1);
}

TEST_F(WrapTest, FailedReadsGiveTheirReasons) {
  dvhinfo* d = wrap_lun(0);
  d->size = 1000;
  Fault f = simdisk::fault(DevOp::Read, Fault::Fail);
  f.error = ERROR_CRC;
  farm.fault("PhysicalDrive8", f);
  EXPECT_EQ(verify_lun_readable(d, 0, 1), -1);
  EXPECT_EQ(d->unusable, UNUSABLE_NO_FIRST_BLOCK);
  EXPECT_EQ(d->handle, nullptr);  // a failed read closes the device
}

}  // namespace
