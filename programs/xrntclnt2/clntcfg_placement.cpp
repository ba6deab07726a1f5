// Saving and restoring the main dialog's window placement.
#include "clntcfg_placement.h"

#include <QWidget>

#include "clntcfg_env.h"
#include "programs/qtcommon/placement.h"

int clnt_placement_save(ClntStateStore* store, const QWidget* window) {
  uint8_t bytes[xrqt::WINDOW_PLACEMENT_SIZE];
  xrqt::placement_encode(xrqt::placement_get(window), bytes);
  return store->write_binary(xrqt::PLACEMENT_VALUE, bytes, sizeof bytes);
}

bool clnt_placement_restore(ClntStateStore* store, QWidget* window) {
  uint8_t bytes[xrqt::WINDOW_PLACEMENT_SIZE] = {};
  xrqt::WindowPlacement wp{};
  // The dialog takes any record of the right size; its length field is not
  // checked.
  bool stored = store->read_binary(xrqt::PLACEMENT_VALUE, bytes, sizeof bytes) == 0;
  if (stored)
    (void)xrqt::placement_decode(bytes, &wp);
  else
    wp = xrqt::placement_get(window);
  QRect r = xrqt::placement_fit(wp, xrqt::placement_desktop(), xrqt::PlacementFit::kKeepFarEdges);
  if (r.width() > 0 && r.height() > 0)
    window->setGeometry(r);
  else
    window->move(r.topLeft());
  return stored;
}
