// Whether this process has a display to show windows on, and the window
// programs' application on it: a tool whose box is a window shows it there
// and prints its text instead when there is none; a window program without a
// display says so and ends, where Qt itself would abort.
#pragma once

#include <memory>
#include <string>
#include <vector>

class QApplication;

namespace xrqt {

// True when the environment names a display: a Qt platform other than the
// two that need a display server (QT_QPA_PLATFORM "offscreen", "vnc", ...),
// or an X11 (DISPLAY) or Wayland (WAYLAND_DISPLAY) display. Empty values
// count as unset.
bool display_available();

// The program's QApplication, made as QApplication(argc, argv) makes it, on
// the platforms Qt would try (the -platform argument, else QT_QPA_PLATFORM,
// else Wayland and X11), in their order. When none of them can be opened (an
// X11 display that nobody serves, no display at all) Qt would abort; here
// app() is null instead and no application remains. argc and argv lose the
// arguments Qt takes, as with QApplication. Main thread, once per process.
class DisplayApplication {
 public:
  DisplayApplication(int& argc, char** argv);
  ~DisplayApplication();
  DisplayApplication(const DisplayApplication&) = delete;
  DisplayApplication& operator=(const DisplayApplication&) = delete;

  QApplication* app() const { return app_.get(); }

 private:
  std::vector<std::string> texts_;  // the platform argument added for Qt
  std::vector<char*> argv_;         // the arguments Qt reads and edits
  int argc_ = 0;
  std::unique_ptr<QApplication> app_;
};

// A window program's end without a display: "<program>: no display can be
// opened (DISPLAY ...)" and how to run it without one, on standard error.
// Returns the exit code 1.
int no_display_exit(const char* program);

}  // namespace xrqt
