// The text of a help page without a viewer; see help_page.h.
#include "programs/qtcommon/help_page.h"

#include "winsim/paths.h"

namespace xrqt {

std::string help_no_viewer_text(const std::string& system_path) {
  std::string where;
  if (!winsim::host_path(system_path, &where)) where = system_path;
  return "No program to show help pages was found.\nThe page is at " + where;
}

}  // namespace xrqt
