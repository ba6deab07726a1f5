// Test main of the labeler program: a private host folder and installation
// root, the brand strings, one QApplication, then every registered test
// class in turn (label_fixture.h, LABEL_TEST_CLASS).
#include <QApplication>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/scratch.h"
#include "common/startup/root.h"
#include "label_fixture.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const std::string scratch = xrfs_test::make_scratch_folder("test_xrlabel.");
  if (scratch.empty()) return 2;
  xrfs_test::remove_on_interruption(scratch);
  const char* base = scratch.c_str();
  const std::string root = std::string(base) + "/root";
  for (const char* sub : {"/config", "/bin", "/debug", "/data", "/help"})
    std::filesystem::create_directories(root + sub);
  std::filesystem::create_directories(std::string(base) + "/host");
  setenv("XRFS_HOST_DIR", (std::string(base) + "/host").c_str(), 1);
  setenv("XRFSROOT", root.c_str(), 1);
  // No device-path file: every scan tries the PhysicalDrive names.
  setenv("XRPATHS", "none", 1);
  brand_load();

  int failures = 0;
  {
    QApplication app(argc, argv);
    for (auto& make : label_test::registry()) {
      std::unique_ptr<QObject> test = make();
      failures += QTest::qExec(test.get(), argc, argv);
    }
  }
  std::error_code ec;
  if (!getenv("XRFS_KEEP_TEST_DIRS")) std::filesystem::remove_all(base, ec);
  return failures == 0 ? 0 : 1;
}
