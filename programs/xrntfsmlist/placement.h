// The editor's window placement, kept per user in the registry: the shared
// 44-byte window-placement record (programs/qtcommon/placement.h), stored
// as REG_BINARY value "WinPlacement" under HKEY_CURRENT_USER
// "Orvell\Halcyra\FsmListCfg". Plain functions, no state; GUI thread for
// the window calls.
#pragma once

#include "programs/qtcommon/placement.h"

class QWidget;

using WindowPlacement = xrqt::WindowPlacement;
using xrqt::SW_SHOWMAXIMIZED;
using xrqt::SW_SHOWMINIMIZED;
using xrqt::SW_SHOWNORMAL;
using xrqt::WINDOW_PLACEMENT_SIZE;
using xrqt::WPF_RESTORETOMAXIMIZED;

extern const char* const FSMLISTCFG_KEY;        // "Orvell\Halcyra\FsmListCfg"
extern const char* const FSMLISTCFG_PLACEMENT;  // "WinPlacement"

// Reads the stored placement; 0, the registry's status, or
// ERROR_INVALID_DATA when the record's length field does not say 44.
int window_placement_read(WindowPlacement* wp);
// Writes it; 0 or the registry's status.
int window_placement_write(const WindowPlacement& wp);

// Restores the stored placement (always shown normally, its size kept, a
// negative left or top raised to 0), then keeps the window reachable: a
// left edge beyond the desktop's right edge - 100 moves there, likewise the
// top against the bottom; the size is kept.
void window_placement_restore(QWidget* window);
// Saves the window's placement.
int window_placement_save(const QWidget* window);
