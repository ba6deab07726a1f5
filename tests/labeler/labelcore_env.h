// Shared helpers of the configuration record tests: record ownership, a
// configuration folder of the test's installation root, and the reset of the
// process-wide state a load leaves behind.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/base/settings.h"
#include "labeler/cfgrecord.h"
#include "server/cfgtables.h"
#include "support/test_env.h"

namespace labeltest {

struct RecordDeleter {
  void operator()(CfgRecord* r) const { cfgrec_free(&r); }
};
using RecordPtr = std::unique_ptr<CfgRecord, RecordDeleter>;

inline RecordPtr new_record() {
  CfgRecord* r = nullptr;
  EXPECT_EQ(cfgrec_new(&r), 0);
  return RecordPtr(r);
}

inline std::string config_dir() { return xrfs_test::install_root() + "/config"; }

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Empties the configuration folder and resets the loader's and the common
// library's process-wide state before and after each test.
class LabelCoreTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(config_dir(), ec))
      std::filesystem::remove_all(e.path(), ec);
    cfgtables_reset_for_tests();
    lib_settings_reset_for_test();
    cfgrec_reset_for_tests();
  }
};

}  // namespace labeltest
