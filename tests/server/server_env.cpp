// See server_env.h.
#include "server_env.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/base/settings.h"
#include "server/cfgtables.h"
#include "server/physio.h"
#include "server/srvruntime.h"
#include "support/test_env.h"

namespace srvtest {

// Creates the config folder under the install root; an empty text removes the file instead of
// writing an empty one, and the path is returned either way.
std::string write_config(const std::string& fs, const std::string& text) {
  std::string dir = xrfs_test::install_root() + "/config";
  std::filesystem::create_directories(dir);
  std::string path = dir + "/" + fs + ".cfg";
  if (text.empty()) {
    std::filesystem::remove(path);
  } else {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the path is returned.
    std::ofstream(path) << text;
  }
  return path;
}

// The text is written to a file named after fs in the base folder, truncating any earlier one, and
// the file system name is set before the load.
int load_text(int mode, const std::string& text, std::string* messages, const std::string& fs) {
  std::string path = xrfs_test::base_dir() + "/load_" + fs + ".cfg";
  std::ofstream(path, std::ios::trunc) << text;
  int fd = open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  set_fs_name(fs.c_str());
  char* msgs = nullptr;
  // The loader gets a place for messages only when the caller asked for them; a null result
  // becomes an empty string, and msgs is freed after copying.
  int rc = cfg_load_fd(mode, fd, messages ? &msgs : nullptr, nullptr);
  close(fd);
  if (messages) *messages = msgs ? msgs : "";
  free(msgs);
  return rc;
}

namespace {
// The product syslog library is not loaded in tests: swallow its lines.
void quiet_syslog(int, const char*, ...) {}
}  // namespace

// Syslog output is silenced before the resets; TearDown repeats the resets so no state reaches the
// next test.
void ServerTest::SetUp() {
  lib_hooks.syslog_hook = quiet_syslog;
  physio_reset_for_tests();
  cfgtables_reset_for_tests();
  srvruntime_reset_for_tests();
  set_fs_name("default");
}

void ServerTest::TearDown() {
  physio_reset_for_tests();
  cfgtables_reset_for_tests();
  srvruntime_reset_for_tests();
  set_fs_name("default");
}

}  // namespace srvtest
