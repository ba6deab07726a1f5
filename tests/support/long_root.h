// An installation root of an exact length, in force (XRFSROOT, looked up
// afresh) while the guard lives: for the paths built from the root, which
// must be built whole or refused, never cut to a buffer.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/startup/root.h"
#include "support/test_env.h"

namespace xrfs_test {

class LongRoot {
 public:
  // A root of exactly `length` characters (more than the test folder's
  // own) under the test's own folder, made of names of at most 200
  // characters, with its config, data, debug and bin folders.
  explicit LongRoot(size_t length) {
    root_ = base_dir() + "/long";
    while (root_.size() + 1 < length) {
      // The characters of the next name; a last name is never empty.
      const size_t left = length - root_.size() - 1;
      const size_t take = left <= 200 ? left : left - 200 >= 2 ? 200 : 100;
      root_ += "/" + std::string(take, 'r');
    }
    for (const char* sub : {"/config", "/data", "/debug", "/bin"})
      std::filesystem::create_directories(root_ + sub);
    const char* old = std::getenv("XRFSROOT");
    saved_ = old ? old : "";
    setenv("XRFSROOT", root_.c_str(), 1);
    install_root_reset_for_tests();
  }
  ~LongRoot() {
    setenv("XRFSROOT", saved_.c_str(), 1);
    install_root_reset_for_tests();
    std::filesystem::remove_all(base_dir() + "/long");
  }
  LongRoot(const LongRoot&) = delete;
  LongRoot& operator=(const LongRoot&) = delete;
  const std::string& path() const { return root_; }

 private:
  std::string root_, saved_;
};

}  // namespace xrfs_test
