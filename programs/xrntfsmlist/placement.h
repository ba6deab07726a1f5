// The editor's window placement, kept per user in the registry.
//
// The record is the 44-byte Windows window-placement layout (little-endian
// u32 length, flags, show command; minimised and maximised positions; the
// normal rectangle), stored as REG_BINARY value "WinPlacement" under
// HKEY_CURRENT_USER "Orvell\Halcyra\FsmListCfg". Plain functions, no state.
#pragma once

#include <cstddef>
#include <cstdint>

class QWidget;

constexpr size_t WINDOW_PLACEMENT_SIZE = 44;
extern const char* const FSMLISTCFG_KEY;        // "Orvell\Halcyra\FsmListCfg"
extern const char* const FSMLISTCFG_PLACEMENT;  // "WinPlacement"

// Flags and show commands used here.
constexpr uint32_t WPF_RESTORETOMAXIMIZED = 0x2;
constexpr uint32_t SW_SHOWNORMAL = 1;
constexpr uint32_t SW_SHOWMINIMIZED = 2;
constexpr uint32_t SW_SHOWMAXIMIZED = 3;

struct WindowPlacement {
  uint32_t length;
  uint32_t flags;
  uint32_t show_cmd;
  int32_t min_x, min_y;
  int32_t max_x, max_y;
  int32_t left, top, right, bottom;  // the normal position
};

void window_placement_encode(const WindowPlacement& wp, uint8_t out[WINDOW_PLACEMENT_SIZE]);
// False when the length field does not say 44.
bool window_placement_decode(const uint8_t in[WINDOW_PLACEMENT_SIZE], WindowPlacement* wp);

// Reads the stored placement; 0 or the registry's status.
int window_placement_read(WindowPlacement* wp);
// Writes it; 0 or the registry's status.
int window_placement_write(const WindowPlacement& wp);

// Takes the window's placement, normal rectangle in screen coordinates.
WindowPlacement window_placement_get(const QWidget* window);
// Restores the stored placement (always shown normally, a negative left or
// top raised to 0), then keeps the window reachable: a left edge beyond the
// desktop's right edge - 100 moves there, likewise the top against the
// bottom; the size is kept.
void window_placement_restore(QWidget* window);
// Saves the window's placement.
int window_placement_save(const QWidget* window);
