// What the test main sets up for every test binary.
#pragma once

#include <string>

namespace xrfs_test {
// A private temporary folder of this test process; removed at exit.
const std::string& base_dir();
// The installation root (XRFSROOT) of this test process, with config, bin,
// debug, data and help folders.
const std::string& install_root();
}  // namespace xrfs_test
