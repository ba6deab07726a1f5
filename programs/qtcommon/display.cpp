// Display detection and the application on the display; see display.h.
#include "programs/qtcommon/display.h"

#include <QApplication>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace xrqt {
namespace {

// Qt's own last resort, which needs no display: when it is the platform
// that loads although the program did not ask for it, nothing else could be
// opened.
constexpr const char* kFallback = "offscreen";

bool set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// The platforms Qt would try, ';'-separated: the last -platform argument,
// else QT_QPA_PLATFORM, else Wayland (when the session names it) and X11.
std::string requested_platforms(int argc, char** argv) {
  std::string list;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
      list = argv[i + 1];
  if (!list.empty()) return list;
  if (set("QT_QPA_PLATFORM")) return std::getenv("QT_QPA_PLATFORM");
  const char* session = std::getenv("XDG_SESSION_TYPE");
  if (set("WAYLAND_DISPLAY") || (session && std::strcmp(session, "wayland") == 0))
    return "wayland;xcb";
  return "xcb";
}

// Whether a ';'-separated list names a platform (its options after ':'
// aside, letter case ignored, as Qt reads the list).
bool names_platform(const std::string& list, const std::string& name) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    std::string entry = list.substr(start, end - start);
    entry = entry.substr(0, entry.find(':'));
    std::transform(entry.begin(), entry.end(), entry.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (entry == name) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

bool display_available() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  // "xcb" and "wayland" (with their options after ':') still need a server.
  if (platform && *platform && std::strncmp(platform, "xcb", 3) != 0 &&
      std::strncmp(platform, "wayland", 7) != 0)
    return true;
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

DisplayApplication::DisplayApplication(int& argc, char** argv) {
  const std::string requested = requested_platforms(argc, argv);
  texts_ = {"-platform", requested + ";" + kFallback};
  for (int i = 0; i < argc; ++i) argv_.push_back(argv[i]);
  // A later -platform argument wins over the caller's own.
  for (std::string& t : texts_) argv_.push_back(t.data());
  argv_.push_back(nullptr);
  argc_ = static_cast<int>(argv_.size()) - 1;
  app_ = std::make_unique<QApplication>(argc_, argv_.data());
  // What Qt left of the arguments goes back to the caller (Qt has taken the
  // platform arguments, ours among them).
  argc = 0;
  for (int i = 0; i < argc_; ++i) argv[argc++] = argv_[i];
  argv[argc] = nullptr;
  if (QGuiApplication::platformName() == QLatin1String(kFallback) &&
      !names_platform(requested, kFallback))
    app_.reset();
}

DisplayApplication::~DisplayApplication() = default;

int no_display_exit(const char* program) {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  std::fprintf(stderr,
               "%s: no display can be opened (DISPLAY \"%s\", WAYLAND_DISPLAY \"%s\"); "
               "QT_QPA_PLATFORM=offscreen runs the program without one\n",
               program, x11 ? x11 : "", wayland ? wayland : "");
  return 1;
}

}  // namespace xrqt
