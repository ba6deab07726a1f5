// The window placement record's codec and the keep-reachable rule.
#include "programs/qtcommon/placement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace xrqt {

const char* const PLACEMENT_VALUE = "WinPlacement";

namespace {

// Writes least significant byte first on any host: 0x11223344 becomes 44 33 22 11.
void put_le32(uint8_t* b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get_le32(const uint8_t* b, size_t off) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b[off + i]) << (8 * i);
  return v;
}

// Offsets of the record's fields.
enum : size_t {
  kLength = 0, kFlags = 4, kShowCmd = 8, kMinX = 12, kMinY = 16, kMaxX = 20, kMaxY = 24,
  kLeft = 28, kTop = 32, kRight = 36, kBottom = 40,
};
// The eleven 4-byte fields end at byte 44, and the assertion ties WINDOW_PLACEMENT_SIZE to those
// offsets.
static_assert(kBottom + 4 == WINDOW_PLACEMENT_SIZE);

// The distance from the desktop's right and bottom edges that a window's
// corner is kept at, so it can still be grabbed.
constexpr int kReachMargin = 100;

// The result is to, but no more than PLACEMENT_MAX_EXTENT past from. The sum is done in 64 bits,
// so a large from cannot wrap before the comparison.
int32_t capped(int64_t from, int64_t to) {
  return static_cast<int32_t>(std::min<int64_t>(to, from + PLACEMENT_MAX_EXTENT));
}

}  // namespace

void placement_encode(const WindowPlacement& wp, uint8_t out[WINDOW_PLACEMENT_SIZE]) {
  put_le32(out, kLength, wp.length);
  put_le32(out, kFlags, wp.flags);
  put_le32(out, kShowCmd, wp.show_cmd);
  // Signed coordinates are stored as their two's-complement bits, so -1 becomes FF FF FF FF and
  // decodes back to -1.
  put_le32(out, kMinX, static_cast<uint32_t>(wp.min_x));
  put_le32(out, kMinY, static_cast<uint32_t>(wp.min_y));
  put_le32(out, kMaxX, static_cast<uint32_t>(wp.max_x));
  put_le32(out, kMaxY, static_cast<uint32_t>(wp.max_y));
  put_le32(out, kLeft, static_cast<uint32_t>(wp.left));
  put_le32(out, kTop, static_cast<uint32_t>(wp.top));
  put_le32(out, kRight, static_cast<uint32_t>(wp.right));
  put_le32(out, kBottom, static_cast<uint32_t>(wp.bottom));
}

bool placement_decode(const uint8_t in[WINDOW_PLACEMENT_SIZE], WindowPlacement* wp) {
  wp->length = get_le32(in, kLength);
  wp->flags = get_le32(in, kFlags);
  wp->show_cmd = get_le32(in, kShowCmd);
  wp->min_x = static_cast<int32_t>(get_le32(in, kMinX));
  wp->min_y = static_cast<int32_t>(get_le32(in, kMinY));
  wp->max_x = static_cast<int32_t>(get_le32(in, kMaxX));
  wp->max_y = static_cast<int32_t>(get_le32(in, kMaxY));
  wp->left = static_cast<int32_t>(get_le32(in, kLeft));
  wp->top = static_cast<int32_t>(get_le32(in, kTop));
  wp->right = static_cast<int32_t>(get_le32(in, kRight));
  wp->bottom = static_cast<int32_t>(get_le32(in, kBottom));
  // Every field is filled whatever the length word says. False only marks a record whose length is
  // not 44.
  return wp->length == WINDOW_PLACEMENT_SIZE;
}

WindowPlacement placement_get(const QWidget* window) {
  WindowPlacement wp{};
  wp.length = WINDOW_PLACEMENT_SIZE;
  QRect normal = window->isMaximized() || window->isMinimized() ? window->normalGeometry()
                                                                : window->geometry();
  // If a maximized or minimized window has no valid normal geometry, its current geometry is used
  // instead.
  if (!normal.isValid()) normal = window->geometry();
  wp.show_cmd = window->isMaximized()   ? SW_SHOWMAXIMIZED
                : window->isMinimized() ? SW_SHOWMINIMIZED
                                        : SW_SHOWNORMAL;
  if (window->isMinimized() && (window->windowState() & Qt::WindowMaximized))
    wp.flags |= WPF_RESTORETOMAXIMIZED;
  // The minimized and maximized positions are always stored as -1.
  wp.min_x = wp.min_y = wp.max_x = wp.max_y = -1;
  wp.left = normal.left();
  wp.top = normal.top();
  // Right and bottom are exclusive: left 10 with width 200 gives right 210, where QRect::right()
  // would give 209.
  wp.right = normal.left() + normal.width();
  wp.bottom = normal.top() + normal.height();
  return wp;
}

QPoint placement_reachable(QPoint top_left, const QRect& desktop) {
  // For a 1024x768 desktop at 0,0 the limits are 924 and 668, so a corner at (1000, 50) becomes
  // (924, 50). Corners are only moved left or up.
  int right_limit = desktop.left() + desktop.width() - kReachMargin;
  int bottom_limit = desktop.top() + desktop.height() - kReachMargin;
  return QPoint(std::min(top_left.x(), right_limit), std::min(top_left.y(), bottom_limit));
}

QRect placement_fit(const WindowPlacement& wp, const QRect& desktop, PlacementFit rule) {
  // Negative positions are clamped to 0 before the rule applies.
  int32_t left = std::max<int32_t>(wp.left, 0);
  int32_t top = std::max<int32_t>(wp.top, 0);
  if (rule == PlacementFit::kKeepSize) {
    // With kKeepSize only the corner moves. The stored size is kept, with negative sizes taken as
    // 0 and sizes capped at PLACEMENT_MAX_EXTENT.
    int32_t width = capped(0, std::max<int64_t>(int64_t{wp.right} - wp.left, 0));
    int32_t height = capped(0, std::max<int64_t>(int64_t{wp.bottom} - wp.top, 0));
    return QRect(placement_reachable(QPoint(left, top), desktop), QSize(width, height));
  }
  // Otherwise right and bottom stay where they were stored, no earlier than the clamped left and
  // top.
  int32_t right = capped(left, std::max(wp.right, left));
  int32_t bottom = capped(top, std::max(wp.bottom, top));
  QPoint corner = placement_reachable(QPoint(left, top), desktop);
  // A QRect built from two points includes both of them, so an exclusive right of 210 becomes 209.
  return QRect(corner, QPoint(right - 1, bottom - 1));
}

void placement_keep_reachable(QWidget* window, const QRect& desktop) {
  QRect g = window->geometry();
  QPoint corner = placement_reachable(g.topLeft(), desktop);
  // The window is moved only when its corner actually changes.
  if (corner != g.topLeft()) window->setGeometry(QRect(corner, g.size()));
}

QRect placement_desktop() {
  QScreen* screen = QGuiApplication::primaryScreen();
  // Without a primary screen, an 800x600 desktop at 0,0 is assumed.
  return screen ? screen->geometry() : QRect(0, 0, 800, 600);
}

}  // namespace xrqt
