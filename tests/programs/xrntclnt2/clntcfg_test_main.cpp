// Test main of the client configuration program: a private host folder and
// installation root (with the syslog library's file in bin), one
// QApplication, then every registered test class in turn.
#include <QApplication>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/scratch.h"
#include "clntcfg_fixture.h"
#include "common/startup/root.h"

namespace {

std::string g_base;
std::string g_root;

}  // namespace

const std::string& clntcfg_base_dir() { return g_base; }
const std::string& clntcfg_install_root() { return g_root; }

int main(int argc, char** argv) {
  if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
  const std::string scratch = xrfs_test::make_scratch_folder("test_xrntclnt2.");
  if (scratch.empty()) return 2;
  xrfs_test::remove_on_interruption(scratch);
  const char* base = scratch.c_str();
  g_base = base;
  g_root = g_base + "/root";
  for (const char* sub : {"/config", "/bin", "/debug", "/data", "/help"})
    std::filesystem::create_directories(g_root + sub);
  std::ofstream(g_root + "/bin/syslog.so") << "stand-in";
  std::filesystem::create_directories(g_base + "/host");
  setenv("XRFS_HOST_DIR", (g_base + "/host").c_str(), 1);
  setenv("XRFSROOT", g_root.c_str(), 1);
  // Peer exchanges that go wrong end within a second.
  setenv("TIMEDWAIT_VALUE", "1", 1);
  brand_load();

  // A first argument that names a test class runs that class alone; the
  // remaining arguments go to Qt Test.
  std::string only;
  for (const auto& entry : clntcfg_registered_tests())
    if (argc > 1 && entry.first == argv[1]) only = argv[1];
  if (!only.empty()) {
    for (int i = 1; i + 1 < argc; ++i) argv[i] = argv[i + 1];
    --argc;
  }

  int failures = 0;
  {
    QApplication app(argc, argv);
    for (const auto& [name, factory] : clntcfg_registered_tests()) {
      if (!only.empty() && name != only) continue;
      std::unique_ptr<QObject> test = factory();
      failures += QTest::qExec(test.get(), argc, argv);
    }
  }
  clntcfg_peer_stop_for_exit();
  std::error_code ec;
  if (!getenv("XRFS_KEEP_TEST_DIRS")) std::filesystem::remove_all(g_base, ec);
  return failures == 0 ? 0 : 1;
}
