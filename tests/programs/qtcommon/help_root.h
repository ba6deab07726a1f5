// An installation root whose name is bytes that are not UTF-8, or holds
// blanks, in force while the guard lives, with a help page installed: for
// the Help of every window program, whose page path is built from the
// root's bytes and must reach the desktop as those bytes.
//
// The guard sets XRFSROOT (looked up afresh) to a folder beside the test's
// own root and puts back the old root when it goes. The help opener's
// launch seam records the URLs it is handed instead of showing them.
#pragma once

#include <QByteArray>
#include <QUrl>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "programs/qtcommon/qt_env.h"

namespace help_test {

// The root names the tests use: bytes that are not UTF-8, and blanks.
inline std::vector<std::string> odd_root_names() {
  return {std::string("root \xff\xfe-latin1 \xe9"), std::string("root with  blanks")};
}

class HelpRoot {
 public:
  // A root named `name` beside the test's root, its help folder holding
  // `page` (a file name). root_changed (the common library's
  // install_root_reset_for_tests in a program's tests) makes the next lookup
  // of the root see the change.
  HelpRoot(const std::string& name, const std::string& page, void (*root_changed)() = nullptr)
      : root_changed_(root_changed) {
    const char* old = std::getenv("XRFSROOT");
    had_root_ = old != nullptr;
    saved_ = old ? old : "";
    // Beside the test's own root, or in the test's folder when it has none.
    const char* base = std::getenv("XRFS_TEST_BASE");
    const std::string folder = had_root_ ? std::filesystem::path(saved_).parent_path().string()
                                         : std::string(base ? base : "/tmp");
    root_ = folder + "/" + name;
    for (const char* sub : {"/config", "/bin", "/debug", "/data", "/help"})
      std::filesystem::create_directories(root_ + sub);
    page_ = root_ + "/help/" + page;
    std::ofstream(page_) << "<html></html>\n";
    setenv("XRFSROOT", root_.c_str(), 1);
    if (root_changed_) root_changed_();
  }
  ~HelpRoot() {
    if (had_root_)
      setenv("XRFSROOT", saved_.c_str(), 1);
    else
      unsetenv("XRFSROOT");
    if (root_changed_) root_changed_();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  HelpRoot(const HelpRoot&) = delete;
  HelpRoot& operator=(const HelpRoot&) = delete;

  const std::string& root() const { return root_; }
  // The page as a host path (its bytes).
  const std::string& page() const { return page_; }
  // The URL the page is to be shown by: "file://" and its percent-encoded bytes.
  QByteArray page_url() const {
    return "file://" + QByteArray::fromStdString(page_).toPercentEncoding("/");
  }

 private:
  void (*root_changed_)();
  bool had_root_ = false;
  std::string saved_, root_, page_;
};

// A desktop help opener that records the URLs it would show.
struct RecordingHelpOpener : xrqt::DesktopHelpOpener {
  RecordingHelpOpener() {
    launch = [this](const QUrl& url) {
      urls.push_back(url.toEncoded());
      return true;
    };
  }
  std::vector<QByteArray> urls;
};

}  // namespace help_test
