// What a window program tells the user when its help page cannot be shown
// because the desktop has no program for it (a help opener's
// HELP_NO_ASSOCIATION, env.h): the shell's code alone would read as a device
// failure. No state; any thread.
#pragma once

#include <string>

namespace xrqt {

// "No program to show help pages was found.\nThe page is at <path>", the
// page given as a path of this host that the user can open by hand (the
// system path itself when it does not map to one).
std::string help_no_viewer_text(const std::string& system_path);

}  // namespace xrqt
