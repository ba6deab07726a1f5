// The per-user window placement record of the window programs and the rule
// that keeps a restored window reachable.
//
// The record is the 44-byte Windows window-placement layout, little-endian:
// u32 length (44), flags, show command; the minimised and maximised
// positions (x, y each); the normal rectangle (left, top, right, bottom).
// Programs keep it as the REG_BINARY value "WinPlacement" under their own
// per-user key. WindowPlacement is the decoded form; only placement_encode
// and placement_decode touch the bytes.
//
// Plain functions without state; the ones taking a widget are for the GUI
// thread.
#pragma once

#include <QPoint>
#include <QRect>

#include <cstddef>
#include <cstdint>
#include <type_traits>

class QWidget;

namespace xrqt {

constexpr size_t WINDOW_PLACEMENT_SIZE = 44;
extern const char* const PLACEMENT_VALUE;  // "WinPlacement"

// The flag and show commands the programs use.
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
static_assert(std::is_standard_layout_v<WindowPlacement>);
static_assert(sizeof(WindowPlacement) == WINDOW_PLACEMENT_SIZE);

void placement_encode(const WindowPlacement& wp, uint8_t out[WINDOW_PLACEMENT_SIZE]);
// Decodes every field; false when the length field does not say 44.
bool placement_decode(const uint8_t in[WINDOW_PLACEMENT_SIZE], WindowPlacement* wp);

// The window's placement now: its normal rectangle in screen coordinates,
// its show command, WPF_RESTORETOMAXIMIZED for a window minimised from the
// maximised state, and no minimised or maximised position (-1).
WindowPlacement placement_get(const QWidget* window);

// A stored rectangle is outside input: a restored window is at most this
// wide and high.
constexpr int32_t PLACEMENT_MAX_EXTENT = 16384;

// How a stored placement is fitted to the desktop. Both always restore
// the window shown normally and raise a negative left or top to 0, then move
// a left edge beyond the desktop's right - 100 there, likewise the top
// against the bottom.
enum class PlacementFit {
  // The window keeps its stored size (at most PLACEMENT_MAX_EXTENT) and is
  // moved as a whole. The caller applies it only to a stored rectangle with
  // right > left and bottom > top.
  kKeepSize,
  // Only the left and top edges move; right and bottom stay where they were
  // stored (at most PLACEMENT_MAX_EXTENT beyond the raised corner, never
  // before it), so a window pulled back from far right or below grows.
  kKeepFarEdges,
};

// The normal rectangle a stored placement is restored to.
QRect placement_fit(const WindowPlacement& wp, const QRect& desktop, PlacementFit rule);
// A top-left corner kept reachable: x at most desktop right - 100, y at
// most desktop bottom - 100.
QPoint placement_reachable(QPoint top_left, const QRect& desktop);
// Moves the window, keeping its size, so that its corner is reachable.
void placement_keep_reachable(QWidget* window, const QRect& desktop);
// The primary screen's rectangle (800 x 600 when there is no screen).
QRect placement_desktop();

}  // namespace xrqt
