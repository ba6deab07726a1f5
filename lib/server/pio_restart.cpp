// A second start in one process: the stripe groups still open from an
// earlier start are checked against the configuration in force; see PioInit
// in physio.h.
#include <cerrno>
#include <cstring>

#include "common/base/log.h"
#include "server/cfgtables.h"
#include "server/pio_private.h"
#include "winsim/errors.h"
#include "winsim/status.h"

namespace {

// The PartTable entry of a descriptor index, or -1.
int entry_of(int pio_fd) {
  for (int i = 0; i < NumParts; ++i)
    if (PartTable[i].index == pio_fd) return i;
  return -1;
}

// Whether a first start with these Physio_init flags opens entry i.
bool first_start_opens(int i, unsigned flags) {
  return !(flags & PHYSIO_META_ONLY) || (PartTable[i].flags & (PG_METADATA | PG_JOURNAL));
}

}  // namespace

int pio_restart_groups(char* message, unsigned flags) {
  // What each open slot becomes: kept, closed, or opened again from entry.
  int entry[PIO_OPEN_MAX];
  bool change[PIO_OPEN_MAX] = {};
  bool any = false;
  for (int fd = 0; fd < PIO_OPEN_MAX; ++fd) {
    entry[fd] = -1;
    if (!pio_descs[fd]) continue;
    const int i = entry_of(fd);
    if (i >= 0) {
      const pio_open_req_t req = pio_group_request(i);
      if (pio_desc_serves(pio_descs[fd], &req)) continue;
      if (first_start_opens(i, flags)) entry[fd] = i;
    }
    change[fd] = any = true;
  }
  if (!any) return 0;
  // Every changed group leaves use before any is opened again: an open sets
  // its devices' geometry, which the calls on another changed group that
  // shared a device may still read.
  for (int fd = 0; fd < PIO_OPEN_MAX; ++fd)
    if (change[fd]) pio_desc_retire(fd);
  int rc = 0;
  for (int fd = 0; fd < PIO_OPEN_MAX; ++fd) {
    if (!change[fd]) continue;
    pio_desc_t* desc = nullptr;
    if (rc == 0 && entry[fd] >= 0) {
      const pio_open_req_t req = pio_group_request(entry[fd]);
      desc = pio_desc_build(&req, (flags & PHYSIO_CHECK_SIZE) ? 1 : 0);
      if (!desc) {
        pio_message(message, "Cannot open stripe group \"%s\" - %s\n", PartTable[entry[fd]].name,
                    winsim::crt_strerror(errno));
        rc = -1;
      } else {
        pio_msg(MSG_WARNING, "PioInit: stripe group %d \"%s\" reopened with its new layout.\n", fd,
                PartTable[entry[fd]].name);
      }
    } else if (entry[fd] < 0) {
      pio_msg(MSG_WARNING, "PioInit: stripe group %d closed: not opened by this configuration.\n",
              fd);
    }
    // A group that cannot be opened as configured stays closed.
    pio_desc_install(fd, desc);
  }
  return rc;
}
