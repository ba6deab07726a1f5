// The main dialog's window placement, kept per user: the shared 44-byte
// window-placement record (programs/qtcommon/placement.h) as the state
// store's value "WinPlacement". Plain functions, no state; GUI thread.
#pragma once

class ClntStateStore;
class QWidget;

// Saves / restores through the store. Restore applies the stored placement
// shown normally, a negative left or top raised to 0; then a left edge
// beyond desktop right - 100 moves there and a top edge beyond desktop
// bottom - 100 likewise, while the right and bottom edges stay (the window
// grows). It returns false when no placement of the record's size was
// stored; the window is then left where it is, and only kept reachable the
// same way.
int clnt_placement_save(ClntStateStore* store, const QWidget* window);
bool clnt_placement_restore(ClntStateStore* store, QWidget* window);
