// Saving and restoring the editor's window placement.
#include "placement.h"

#include <QGuiApplication>
#include <QRect>
#include <QScreen>
#include <QWidget>

#include <algorithm>

#include "mountcfg/regval.h"

const char* const FSMLISTCFG_KEY = "Orvell\\Halcyra\\FsmListCfg";
const char* const FSMLISTCFG_PLACEMENT = "WinPlacement";

namespace {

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
static_assert(kBottom + 4 == WINDOW_PLACEMENT_SIZE);

QRect desktop_rect() {
  QScreen* screen = QGuiApplication::primaryScreen();
  return screen ? screen->geometry() : QRect(0, 0, 800, 600);
}

}  // namespace

void window_placement_encode(const WindowPlacement& wp, uint8_t out[WINDOW_PLACEMENT_SIZE]) {
  put_le32(out, kLength, wp.length);
  put_le32(out, kFlags, wp.flags);
  put_le32(out, kShowCmd, wp.show_cmd);
  put_le32(out, kMinX, static_cast<uint32_t>(wp.min_x));
  put_le32(out, kMinY, static_cast<uint32_t>(wp.min_y));
  put_le32(out, kMaxX, static_cast<uint32_t>(wp.max_x));
  put_le32(out, kMaxY, static_cast<uint32_t>(wp.max_y));
  put_le32(out, kLeft, static_cast<uint32_t>(wp.left));
  put_le32(out, kTop, static_cast<uint32_t>(wp.top));
  put_le32(out, kRight, static_cast<uint32_t>(wp.right));
  put_le32(out, kBottom, static_cast<uint32_t>(wp.bottom));
}

bool window_placement_decode(const uint8_t in[WINDOW_PLACEMENT_SIZE], WindowPlacement* wp) {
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
  return wp->length == WINDOW_PLACEMENT_SIZE;
}

int window_placement_read(WindowPlacement* wp) {
  uint8_t bytes[WINDOW_PLACEMENT_SIZE] = {};
  int rc = RegReadBinary(REGROOT_HKCU, FSMLISTCFG_KEY, FSMLISTCFG_PLACEMENT, sizeof bytes, bytes);
  if (rc != 0) return rc;
  return window_placement_decode(bytes, wp) ? 0 : ERROR_INVALID_DATA;
}

int window_placement_write(const WindowPlacement& wp) {
  uint8_t bytes[WINDOW_PLACEMENT_SIZE];
  window_placement_encode(wp, bytes);
  return RegWriteBinary(REGROOT_HKCU, FSMLISTCFG_KEY, FSMLISTCFG_PLACEMENT, sizeof bytes, bytes);
}

WindowPlacement window_placement_get(const QWidget* window) {
  WindowPlacement wp{};
  wp.length = WINDOW_PLACEMENT_SIZE;
  QRect normal = window->isMaximized() || window->isMinimized() ? window->normalGeometry()
                                                                : window->geometry();
  if (!normal.isValid()) normal = window->geometry();
  wp.show_cmd = window->isMaximized()   ? SW_SHOWMAXIMIZED
                : window->isMinimized() ? SW_SHOWMINIMIZED
                                        : SW_SHOWNORMAL;
  if (window->isMinimized() && (window->windowState() & Qt::WindowMaximized))
    wp.flags |= WPF_RESTORETOMAXIMIZED;
  wp.min_x = wp.min_y = wp.max_x = wp.max_y = -1;
  wp.left = normal.left();
  wp.top = normal.top();
  wp.right = normal.left() + normal.width();
  wp.bottom = normal.top() + normal.height();
  return wp;
}

void window_placement_restore(QWidget* window) {
  WindowPlacement wp;
  if (window_placement_read(&wp) == 0 && wp.right > wp.left && wp.bottom > wp.top) {
    wp.flags &= ~WPF_RESTORETOMAXIMIZED;
    wp.show_cmd = SW_SHOWNORMAL;
    wp.min_x = wp.min_y = wp.max_x = wp.max_y = -1;
    // A stored rectangle is outside input: keep its size within reason.
    int width = static_cast<int>(std::min<int64_t>(int64_t{wp.right} - wp.left, 16384));
    int height = static_cast<int>(std::min<int64_t>(int64_t{wp.bottom} - wp.top, 16384));
    if (wp.left < 0) wp.left = 0;
    if (wp.top < 0) wp.top = 0;
    window->setGeometry(wp.left, wp.top, width, height);
  }
  QRect desk = desktop_rect();
  QRect g = window->geometry();
  int x = g.left();
  int y = g.top();
  int right_limit = desk.left() + desk.width() - 100;
  int bottom_limit = desk.top() + desk.height() - 100;
  if (x > right_limit) x = right_limit;
  if (y > bottom_limit) y = bottom_limit;
  if (x != g.left() || y != g.top()) window->setGeometry(x, y, g.width(), g.height());
}

int window_placement_save(const QWidget* window) {
  return window_placement_write(window_placement_get(window));
}
