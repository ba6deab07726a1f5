// Saving and restoring the editor's window placement.
#include "placement.h"

#include <QWidget>

#include "mountcfg/regval.h"

const char* const FSMLISTCFG_KEY = "Orvell\\Halcyra\\FsmListCfg";
const char* const FSMLISTCFG_PLACEMENT = "WinPlacement";

int window_placement_read(WindowPlacement* wp) {
  uint8_t bytes[WINDOW_PLACEMENT_SIZE] = {};
  // Zero-filled first, so a value shorter than the record leaves the rest zero; a nonzero registry
  // status is passed back unchanged.
  int rc = RegReadBinary(REGROOT_HKCU, FSMLISTCFG_KEY, FSMLISTCFG_PLACEMENT, sizeof bytes, bytes);
  if (rc != 0) return rc;
  // A record that placement_decode rejects yields ERROR_INVALID_DATA, so the caller leaves the
  // window's geometry alone.
  return xrqt::placement_decode(bytes, wp) ? 0 : ERROR_INVALID_DATA;
}

int window_placement_write(const WindowPlacement& wp) {
  uint8_t bytes[WINDOW_PLACEMENT_SIZE];
  xrqt::placement_encode(wp, bytes);
  return RegWriteBinary(REGROOT_HKCU, FSMLISTCFG_KEY, FSMLISTCFG_PLACEMENT, sizeof bytes, bytes);
}

void window_placement_restore(QWidget* window) {
  QRect desktop = xrqt::placement_desktop();
  WindowPlacement wp;
  // A stored rectangle that is empty or inverted (right <= left or bottom <= top) is skipped,
  // keeping the layout's own geometry.
  if (window_placement_read(&wp) == 0 && wp.right > wp.left && wp.bottom > wp.top)
    window->setGeometry(xrqt::placement_fit(wp, desktop, xrqt::PlacementFit::kKeepSize));
  // Also a window placed by its own layout must stay reachable.
  xrqt::placement_keep_reachable(window, desktop);
}

int window_placement_save(const QWidget* window) {
  return window_placement_write(xrqt::placement_get(window));
}
