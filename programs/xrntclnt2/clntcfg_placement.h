// The main dialog's window placement, kept per user (value "WinPlacement").
//
// The record is the 44-byte Windows window-placement layout (little-endian
// u32 length, flags, show command; minimised and maximised positions; the
// normal rectangle left, top, right, bottom), encoded and decoded by offset.
// Plain functions, no state; GUI thread for the window calls.
#pragma once

#include <QRect>

#include <cstddef>
#include <cstdint>

class ClntStateStore;
class QWidget;

constexpr size_t CLNT_PLACEMENT_SIZE = 44;
extern const char* const CLNT_PLACEMENT_VALUE;  // "WinPlacement"

constexpr uint32_t CLNT_WPF_RESTORETOMAXIMIZED = 0x2;
constexpr uint32_t CLNT_SW_SHOWNORMAL = 1;
constexpr uint32_t CLNT_SW_SHOWMINIMIZED = 2;
constexpr uint32_t CLNT_SW_SHOWMAXIMIZED = 3;

struct ClntPlacement {
  uint32_t length;
  uint32_t flags;
  uint32_t show_cmd;
  int32_t min_x, min_y;
  int32_t max_x, max_y;
  int32_t left, top, right, bottom;
};

void clnt_placement_encode(const ClntPlacement& wp, uint8_t out[CLNT_PLACEMENT_SIZE]);
void clnt_placement_decode(const uint8_t in[CLNT_PLACEMENT_SIZE], ClntPlacement* wp);

// The window's placement (normal rectangle in screen coordinates).
ClntPlacement clnt_placement_get(const QWidget* window);
// Applies a stored placement as the dialog does: shown normally, a negative
// left or top raised to 0; then a left edge beyond desktop right - 100 moves
// there and a top edge beyond desktop bottom - 100 likewise, while the right
// and bottom edges stay (the window grows). Returns the normal rectangle
// (left, top, right, bottom as a QRect of corners) that results.
QRect clnt_placement_fit(ClntPlacement wp, const QRect& desktop);

// Saves / restores through the store; restore returns false when no valid
// placement was stored (the window is then left where it is, and only kept
// reachable).
int clnt_placement_save(ClntStateStore* store, const QWidget* window);
bool clnt_placement_restore(ClntStateStore* store, QWidget* window);
