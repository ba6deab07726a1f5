// Test main of the console: a private host folder and installation root,
// the brand strings, one QApplication, then every test class in turn.
#include <QApplication>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/scratch.h"
#include "common/startup/root.h"
#include "test_registry.h"

// Runs the console's Qt test classes in one process against a private scratch folder. It forces
// the offscreen platform unless one is already set, builds an installation root with its
// subfolders, points XRFS_HOST_DIR and XRFSROOT at the scratch folder, and loads the brand strings
// before any test runs. Each test's failure count is summed, the scratch folder is removed, and
// the process exits 1 if any test failed.
int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen")
                                                                   : qgetenv("QT_QPA_PLATFORM"));
  const std::string scratch = xrfs_test::make_scratch_folder("test_xradmin.");
  // Exit code 2 marks a setup failure, apart from test failures (1).
  if (scratch.empty()) return 2;
  xrfs_test::remove_on_interruption(scratch);
  const char* base = scratch.c_str();
  std::string root = std::string(base) + "/root";
  for (const char* sub : {"/config", "/bin", "/debug", "/data", "/help"})
    std::filesystem::create_directories(root + sub);
  setenv("XRFS_HOST_DIR", (std::string(base) + "/host").c_str(), 1);
  setenv("XRFSROOT", root.c_str(), 1);
  std::filesystem::create_directories(std::string(base) + "/host");
  brand_load();

  QApplication app(argc, argv);
  int failures = 0;
  std::unique_ptr<QObject> tests[] = {make_units_test(), make_shell_test(), make_tree_test(),
                                      make_fs_dialog_test(), make_sheets_test(), make_smoke_test(),
                                      make_names_test(), make_changing_cluster_test(),
                                      make_disk_list_failure_test(), make_start_host_test()};
  // Null factory results are skipped.
  for (auto& t : tests)
    if (t) failures += QTest::qExec(t.get(), argc, argv);
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing or changing the exit code.
  std::filesystem::remove_all(base, ec);
  return failures == 0 ? 0 : 1;
}
