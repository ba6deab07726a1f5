// Saving and restoring the main dialog's window placement.
#include "clntcfg_placement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

#include "clntcfg_env.h"

const char* const CLNT_PLACEMENT_VALUE = "WinPlacement";

namespace {

void put_le32(uint8_t* b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get_le32(const uint8_t* b, size_t off) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b[off + i]) << (8 * i);
  return v;
}

enum : size_t {
  kLength = 0, kFlags = 4, kShowCmd = 8, kMinX = 12, kMinY = 16, kMaxX = 20, kMaxY = 24,
  kLeft = 28, kTop = 32, kRight = 36, kBottom = 40,
};
static_assert(kBottom + 4 == CLNT_PLACEMENT_SIZE);

// A stored rectangle is outside input: sizes are kept within reason.
constexpr int32_t kMaxExtent = 16384;

}  // namespace

void clnt_placement_encode(const ClntPlacement& wp, uint8_t out[CLNT_PLACEMENT_SIZE]) {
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

void clnt_placement_decode(const uint8_t in[CLNT_PLACEMENT_SIZE], ClntPlacement* wp) {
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
}

ClntPlacement clnt_placement_get(const QWidget* window) {
  ClntPlacement wp{};
  wp.length = CLNT_PLACEMENT_SIZE;
  QRect normal = window->isMaximized() || window->isMinimized() ? window->normalGeometry()
                                                                : window->geometry();
  if (!normal.isValid()) normal = window->geometry();
  wp.show_cmd = window->isMaximized()   ? CLNT_SW_SHOWMAXIMIZED
                : window->isMinimized() ? CLNT_SW_SHOWMINIMIZED
                                        : CLNT_SW_SHOWNORMAL;
  wp.min_x = wp.min_y = wp.max_x = wp.max_y = -1;
  wp.left = normal.left();
  wp.top = normal.top();
  wp.right = normal.left() + normal.width();
  wp.bottom = normal.top() + normal.height();
  return wp;
}

QRect clnt_placement_fit(ClntPlacement wp, const QRect& desktop) {
  wp.flags &= ~CLNT_WPF_RESTORETOMAXIMIZED;
  wp.show_cmd = CLNT_SW_SHOWNORMAL;
  wp.min_x = wp.min_y = wp.max_x = wp.max_y = -1;
  if (wp.left < 0) wp.left = 0;
  if (wp.top < 0) wp.top = 0;
  if (wp.right < wp.left) wp.right = wp.left;
  if (wp.bottom < wp.top) wp.bottom = wp.top;
  wp.right = static_cast<int32_t>(std::min<int64_t>(wp.right, int64_t{wp.left} + kMaxExtent));
  wp.bottom = static_cast<int32_t>(std::min<int64_t>(wp.bottom, int64_t{wp.top} + kMaxExtent));
  int32_t right_limit = desktop.left() + desktop.width() - 100;
  int32_t bottom_limit = desktop.top() + desktop.height() - 100;
  if (wp.left > right_limit) wp.left = right_limit;
  if (wp.top > bottom_limit) wp.top = bottom_limit;
  return QRect(QPoint(wp.left, wp.top), QPoint(wp.right - 1, wp.bottom - 1));
}

int clnt_placement_save(ClntStateStore* store, const QWidget* window) {
  uint8_t bytes[CLNT_PLACEMENT_SIZE];
  clnt_placement_encode(clnt_placement_get(window), bytes);
  return store->write_binary(CLNT_PLACEMENT_VALUE, bytes, sizeof bytes);
}

bool clnt_placement_restore(ClntStateStore* store, QWidget* window) {
  QScreen* screen = QGuiApplication::primaryScreen();
  QRect desktop = screen ? screen->geometry() : QRect(0, 0, 800, 600);
  uint8_t bytes[CLNT_PLACEMENT_SIZE] = {};
  ClntPlacement wp{};
  bool stored = store->read_binary(CLNT_PLACEMENT_VALUE, bytes, sizeof bytes) == 0;
  if (stored) {
    clnt_placement_decode(bytes, &wp);
  } else {
    wp = clnt_placement_get(window);
  }
  QRect r = clnt_placement_fit(wp, desktop);
  if (r.width() > 0 && r.height() > 0)
    window->setGeometry(r);
  else
    window->move(r.topLeft());
  return stored;
}
