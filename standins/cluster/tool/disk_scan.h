// The host's labelled disks as the stand-in name server lists them: every
// disk path the disk library finds whose label is one of this file system's,
// with its label name, device path, serial number, vendor and size.
#pragma once

#include <vector>

#include "standins/cluster/ns_state.h"

std::vector<xrpeer::NsDisk> scan_host_disks();

// The host the peer plays has the filter driver installed: on a host
// without the driver's service key, the key is made with its drive list
// (the key each scan empties), empty, as the driver's installation leaves
// it. A host that has the key is left as it is. 0 or the registry error.
long install_filter_service_key();
