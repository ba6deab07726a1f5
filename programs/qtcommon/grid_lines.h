// Grid lines around the cells of a report-style list. The window programs'
// lists are tree views shown as lists, which draw no grid of their own; a
// list whose style asks for grid lines gets them from this delegate. GUI
// thread only.
#pragma once

class QTreeView;

namespace xrqt {

// Draws each cell as the view's own delegate does, then a line along its
// right and bottom edges (in the first column the bottom line starts at the
// row's left edge, under any indentation). The view owns the delegate.
void show_grid_lines(QTreeView* view);

}  // namespace xrqt
