// The host's labelled disks as the stand-in name server lists them: every
// disk path the disk library finds whose label is one of this file system's,
// with its label name, device path, serial number, vendor and size.
#pragma once

#include <vector>

#include "standins/cluster/ns_state.h"

std::vector<xrpeer::NsDisk> scan_host_disks();
