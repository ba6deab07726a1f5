// Private to mounting and unmounting: attaching a mount point with the
// status its caller already holds, and the names a pass takes.
#pragma once

#include <string>
#include <vector>

#include "mountcfg/fsstatus.h"

// FsAddMountPoint, with the file system's status built from known (a status
// of name its caller built a moment ago; null: queried whole) by
// FsStatusRequery, so a mount or an unmount asks the store and the volumes
// about this file system alone.
int mount_point_add(const char* name, const char* mount_point, const char* device_path,
                    const char* volume_name, const FsStatus* known);

// The status names of the nodes a mount or unmount pass will act on (those
// not done), in list order: what the pass's FsStatusBatch is built for.
std::vector<std::string> pass_names(const VolList* list);
