// Entry point of every test binary: gives the binary a private host folder and
// installation root before any test runs, so no test touches the machine's
// real ones, and removes them afterwards, or when INT, TERM or HUP ends it.
// They lie under TMPDIR (/tmp when unset), so that what a killed binary
// leaves lies where its caller clears up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/scratch.h"
#include "support/test_env.h"

namespace {
std::string g_base;
std::string g_root;
}  // namespace

namespace xrfs_test {
const std::string& base_dir() { return g_base; }
const std::string& install_root() { return g_root; }
}  // namespace xrfs_test

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Death tests re-run the binary; "threadsafe" keeps them sound with threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");

  // A death-test child re-runs this binary with the parent's environment: it
  // reuses the parent's folders and leaves their removal to the parent.
  const char* inherited = getenv("XRFS_TEST_BASE");
  bool owner = inherited == nullptr || *inherited == '\0';
  if (owner) {
    g_base = xrfs_test::make_scratch_folder("xrfs-test-");
    if (g_base.empty()) return 2;
    xrfs_test::remove_on_interruption(g_base);
  } else {
    g_base = inherited;
  }
  std::string host = g_base + "/host";
  g_root = g_base + "/root";
  if (owner) {
    std::filesystem::create_directories(host);
    for (const char* sub : {"config", "bin", "debug", "data", "help"})
      std::filesystem::create_directories(g_root + "/" + sub);
    setenv("XRFS_TEST_BASE", g_base.c_str(), 1);
    setenv("XRFS_HOST_DIR", host.c_str(), 1);
    setenv("XRFSROOT", g_root.c_str(), 1);
  }

  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  if (owner && !getenv("XRFS_KEEP_TEST_DIRS")) std::filesystem::remove_all(g_base, ec);
  return rc;
}
