// A test fixture that gives each test its own empty host folder (and so its
// own host store), and puts the binary's host folder back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/test_env.h"
#include "winsim/paths.h"

namespace xrfs_test {

class FreshHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int serial = 0;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    host_ = base_dir() + "/host-" + name + "-" + std::to_string(++serial);
    const char* old = std::getenv("XRFS_HOST_DIR");
    saved_ = old ? old : "";
    setenv("XRFS_HOST_DIR", host_.c_str(), 1);
    winsim::host_dir_reset_for_tests();
  }
  void TearDown() override {
    setenv("XRFS_HOST_DIR", saved_.c_str(), 1);
    winsim::host_dir_reset_for_tests();
  }
  // This test's host folder.
  const std::string& host() const { return host_; }

 private:
  std::string host_;
  std::string saved_;
};

}  // namespace xrfs_test
