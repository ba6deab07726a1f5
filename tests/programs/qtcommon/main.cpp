// Test main of the shared window-program library: a private host folder,
// one QApplication, then every test class in turn.
#include <QApplication>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/scratch.h"
#include "test_classes.h"

int main(int argc, char** argv) {
  // The offscreen platform is used only when no platform is already chosen, so the tests run
  // without a display.
  if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
  const std::string scratch = xrfs_test::make_scratch_folder("test_xrqtcommon.");
  // An empty name means no scratch folder was made; 2 keeps that apart from test failures, which
  // return 1.
  if (scratch.empty()) return 2;
  xrfs_test::remove_on_interruption(scratch);
  const char* base = scratch.c_str();
  std::filesystem::create_directories(std::string(base) + "/host");
  setenv("XRFS_HOST_DIR", (std::string(base) + "/host").c_str(), 1);
  // HelpRoot puts its roots in this folder when XRFSROOT is unset.
  setenv("XRFS_TEST_BASE", base, 1);

  QApplication app(argc, argv);
  int failures = 0;
  std::unique_ptr<QObject> tests[] = {make_placement_test(), make_sheet_test(), make_env_test()};
  // Failures add up over all three classes, run in this order.
  for (auto& t : tests) failures += QTest::qExec(t.get(), argc, argv);
  std::error_code ec;
  if (!getenv("XRFS_KEEP_TEST_DIRS")) std::filesystem::remove_all(base, ec);
  return failures == 0 ? 0 : 1;
}
