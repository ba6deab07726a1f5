// The console's process-wide state, owned by the main window and read and
// changed by its tree, panes, dialogs and sheets, all on the GUI thread.
#pragma once

#include <string>

struct ConsoleState {
  // Host whose name server the console shows; empty when not connected.
  // At most 255 characters, so it fits the library's 256-byte texts.
  std::string console_host;
  // Administration handle of the current FSM connection, -1 for none.
  int current_fsm = -1;
  // Stripe-group index shown by the stripe-group property sheet.
  int selected_sg = 0;
};

// Longest host or file-system name the console keeps (terminator excluded).
constexpr size_t kConsoleTextMax = 255;
