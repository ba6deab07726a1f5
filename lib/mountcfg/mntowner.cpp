// The built-in owner query of the mount-point checks: where a file system is
// mounted now, from its status record (the Fstab store and the host's
// volumes, as FsStatusQuery sees them).
#include "mountcfg/fsstatus.h"
#include "mountcfg/mntcheck.h"

int MntOwnerQueryDefault(const char* fsname, MntOwnerStatus* out) {
  return FsStatusOwnerQuery(fsname, out);
}
