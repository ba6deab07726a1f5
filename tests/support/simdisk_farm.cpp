// The test farm of emulated LUNs; see simdisk_farm.h.
#include "support/simdisk_farm.h"

#include <gtest/gtest.h>

namespace simdisk {

// The device map is shared by the process; clearing it on both ends keeps one test's LUNs and
// paths from reaching the next.
Farm::Farm(std::string dir) : dir_(std::move(dir)) { winsim::devmap_clear(); }

Farm::~Farm() { winsim::devmap_clear(); }

FarmLun& Farm::add_lun(winsim::LunConfig cfg) {
  // The default takes the count before this LUN is added: the first unnamed LUN is lun0, and a
  // third one is lun2 even if earlier ones were named.
  if (cfg.name.empty()) cfg.name = "lun" + std::to_string(luns_.size());
  // luns_ is a deque, so the reference returned here stays valid while more LUNs are added.
  luns_.push_back({std::move(cfg)});
  return luns_.back();
}

void Farm::add_path(const std::string& name, const FarmLun& lun, winsim::PathConfig cfg) {
  // The path keeps only the LUN's name, which the device map resolves at install().
  paths_.push_back({name, lun.cfg.name, std::move(cfg)});
}

void Farm::add_nondisk(const std::string& name) {
  winsim::PathConfig cfg;
  cfg.nondisk = true;
  paths_.push_back({name, "", cfg});
}

void Farm::install() {
  std::string why;
  // LUNs go in before paths because a path names its LUN; EXPECT rather than ASSERT lets every
  // entry be tried and each refusal reported.
  for (auto& l : luns_)
    EXPECT_EQ(winsim::devmap_add_lun(l.cfg, &why), 0) << why;
  for (auto& p : paths_)
    EXPECT_EQ(winsim::devmap_add_path(p.name, p.lun, p.cfg, &why), 0) << why;
}

void Farm::fault(const std::string& path, const winsim::Fault& f) {
  EXPECT_EQ(winsim::devmap_add_fault(path, f), 0) << path;
}

// The fault's other fields keep their defaults.
winsim::Fault fault(winsim::DevOp op, winsim::Fault::Action action, int times) {
  winsim::Fault f;
  f.op = op;
  f.action = action;
  f.times = times;
  return f;
}

}  // namespace simdisk
