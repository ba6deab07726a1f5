// Shared helpers of the versions tool's tests: files written byte for byte
// under the test's private folders, and the places the tool looks.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/startup/root.h"
#include "common/base/settings.h"
#include "support/fresh_host.h"
#include "support/test_env.h"

namespace versions_test {

inline void write_bytes(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

inline void copy_file(const std::string& from, const std::string& to) {
  std::filesystem::create_directories(std::filesystem::path(to).parent_path());
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

// A build string as embedded: the marker, the text and its terminator.
inline std::string marked(const std::string& text) {
  return std::string("#!@$ ") + text + std::string(1, '\0');
}

// The four texts of the build record every program of the system carries
// (the record of this build), without their markers.
inline std::array<std::string, 4> own_build_strings() {
  std::array<std::string, 4> texts;
  const char* p = lib_build_record;
  for (std::string& t : texts) {
    t = p + 5;
    p += strlen(p) + 1;
  }
  return texts;
}

// The server program's place under the installation root.
inline std::string server_file() { return xrfs_test::install_root() + "/bin/fsm.exe"; }
// The folder this test uses as SystemRoot, and the driver's place under it.
inline std::string system_root() { return xrfs_test::base_dir() + "/windows"; }
inline std::string driver_file() { return system_root() + "/system32/drivers/xrfs.sys"; }

// Each test starts without the two files, with SystemRoot pointing at the
// test's folder, its own empty host folder (so nothing a test puts on a host
// drive is there for the next one) and the default brand strings loaded.
class VersionsTest : public xrfs_test::FreshHostTest {
 protected:
  void SetUp() override {
    FreshHostTest::SetUp();
    std::error_code ec;
    std::filesystem::remove(server_file(), ec);
    std::filesystem::remove(driver_file(), ec);
    std::filesystem::remove(xrfs_test::install_root() + "/config/oem/oem.inf", ec);
    setenv("SystemRoot", system_root().c_str(), 1);
    brand_reset_for_tests();
    brand_load();
  }
  void TearDown() override {
    unsetenv("SystemRoot");
    FreshHostTest::TearDown();
  }
};

}  // namespace versions_test
