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

// Who holds a mount point: nothing, this file system (its volume
// volume_name, or for a drive letter without a volume its DOS device
// device_path), or something else (also when that cannot be told).
enum class MountPointHolder { kNone, kOwn, kOther };
MountPointHolder mount_point_holder(const char* mount_point, const char* device_path,
                                    const char* volume_name);

// The status names of the nodes a mount or unmount pass will act on (those
// not done), in list order: what the pass's FsStatusBatch is built for.
std::vector<std::string> pass_names(const VolList* list);

// The configured file systems unmounted as one step, for a stop of the
// drivers: every file system in use is found before any is unmounted (its
// lock's error is returned and nothing changes), and when one then cannot
// be unmounted, those this call unmounted are mounted again (mount_back)
// and its error returned, with the text of a file system that could not be
// mounted again in err. A file system whose record cannot be read is
// unmounted by its name. On success *unmounted (when given) receives the
// list, the nodes this call unmounted marked VOLNODE_DONE.
int unmount_configured_all_or_none(VolList** unmounted, char* err, int err_size);
// Mounts again, in list order, every node marked VOLNODE_DONE (clearing the
// mark): 0, or the first failure with the last failure's text in err.
int mount_back(VolList* list, char* err, int err_size);
