// The installation root is found once per process and names one folder for
// the life of the process: every file read under it (port ranges, shared
// secret, brand file) comes from that folder, whatever the current folder
// becomes, and a root text that names no folder is not taken as one. A root
// the host cannot reach leaves nothing silently switched off.
#include <gtest/gtest.h>

#include <ostream>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/base/log.h"
#include "common/base/settings.h"
#include "common/proto/auth_secret.h"
#include "common/startup/fsports.h"
#include "common/startup/root.h"
#include "startup_fixture.h"

namespace {

// Sets XRFSROOT for one test and puts the test process's root back after it.
class RootText : public testing::Test {
 protected:
  void SetUp() override { saved_ = getenv("XRFSROOT"); }
  void TearDown() override {
    setenv("XRFSROOT", saved_.c_str(), 1);
    install_root_reset_for_tests();
    auth_secret_exists();
  }
  static void use_root(const char* text) {
    setenv("XRFSROOT", text, 1);
    install_root_reset_for_tests();
  }

 private:
  std::string saved_;
};

// A relative root is the folder it named when it was found: a later change
// of the current folder (the performance-counter install does one) must not
// move the installation to another folder.
TEST_F(RootText, RelativeRootStaysTheFolderFirstFound) {
  const std::string first = startup_test::fresh_dir("cwd-first");
  const std::string second = startup_test::fresh_dir("cwd-second");
  startup_test::write_file(first + "/inst/config/fsports", "altpmap 6000\n");
  startup_test::write_file(second + "/inst/config/fsports", "altpmap 7000\n");
  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));

  use_root("inst");
  ASSERT_EQ(0, chdir(first.c_str()));
  get_install_root();
  uint16_t before = 0, after = 0;
  fsports_read(nullptr, nullptr, &before, 0);
  ASSERT_EQ(0, chdir(second.c_str()));
  fsports_read(nullptr, nullptr, &after, 0);
  ASSERT_EQ(0, chdir(cwd));

  EXPECT_EQ(6000, before);
  EXPECT_EQ(6000, after) << "the port-range file was read from another installation";
}

// An empty XRFSROOT names no folder: taken as the root, every file of the
// installation would be looked for at the top of the machine ("\bin\syslog",
// "\config\.auth_secret").
TEST_F(RootText, EmptyRootTextIsNoRoot) {
  use_root("");
  EXPECT_STRNE("", get_install_root());
}

// A secret file that cannot be looked for (the root cannot be reached from
// this host) is not a secret known to be absent: authentication stays on, so
// the connect fails in words instead of going on without it; the port-range
// file likewise is reported unreadable, not missing.
struct UnreachableRootCase {
  const char* name;
  const char* root;
};

inline std::ostream& operator<<(std::ostream& os, const UnreachableRootCase& c) { return os << c.name; }

class UnreachableRoot : public RootText,
                        public testing::WithParamInterface<UnreachableRootCase> {};

std::vector<std::pair<int, std::string>> g_messages;
void record_message(int level, const char* text) { g_messages.emplace_back(level, text); }

TEST_P(UnreachableRoot, AuthenticationStaysOnAndPortFileIsNotMissing) {
  use_root(GetParam().root);
  EXPECT_EQ(1, auth_secret_exists()) << "authentication switched off for a root it cannot read";

  g_messages.clear();
  const msg_hook_fn saved = lib_hooks.msg_hook;
  lib_hooks.msg_hook = record_message;
  uint16_t minport = 0, maxport = 0, altpmap = 0;
  fsports_read(&minport, &maxport, &altpmap, 0);
  lib_hooks.msg_hook = saved;
  bool warned = false;
  for (const auto& m : g_messages)
    if (m.first == MSG_WARNING) warned = true;
  EXPECT_TRUE(warned) << "an unreadable port-range file was passed over as a missing one";
}

INSTANTIATE_TEST_SUITE_P(Roots, UnreachableRoot,
                         testing::Values(UnreachableRootCase{"network_share", "\\\\server\\share\\inst"},
                                         UnreachableRootCase{"above_the_drive", "C:\\..\\inst"}),
                         [](const testing::TestParamInfo<UnreachableRootCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
