// The file systems configured on the stand-in peer's host: a file system
// whose configuration file "<root>/config/<name>.cfg" exists is known to the
// name server (it can be started), and its FSM serves the stripe groups and
// disks of that file, as a server started on that configuration would.
//
// The reader takes what an FSM reports of its configuration: the Globals
// keyword FsBlockSize, the [DiskType] sections' Sectors and SectorSize, the
// [Disk] sections' Type and Status, and the [StripeGroup] sections' Status,
// MetaData, Journal, StripeBreadth and Node lines. Everything else the FSM
// serves (clients, quotas, proxy servers, knobs) comes from the record the
// scenario gives. Plain functions; no state.
#pragma once

#include <string>

#include "standins/cluster/fsm_scenario.h"

namespace xrpeer {

// Whether name can name a configuration file of the config folder: letters,
// digits, '_', '-' and '.', not starting with '.', at most 255 characters.
bool fs_config_name_ok(const std::string& name);

// Reads "<root>/config/<name>.cfg" into *data: base with its stripe groups,
// disks and totals replaced by the file's. False when there is no such file
// (or the name cannot name one); *data is then unchanged.
bool fs_config_read(const std::string& root, const std::string& name, const FsmData& base,
                    FsmData* data);

}  // namespace xrpeer
