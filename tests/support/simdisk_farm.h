// A farm of emulated LUNs and paths for tests, set up in a few lines.
//
//   simdisk::Farm f(dir);
//   auto& L = f.add_lun({.store = dir + "/lun0.img", .blocks = 1u << 21, .bs = 512});
//   f.add_path("PhysicalDrive0", L, {.port = 2, .tgt_designator = "5005076801000001"});
//   f.install();
//
// The farm empties the device map when it is made and when it goes away, so
// each test starts with no device names. LUN names default to "lun<N>".
// Not thread-safe: one farm per test, used from the test's thread.
#pragma once

// Tests describe LUNs and paths with designated initializers naming only the
// fields they care about; the rest keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <deque>
#include <string>
#include <vector>

#include "winsim/devmap.h"

namespace simdisk {

struct FarmLun {
  winsim::LunConfig cfg;
};

class Farm {
 public:
  explicit Farm(std::string dir);
  ~Farm();
  Farm(const Farm&) = delete;
  Farm& operator=(const Farm&) = delete;

  // Store "mem" unless given; the name is "lun<N>" unless given.
  FarmLun& add_lun(winsim::LunConfig cfg);
  void add_path(const std::string& name, const FarmLun& lun, winsim::PathConfig cfg = {});
  void add_nondisk(const std::string& name);
  // Puts every LUN and path into the device map; a refused entry fails the test.
  void install();

  void fault(const std::string& path, const winsim::Fault& f);
  std::vector<winsim::IoLogEntry> io_log() const { return winsim::devmap_io_log(); }
  void clear_io_log() { winsim::devmap_clear_io_log(); }
  const std::string& dir() const { return dir_; }

 private:
  struct PathEntry {
    std::string name;
    std::string lun;
    winsim::PathConfig cfg;
  };
  std::string dir_;
  std::deque<FarmLun> luns_;
  std::vector<PathEntry> paths_;
};

// A default-constructed fault of one kind, for brevity in tests.
winsim::Fault fault(winsim::DevOp op, winsim::Fault::Action action, int times = 1);

}  // namespace simdisk
