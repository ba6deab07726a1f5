// xrntversions: shows the build strings of the installed server program and
// client driver.
#include "xrversions.h"

int main() { return xrversions_main(); }
