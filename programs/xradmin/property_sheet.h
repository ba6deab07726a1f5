// The console's property sheets are the window programs' shared sheet
// (programs/qtcommon/property_sheet.h): a tab bar over a stack of pages with
// OK and Cancel, pages made on first show, a page may refuse to be left.
#pragma once

#include "programs/qtcommon/property_sheet.h"

using PropertyPage = xrqt::PropertyPage;
using PropertySheet = xrqt::PropertySheet;
