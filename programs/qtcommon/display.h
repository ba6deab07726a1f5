// Whether this process has a display to show windows on: a tool whose box
// is a window shows it there, and prints its text instead when there is none.
#pragma once

namespace xrqt {

// True when the environment names a display: a Qt platform other than the
// two that need a display server (QT_QPA_PLATFORM "offscreen", "vnc", ...),
// or an X11 (DISPLAY) or Wayland (WAYLAND_DISPLAY) display. Empty values
// count as unset.
bool display_available();

}  // namespace xrqt
