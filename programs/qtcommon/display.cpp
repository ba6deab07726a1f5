// Display detection from the environment; see display.h.
#include "programs/qtcommon/display.h"

#include <cstdlib>
#include <cstring>

namespace xrqt {
namespace {

bool set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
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

}  // namespace xrqt
